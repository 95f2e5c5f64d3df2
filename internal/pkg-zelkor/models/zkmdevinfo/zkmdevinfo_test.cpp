/*
 * Drives the gateway description object through a sandbox that stands in for the flash store, the
 * version file, the feature paths and the customer configuration. Cases that call Load set the
 * sandbox up first, because Load takes its facts from there at the moment it runs. The results are
 * then read back through Data, GetMacAddress or Serialize. Other cases decode text straight into
 * the object, try to update it, or run a writer thread against a reader.
 */
#include "models/zkmdevinfo/zkmdevinfo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "components/zkcerror/zkcerror.hpp"
#include "testing/sandbox.hpp"

namespace {

using quorvan_testing::Sandbox;
using zkmdevinfo::DeviceInfo;

const char* kCustomer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The customer text goes into the XML unescaped, so it must hold no quotes or markup. Load picks
// it up through GetCustomerId; a sandbox without this call yields "-" and no customer feature.
void provision(Sandbox& box, const std::string& customer) {
    quorvan_testing::WriteFile(
        box.RootPath("/etc/province/config_zelkor.xml"),
        "<Config>\n<X Name=\"CUSTOMER\" Value=\"" + customer + "\"/>\n</Config>\n");
}

TEST(DeviceInfo, LoadReadsTheGatewayAndSerializesCanonically) {
    Sandbox box;
    box.Install();
    box.SetFlash("ELAN_MAC_ADDR", "a0b1c2d3e4f5");
    box.SetFlash("PON_VENDOR_ID", "ZLKR");
    box.SetFlash("HW_SERIAL_NO", "SN<&>1");
    box.SetFlash("HW_HWVER", "V2.0");
    // A failed read must not stop Load: Manufacture becomes "-" while the other facts are still
    // filled in.
    box.FailFlash("HW_CWMP_PRODUCTCLASS", 2);
    // Only the text before the space is expected as FwVersion, so "V3.1.4 2024-05-01" gives
    // "V3.1.4".
    quorvan_testing::WriteFile(box.RootPath("/etc/version"), "V3.1.4 2024-05-01\n");
    std::filesystem::create_directories(box.RootPath("/opt/simet"));
    quorvan_testing::WriteFile(box.RootPath("/bin/asod_agent"), "");
    provision(box, kCustomer);

    DeviceInfo info;
    ASSERT_TRUE(info.Load());
    EXPECT_NO_THROW(info.IsValid());
    EXPECT_EQ(info.GetObjectPath(), "/device/info");
    // The text is compared whole, so key order counts: keys are sorted by name, not in the order
    // Fields lists them. The Features entries keep the order in which Load appends them.
    EXPECT_EQ(info.Serialize(),
              std::string("{\"Customer\":\"") + kCustomer +
                  "\",\"DeviceType\":\"f4055627-0bdf-4de4-bde2-2c23ebbafe50\","
                  "\"Features\":[\"b6ebd152-5985-11ef-a214-e321a1b50c06\","
                  "\"24465218-dc71-4384-b0ab-bc16a2172904\","
                  "\"632143ae-647c-4b69-8396-156fdc6b5fb5\"],"
                  "\"FwVersion\":\"V3.1.4\",\"HardwareVersion\":\"V2.0\","
                  "\"MacAddress\":\"A0B1C2D3E4F5\",\"Manufacture\":\"-\",\"ModelCode\":\"ZLKR\","
                  "\"PublicAddress\":\"-\",\"QuorvanVersion\":\"1.0.9\","
                  "\"SerialNumber\":\"SN\\u003c\\u0026\\u003e1\"}");
}

// Load upper-cases the value before searching for twelve hex digits in a row. Colons leave runs of
// only two, so that text stays whole apart from its case; sixteen digits are cut to the first
// twelve; in the "mac ... end" text the surrounding words drop out.
TEST(DeviceInfo, MacAddressForms) {
    struct Case {
        const char* flash;  // nullptr: the flash tool fails
        const char* want;
    } cases[] = {
        {"a0b1c2d3e4f5", "A0B1C2D3E4F5"},
        {"a0:b1:c2:d3:e4:f5", "A0:B1:C2:D3:E4:F5"},
        {"a0b1c2d3e4f5a6b7", "A0B1C2D3E4F5"},
        {"mac a0B1c2D3e4F5 end", "A0B1C2D3E4F5"},
        {nullptr, "-"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.Install();
        if (c.flash)
            box.SetFlash("ELAN_MAC_ADDR", c.flash);
        else
            box.FailFlash("ELAN_MAC_ADDR", 2);
        DeviceInfo info;
        info.Load();
        // The label is chosen by hand because c.flash is null in the failing case and must not be
        // streamed.
        EXPECT_EQ(info.GetMacAddress(), c.want) << (c.flash ? c.flash : "failed read");
    }
}

TEST(DeviceInfo, NoFeaturesIsAnEmptyList) {
    Sandbox box;
    box.Install();
    DeviceInfo info;
    info.Load();
    auto d = info.Data();
    EXPECT_EQ(d.Customer, "-");
    EXPECT_EQ(d.FwVersion, "-");
    // Features is an optional, so this comparison also fails if the list is absent rather than
    // empty. The serialised form below must likewise be [] and not null.
    EXPECT_EQ(d.Features, std::vector<std::string>{});
    EXPECT_NE(info.Serialize().find("\"Features\":[]"), std::string::npos) << info.Serialize();
}

// The expected lists are compared in order: simet, then asod, then customer. With simet and
// customer set, the customer identifier directly follows the simet one.
TEST(DeviceInfo, FeaturesFollowWhatIsPresent) {
    struct Case {
        bool simet, asod, customer;
        std::vector<std::string> want;
    } cases[] = {
        {false, true, false, {zkmdevinfo::kFeatureAsod}},
        {true, false, true, {zkmdevinfo::kFeatureSimet, zkmdevinfo::kFeatureCustomer}},
        {false, false, true, {zkmdevinfo::kFeatureCustomer}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.Install();
        // Any kind of file counts: a plain file for one, a folder for the other.
        if (c.simet) quorvan_testing::WriteFile(box.RootPath("/opt/simet"), "");
        if (c.asod) std::filesystem::create_directories(box.RootPath("/bin/asod_agent"));
        if (c.customer) provision(box, kCustomer);
        DeviceInfo info;
        info.Load();
        EXPECT_EQ(info.Data().Features, c.want);
    }
}

TEST(DeviceInfo, LoadResetsThePublicAddressAndTheFeatures) {
    Sandbox box;
    box.Install();
    DeviceInfo info;
    // Fills the object with leftovers that Load has to discard. Load builds a new content record
    // and moves it over the old one, so neither the decoded list nor the address set afterwards
    // survives.
    info.Deserialize(R"({"PublicAddress":"203.0.113.7","Features":["x"]})");
    info.SetPublicAddress("198.51.100.1");
    info.Load();
    EXPECT_EQ(info.Data().PublicAddress, "-");
    EXPECT_EQ(info.Data().Features, std::vector<std::string>{});
}

TEST(DeviceInfo, UpdateIsAlwaysRefused) {
    Sandbox box;
    box.Install();
    box.SetFlash("ELAN_MAC_ADDR", "a0b1c2d3e4f5");
    DeviceInfo info;
    info.Load();
    const std::string before = info.Serialize();
    // Update throws without looking at its argument, so the object's own content, a single field
    // and a default-constructed value must all be refused alike.
    for (const auto& value : {zkcser::Json::parse(before),
                              zkcser::Json::parse(R"({"MacAddress":"X"})"), zkcser::Json()}) {
        try {
            info.Update(value);
            // This failure is not fatal, so the remaining values are still tried.
            ADD_FAILURE() << "Update accepted " << value.dump();
        } catch (const zkcerror::TextError& e) {
            EXPECT_STREQ(e.what(), "DeviceInfo is read-only object");
        }
    }
    EXPECT_EQ(info.Serialize(), before);
}

TEST(DeviceInfo, DeserializeMatchesKeysAndKeepsTheRest) {
    DeviceInfo info;
    // The lower-case key "macaddress" still reaches MacAddress.
    info.Deserialize(R"({"macaddress":"M","Customer":"C"})");
    // The wrong type for Customer is reported, yet the rest of the text is still applied: Customer
    // keeps "C" while ModelCode becomes "Z". The broken text after it changes nothing.
    EXPECT_THROW(info.Deserialize(R"({"Customer":7,"ModelCode":"Z"})"), zkcser::DecodeError);
    EXPECT_THROW(info.Deserialize("{"), zkcser::DecodeError);
    auto d = info.Data();
    EXPECT_EQ(d.MacAddress, "M");
    EXPECT_EQ(d.Customer, "C");
    EXPECT_EQ(d.ModelCode, "Z");
}

// The public address is replaced on one thread while the cloud's requests
// serialise the object on another: readers see the old or the new text whole.
TEST(DeviceInfo, PublicAddressIsSwappedWhole) {
    Sandbox box;
    box.Install();
    DeviceInfo info;
    info.Load();
    // Different letters and lengths make a mixed or half-copied address show up in the comparisons
    // below.
    const std::string a(200, 'a'), b(300, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) info.SetPublicAddress(i % 2 ? a : b);
        done = true;
    });
    int seen = 0;
    // The check on seen guarantees at least one read even when the writer finishes before this
    // loop starts.
    while (!done || seen == 0) {
        auto text = info.Data().PublicAddress;
        // "-" is accepted too, since a read may come before the writer's first change.
        EXPECT_TRUE(text == "-" || text == a || text == b) << text.size();
        auto json = zkcser::Json::parse(info.Serialize());
        auto pub = json.at("PublicAddress").get<std::string>();
        EXPECT_TRUE(pub == "-" || pub == a || pub == b) << pub.size();
        ++seen;
    }
    // The thread uses info, a, b and done by reference, and destroying a std::thread that is still
    // joinable ends the program, so it is joined before they go out of scope.
    writer.join();
}

}  // namespace
