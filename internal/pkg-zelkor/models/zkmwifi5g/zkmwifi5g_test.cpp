/*
 * Checks the 5G Wi-Fi object against a sandboxed flash store and web server: loading, validation,
 * saving and registration. Saving is followed end to end, from the JSON put through the posted
 * form to the flash values read back afterwards.
 */
#include "models/zkmwifi5g/zkmwifi5g.hpp"

#include <gtest/gtest.h>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "testing/sandbox.hpp"
#include "webform/webform_testing.hpp"

namespace {

using quorvan_testing::Sandbox;
using zkmwifi5g::Wifi5GInfo;

// The band-steering value is seeded only so that the put test can show it stays untouched.
void seed(Sandbox& box) {
    box.SetFlash("SSID", "Home5");
    box.SetFlash("WLAN_WPA_PSK", "five secret");
    box.SetFlash("WIFI_STA_CONTROL", "1");
}

TEST(Wifi5GInfo, LoadAndCanonicalText) {
    Sandbox box;
    box.Install();
    seed(box);
    Wifi5GInfo wifi;
    EXPECT_TRUE(wifi.Load());
    EXPECT_EQ(wifi.GetObjectPath(), "/device/wlan5g");
    EXPECT_EQ(wifi.Serialize(), R"({"Password":"five secret","SSID":"Home5"})");
}

TEST(Wifi5GInfo, IsValidChecksNameThenPassphrase) {
    struct Case {
        std::string ssid, password, error;
    } cases[] = {
        {"", "", "Invalid 5G SSID value"},
        {"", "p", "Invalid 5G SSID value"},
        {"n", "", "Invalid 5G Password value"},
        {"n", "p", ""},
    };
    for (const auto& c : cases) {
        Wifi5GInfo wifi;
        wifi.SSID = c.ssid;
        wifi.Password = c.password;
        try {
            wifi.IsValid();
            // Reached only when IsValid did not throw, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
        } catch (const zkcerror::TextError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Wifi5GInfo, PutIgnoresBandSteeringAndReloads) {
    Sandbox box;
    seed(box);
    webform_testing::WebFormServer server(box);
    Wifi5GInfo wifi;
    // Needed before the put: its JSON has no SSID, so the posted "Home5" is the value loaded here.
    wifi.Load();

    wifi.Update(zkcser::Json::parse(R"({"Password":"new five","BandSteering":"0"})"));

    auto posts = server.Posts();
    ASSERT_EQ(posts.size(), 1u);
    const std::string form =
        "confpass5=new+five&en_high_wlan5G_security=0&newpass5=new+five&save=Apply+Changes&"
        "ssid5g1=Home5&submit-url=%2Fwlbandsteering.asp&";
    // The checksum covers the encoded form up to and including its last "&".
    EXPECT_EQ(posts[0].body,
              form + "postSecurityFlag=" + std::to_string(zkchttpboa::CalculateChecksum(form)));
    EXPECT_EQ(wifi.Password, "new five");
    EXPECT_EQ(zkcsystem::CmdFlashGet("WLAN_WPA_PSK"), "new five");
    EXPECT_EQ(zkcsystem::CmdFlashGet("WIFI_STA_CONTROL"), "1");
    EXPECT_EQ(wifi.Serialize().find("BandSteering"), std::string::npos);
}

TEST(Wifi5GInfo, AFailedPassphraseReadFailsRegistration) {
    Sandbox box;
    box.Install();
    seed(box);
    // Load turns a failed read into an empty passphrase, so the failure surfaces from IsValid, not
    // as a flash error.
    box.FailFlash("WLAN_WPA_PSK", 2);
    zkmdevice::Device registry;
    try {
        registry.RegisterDeviceObject(std::make_shared<Wifi5GInfo>());
        ADD_FAILURE() << "registered";
    } catch (const zkcerror::TextError& e) {
        EXPECT_STREQ(e.what(), "Invalid 5G Password value");
    }
    // A rejected object must leave no path behind.
    EXPECT_TRUE(registry.GetAllPathObject().empty());
}

}  // namespace
