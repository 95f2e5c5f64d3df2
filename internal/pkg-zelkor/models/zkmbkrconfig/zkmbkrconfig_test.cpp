/*
 * Exercises loading, saving, updating and validating the broker configuration inside a sandbox
 * with its own files and flash values. The helpers store() and stored() write and read the
 * enciphered file without going through the object, so a test can plant a configuration and see
 * what Load, Save or Update left behind. Several tests also pass a fresh object to
 * Device::RegisterDeviceObject, where a Load that returns false leads to the grant() initialiser,
 * a Save and the validity check.
 */
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"

#include <gtest/gtest.h>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "testing/sandbox.hpp"

namespace {

using quorvan_testing::Sandbox;
using zkmbkrconfig::BkrConfig;

const std::string kLogin = "A0B1C2D3E4F5";  // from the flash value below

class BkrConfigTest : public ::testing::Test {
  protected:
    // The flash value has to be there before any Load, because Load derives the device's login
    // from it even when there is no file.
    void SetUp() override {
        box.Install();
        box.SetFlash("ELAN_MAC_ADDR", "a0b1c2d3e4f5");
        zkcsystem::InitStorageFolder();
    }

    // Path of the raw file, for tests that compare or plant bytes without the cipher.
    std::string file() const { return box.RootPath("/var/config/cfg/bkrconfig.zkc"); }
    // Uses a default AESCrypto, the cipher BkrConfig falls back to when it is given none.
    std::string stored() const {
        return zkcstorage::ReadFileEncrypted("/bkrconfig.zkc", zkccrypto::AESCrypto());
    }
    void store(const std::string& text) {
        zkcstorage::WriteFileEncrypted("/bkrconfig.zkc", text, zkccrypto::AESCrypto());
    }
    // Fills every field, so with kLogin as origin the file passes all of Load's checks. The origin
    // is pasted in unescaped and must need no JSON escaping.
    static std::string complete(const std::string& origin) {
        return R"({"MqttUri":"ssl://broker:8883","MqttUriBackup":"ssl://backup:1","MqttLogin":"L1",)"
               R"("MqttPasswd":"P1","CfgOrigin":")" +
               origin + "\"}";
    }

    Sandbox box;
};

// What the access start-up's initialiser does with a broker-access reply.
zkmdevice::Initialiser grant(int* calls) {
    // Leaves CfgOrigin alone: the failed Load has already set it, and the IsValid that follows
    // needs it. The counter is held by pointer and must outlive the initialiser.
    return [calls](zkmdevice::DeviceObject& object) {
        ++*calls;
        auto& cfg = dynamic_cast<BkrConfig&>(object);
        cfg.MqttUri = "ssl://broker:8883";
        cfg.MqttLogin = "granted";
        cfg.MqttPasswd = "pw";
    };
}

TEST_F(BkrConfigTest, FirstStartWithoutAFileThenTheNextStart) {
    auto cfg = std::make_shared<BkrConfig>();
    EXPECT_FALSE(cfg->Load());
    EXPECT_EQ(cfg->MqttLogin, kLogin);
    EXPECT_EQ(cfg->CfgOrigin, kLogin);
    EXPECT_EQ(cfg->MqttUri, "");
    EXPECT_EQ(cfg->MqttPasswd, "");
    // Load failed before it came to fill in the default backup URI.
    EXPECT_EQ(cfg->MqttUriBackup, "");

    int calls = 0;
    zkmdevice::Device registry;
    registry.RegisterDeviceObject(std::make_shared<BkrConfig>(), grant(&calls));
    EXPECT_EQ(calls, 1);
    // The backup URI is still empty in the file, because grant() does not set it and Load supplies
    // the default only after a file has decoded.
    EXPECT_EQ(stored(), R"({"CfgOrigin":"A0B1C2D3E4F5","MqttLogin":"granted","MqttPasswd":"pw",)"
                        R"("MqttUri":"ssl://broker:8883","MqttUriBackup":""})");

    const std::string bytes = quorvan_testing::ReadFile(file());
    BkrConfig next;
    EXPECT_TRUE(next.Load());
    // This default exists in memory only. Load saves just when it had to fill in an empty
    // CfgOrigin.
    EXPECT_EQ(next.MqttUriBackup, "ssl://localhost:18183");
    EXPECT_EQ(next.MqttLogin, "granted");
    EXPECT_EQ(quorvan_testing::ReadFile(file()), bytes);  // not rewritten
}

TEST_F(BkrConfigTest, AnotherDevicesConfigurationIsNotUsed) {
    store(complete("FFFFFFFFFFFF"));
    BkrConfig cfg;
    // Load prints its complaint to stdout before it throws internally, so the output is captured
    // around the call.
    testing::internal::CaptureStdout();
    bool loaded = cfg.Load();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out, "BkrConfig::Invalid CfgOrigin\n");
    EXPECT_EQ(cfg.MqttLogin, kLogin);
    EXPECT_EQ(cfg.CfgOrigin, kLogin);
    // The file is decoded into the object before its origin is checked, so these fields keep the
    // stored values. Only MqttLogin and CfgOrigin are set again.
    EXPECT_EQ(cfg.MqttUri, "ssl://broker:8883");
    EXPECT_EQ(cfg.MqttPasswd, "P1");
    EXPECT_EQ(cfg.MqttUriBackup, "ssl://backup:1");

    int calls = 0;
    zkmdevice::Device registry;
    testing::internal::CaptureStdout();
    registry.RegisterDeviceObject(std::make_shared<BkrConfig>(), grant(&calls));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 1);
}

