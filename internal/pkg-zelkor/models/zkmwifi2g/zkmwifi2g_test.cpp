/*
 * Checks how the 2.4 GHz settings object moves values between the flash store, its own fields and
 * the web form. Most cases seed a sandbox, load the object, then push a change through Update,
 * which merges, posts and reloads in that order. Comparing the posted body, the flash contents and
 * the object's fields afterwards shows which of those steps were reached. The last case covers the
 * checks made when the object is registered.
 */
#include "models/zkmwifi2g/zkmwifi2g.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "testing/sandbox.hpp"
#include "webform/webform_testing.hpp"

namespace {

using quorvan_testing::Sandbox;
using zkmwifi2g::Wifi2GInfo;

// What "flash get" answers now, through the sandbox's flash tool.
std::string flashGet(const std::string& key) {
    // Unlike the object's own reader, this lets a failed read throw, so it cannot pass for an
    // empty value.
    return zkcsystem::CmdFlashGet(key);
}

// The passphrase contains a space so that the form encoding shows in the posted body.
void seed(Sandbox& box) {
    box.SetFlash("WLAN1_SSID", "Home");
    box.SetFlash("WLAN1_WPA_PSK", "old secret");
    box.SetFlash("WIFI_STA_CONTROL", "1");
}

TEST(Wifi2GInfo, LoadReadsTheFlashAndBlanksWhatFails) {
    Sandbox box;
    box.Install();
    seed(box);
    // Set after seeding, so the failure takes the place of the stored passphrase. The three keys
    // are read separately, and the other two must still arrive.
    box.FailFlash("WLAN1_WPA_PSK", 2);
    Wifi2GInfo wifi;
    EXPECT_TRUE(wifi.Load());
    EXPECT_EQ(wifi.SSID, "Home");
    EXPECT_EQ(wifi.Password, "");
    EXPECT_EQ(wifi.BandSteering, "1");
    EXPECT_EQ(wifi.GetObjectPath(), "/device/wlan2g");
    EXPECT_EQ(wifi.Serialize(), R"({"BandSteering":"1","Password":"","SSID":"Home"})");
}

// The first row breaks all three rules and must report band steering, the first one checked. "01"
// and "true" fail because only the exact texts "0" and "1" pass.
TEST(Wifi2GInfo, IsValidChecksBandSteeringFirstThenNameThenPassphrase) {
    struct Case {
        std::string ssid, password, band;
        std::string error;  // "" when valid
    } cases[] = {
        {"", "", "01", "Invalid 2G BandSteering value"},
        {"n", "p", "true", "Invalid 2G BandSteering value"},
        {"n", "p", "", "Invalid 2G BandSteering value"},
        {"", "", "1", "Invalid 2G SSID value"},
        {"n", "", "0", "Invalid 2G Password value"},
        {"n", "p", "0", ""},
        {"n", "p", "1", ""},
    };
    for (const auto& c : cases) {
        Wifi2GInfo wifi;
        wifi.SSID = c.ssid;
        wifi.Password = c.password;
        wifi.BandSteering = c.band;
        try {
            wifi.IsValid();
            // Reached only when IsValid did not throw, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "") << c.band;
        } catch (const zkcerror::TextError& e) {
            EXPECT_EQ(e.what(), c.error) << c.band;
        }
    }
}

TEST(Wifi2GInfo, PutOfOnlyTheNamePostsTheCurrentRestAndReloads) {
    Sandbox box;
    seed(box);
    webform_testing::WebFormServer server(box);
    Wifi2GInfo wifi;
    // Needed before the update: the form is built from all three fields, and without this load the
    // passphrase and band steering would be posted empty.
    wifi.Load();

    wifi.Update(zkcser::Json::parse(R"({"SSID":"Cafe & Co"})"));

    auto posts = server.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/boaform/admin/formWlbandsteering");
    // Fields appear sorted by name, with a space sent as "+", "&" as "%26" and "/" as "%2F". The
    // passphrase goes out twice, as confpass24 and newpass24.
    const std::string form =
        "confpass24=old+secret&en_high_wlan2G_security=0&newpass24=old+secret&"
        "save=Apply+Changes&ssid24g1=Cafe+%26+Co&sta_control=1&submit-url=%2Fwlbandsteering.asp&";
    // The checksum covers the encoded text including its final "&", and is appended as the last
    // field.
    EXPECT_EQ(posts[0].body,
              form + "postSecurityFlag=" + std::to_string(zkchttpboa::CalculateChecksum(form)));
    EXPECT_EQ(flashGet("WLAN1_SSID"), "Cafe & Co");
    EXPECT_EQ(wifi.SSID, "Cafe & Co");
    EXPECT_EQ(wifi.Password, "old secret");
    EXPECT_EQ(wifi.BandSteering, "1");
}

TEST(Wifi2GInfo, AfterAPutTheObjectShowsWhatTheFlashHolds) {
    Sandbox box;
    seed(box);
    webform_testing::WebFormServer server(box);
    Wifi2GInfo wifi;
    wifi.Load();

    // Not validated on the way out: the server refuses an empty name, and the
    // reload brings the stored values back.
    wifi.Update(zkcser::Json::parse(R"({"SSID":"","Password":"new secret"})"));
    // One post despite the empty name shows that Update does not call IsValid.
    ASSERT_EQ(server.Posts().size(), 1u);
    EXPECT_NE(server.Posts()[0].body.find("ssid24g1=&"), std::string::npos);
    EXPECT_EQ(wifi.SSID, "Home");
    // The refused form stored nothing, so the reload also replaces the new passphrase that had
    // been merged in memory.
    EXPECT_EQ(wifi.Password, "old secret");

    // Accepted: the reload shows the new values, a case-insensitive key included.
    wifi.Update(zkcser::Json::parse(R"({"password":"new secret","BandSteering":"0"})"));
    EXPECT_EQ(wifi.Password, "new secret");
    EXPECT_EQ(wifi.BandSteering, "0");
    EXPECT_EQ(flashGet("WIFI_STA_CONTROL"), "0");
}

TEST(Wifi2GInfo, AWrongTypePostsNothing) {
    Sandbox box;
    seed(box);
    webform_testing::WebFormServer server(box);
    Wifi2GInfo wifi;
    wifi.Load();

    // Decoding throws before Save, so nothing is posted or reloaded. The valid Password in the
    // same text has already been merged, which is why memory and flash differ below.
    EXPECT_THROW(wifi.Update(zkcser::Json::parse(R"({"SSID":5,"Password":"kept in memory"})")),
                 zkcser::DecodeError);
    EXPECT_TRUE(server.Posts().empty());
    EXPECT_EQ(wifi.SSID, "Home");
    EXPECT_EQ(wifi.Password, "kept in memory");
    EXPECT_EQ(flashGet("WLAN1_WPA_PSK"), "old secret");
}

TEST(Wifi2GInfo, AnUnreachableServerFailsThePutAndKeepsItsValues) {
    Sandbox box;
    seed(box);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    // The port stays zero, so the system picks a free one at bind, and getsockname below reads it
    // back. Keeping the socket bound but not listening makes connections to that port fail.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    box.WriteSettings({{"web_port", std::to_string(ntohs(addr.sin_port))}});
    box.Install();
    Wifi2GInfo wifi;
    wifi.Load();

    // The post throws inside Save, so Update never gets to its reload: the object keeps "New"
    // while the flash still holds "Home".
    EXPECT_THROW(wifi.Update(zkcser::Json::parse(R"({"SSID":"New"})")), zkchttpboa::HttpError);
    EXPECT_EQ(wifi.SSID, "New");
    EXPECT_EQ(flashGet("WLAN1_SSID"), "Home");
    ::close(fd);
}

TEST(Wifi2GInfo, RegistrationRefusesInvalidFlashContents) {
    Sandbox box;
    box.Install();
    seed(box);
    // Load accepts "2" as it is; IsValid rejects it, and its message is the one registration
    // passes on.
    box.SetFlash("WIFI_STA_CONTROL", "2");
    zkmdevice::Device registry;
    try {
        registry.RegisterDeviceObject(std::make_shared<Wifi2GInfo>());
        ADD_FAILURE() << "registered";
    } catch (const zkcerror::TextError& e) {
        EXPECT_STREQ(e.what(), "Invalid 2G BandSteering value");
    }
    // A refused object must leave no path behind in the registry.
    EXPECT_TRUE(registry.GetAllPathObject().empty());

    // With this value corrected, a new object loads the seeded name and passphrase and passes,
    // using the same registry.
    box.SetFlash("WIFI_STA_CONTROL", "0");
    registry.RegisterDeviceObject(std::make_shared<Wifi2GInfo>());
    EXPECT_EQ(registry.GetAllPathObject(), std::vector<std::string>{"/device/wlan2g"});
}

}  // namespace