TEST_F(BkrConfigTest, AnEmptyOriginIsFilledInAndSaved) {
    store(complete(""));
    BkrConfig cfg;
    EXPECT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.CfgOrigin, kLogin);
    EXPECT_EQ(cfg.MqttLogin, "L1");
    BkrConfig fromFile;
    // Deserialize is used instead of Load, which would fill in an empty origin itself and hide a
    // file that was never saved.
    fromFile.Deserialize(stored());
    EXPECT_EQ(fromFile.CfgOrigin, kLogin);
    EXPECT_EQ(fromFile.MqttPasswd, "P1");
}

// A stored configuration that could never pass validation is replaced, not
// loaded: otherwise every start would end the same way.
TEST_F(BkrConfigTest, AnIncompleteStoredConfigurationAsksForNewCredentials) {
    // MqttUriBackup and CfgOrigin are not listed, because Load fills in either one when it is
    // empty.
    const char* fields[] = {"MqttUri", "MqttLogin", "MqttPasswd"};
    for (const char* empty : fields) {
        // The origin is this device's own, so the device check passes and only IsValid can turn
        // the file down.
        auto json = zkcser::Json::parse(complete(kLogin));
        json[empty] = "";
        store(json.dump());
        BkrConfig cfg;
        EXPECT_FALSE(cfg.Load()) << empty;
        EXPECT_EQ(cfg.MqttLogin, kLogin) << empty;
        EXPECT_EQ(cfg.CfgOrigin, kLogin) << empty;

        int calls = 0;
        zkmdevice::Device registry;
        auto registered = std::make_shared<BkrConfig>();
        registry.RegisterDeviceObject(registered, grant(&calls));
        EXPECT_EQ(calls, 1) << empty;
        EXPECT_NO_THROW(registered->IsValid());
        // The save during registration replaced the incomplete file, so the next start loads
        // without asking again.
        BkrConfig again;
        EXPECT_TRUE(again.Load()) << empty;
    }
}

TEST_F(BkrConfigTest, UnreadableFilesLoadAsNothing) {
    struct Case {
        const char* what;
        std::string bytes;  // raw file content
    } cases[] = {
        {"not enciphered", "plain text, not enciphered at all"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // Written raw, past the cipher, so the failure comes before any field is set and MqttUri
        // stays empty.
        quorvan_testing::WriteFile(file(), c.bytes);
        BkrConfig cfg;
        EXPECT_FALSE(cfg.Load()) << c.what;
        EXPECT_EQ(cfg.MqttLogin, kLogin) << c.what;
        EXPECT_EQ(cfg.MqttUri, "") << c.what;
    }
    store("{\"MqttUri\":");  // deciphers, does not decode
    BkrConfig cfg;
    EXPECT_FALSE(cfg.Load());
    EXPECT_EQ(cfg.CfgOrigin, kLogin);
}

TEST_F(BkrConfigTest, NoMacInTheFlashReachesTheCaller) {
    // The colons leave no run of twelve hex digits for getDefaultLogin to find. Load catches the
    // first failure, but its handler asks for the login again, and that second throw reaches the
    // caller.
    box.SetFlash("ELAN_MAC_ADDR", "a0:b1:c2:d3:e4:f5");
    for (bool withFile : {false, true}) {
        if (withFile) store(complete(kLogin));
        BkrConfig cfg;
        try {
            cfg.Load();
            // Records the failure without leaving the test, so the round with a file still runs.
            ADD_FAILURE() << "Load returned";
        } catch (const zkcerror::TextError& e) {
            EXPECT_STREQ(e.what(), "Impossible to get MAC from ELAN_MAC_ADDR");
        }
    }
}

TEST_F(BkrConfigTest, APutChangesOnlyItsFieldsAndSavesAtOnce) {
    store(complete(kLogin));
    BkrConfig cfg;
    ASSERT_TRUE(cfg.Load());
    const std::string before = cfg.Serialize();

    cfg.Update(zkcser::Json::parse(R"({"MqttUri":"ssl://moved:8883"})"));
    auto want = zkcser::Json::parse(before);
    want["MqttUri"] = "ssl://moved:8883";
    EXPECT_EQ(zkcser::Json::parse(cfg.Serialize()), want);
    EXPECT_EQ(stored(), cfg.Serialize());

    const std::string bytes = quorvan_testing::ReadFile(file());
    // A number does not decode into a string field. Update throws before it reaches Save, so the
    // file keeps its bytes.
    EXPECT_THROW(cfg.Update(zkcser::Json::parse(R"({"MqttPasswd":1})")), zkcser::DecodeError);
    EXPECT_EQ(quorvan_testing::ReadFile(file()), bytes);
}

// Fields are checked in the order login, password, URI, origin. The second case leaves both
// password and URI empty, and only the password is named.
TEST(BkrConfig, IsValidNamesTheFirstEmptyField) {
    auto make = [](std::string login, std::string pw, std::string uri, std::string origin) {
        BkrConfig c;
        c.MqttLogin = login, c.MqttPasswd = pw, c.MqttUri = uri, c.CfgOrigin = origin;
        return c;
    };
    std::pair<BkrConfig, std::string> cases[] = {
        {make("", "", "u", "o"), "Invalid BkrConfig.MqttLogin"},
        {make("l", "", "", "o"), "Invalid BkrConfig.MqttPasswd"},
        {make("l", "p", "", ""), "Invalid BkrConfig.MqttUri"},
        {make("l", "p", "u", ""), "Invalid BkrConfig.CfgOrigin"},
        {make("l", "p", "u", "o"), ""},  // the backup URI is not required
    };
    for (const auto& [cfg, error] : cases) {
        try {
            cfg.IsValid();
            // Reached only when IsValid did not throw, which is right just for the case that
            // expects no error.
            EXPECT_EQ(error, "");
        } catch (const zkcerror::TextError& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
}

}  // namespace
