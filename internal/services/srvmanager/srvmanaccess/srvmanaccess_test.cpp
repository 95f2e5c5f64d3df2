#include "srvmanager/srvmanaccess/srvmanaccess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "access-server/accessserver_testing.hpp"
#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkclog/zkclog.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "testing/fakeclock.hpp"
#include "testing/sandbox.hpp"

// The system's c-ares library, which gRPC uses for name look-ups, leaks a
// few allocations at exit.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
    return "leak:libcares\n";
}

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

namespace {

// The MQTT service seen from the access start-up: only started or not.
struct FakeMqtt : srvmanmqtt::MqttServiceIface {
    explicit FakeMqtt(std::atomic<int>* starts) : starts(starts) {}
    bool IsRunning() const override { return false; }
    void Start() override { ++*starts; }
    void Stop() override {}
    std::atomic<int>* starts;
};

// The fake clock, moved on by every sleep, with a year the test can make
// depend on what has happened.
struct TestClock : qt::FakeClock {
    TestClock() : qt::FakeClock(true) {}
    int LocalYear() const override { return year ? year() : qt::FakeClock::LocalYear(); }
    std::function<int()> year;
};

// The real client, and what was asked of it, in order.
struct RecordingRpc : zkcgrpc::GrpcHandler {
    zkcgrpc::RemoteInfoReply GetRemoteInfo(const zkcgrpc::Requester& r) override {
        note("GetRemoteInfo");
        return real.GetRemoteInfo(r);
    }
    zkcgrpc::CredentialsReply RequestAccess(const zkcgrpc::Credentials& r) override {
        note("RequestAccess");
        return real.RequestAccess(r);
    }
    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> g(mu);
        return asked;
    }

  private:
    void note(const char* what) {
        std::lock_guard<std::mutex> g(mu);
        asked.push_back(what);
    }
    zkcgrpc::GrpcCliBrokerAccess real;
    std::mutex mu;
    std::vector<std::string> asked;
};

class AccessStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        qt::MakePki(box);
        box.SetFlash("ELAN_MAC_ADDR", "a0b1c2d3e4f5");
        box.SetFlash("WLAN1_SSID", "home-2g");
        box.SetFlash("WLAN1_WPA_PSK", "secret-2g");
        box.SetFlash("WIFI_STA_CONTROL", "1");
        box.SetFlash("SSID", "home-5g");
        box.SetFlash("WLAN_WPA_PSK", "secret-5g");
        std::filesystem::create_directories(box.RootPath("/var/config/cfg"));
        std::filesystem::create_directories(box.RootPath("/var/config/log"));
        box.SetExitStatus("reboot", 2);  // device actions return after one attempt
        box.SetExitStatus("halt", 2);
        server = std::make_unique<qt::AccessServer>(
            box, qt::AccessServer::Grant{"gw_login", "gw_passwd", "ssl://127.0.0.1:8883"});
        // The waits as the gateway has them: they pass on the fake clock.
        box.WriteSettings({{"access_port", std::to_string(server->Port())},
                           {"ntp_limit_s", "10"},
                           {"ntp_retry_pause_s", "10"},
                           {"internet_wait_limit_s", "3600"},
                           {"internet_retry_pause_s", "10"},
                           {"remote_info_limit_s", "300"}});
        box.Install();

        info = std::make_shared<zkmdevinfo::DeviceInfo>();
        zkmdevice::GetDevice().RegisterDeviceObject(info);

        env = srvmanaccess::Env::System();
        env.clock = &clock;
        env.rpc = &rpc;
        env.resolve = [](const std::string&) { return true; };
        env.newMqttService = [this] { return std::make_unique<FakeMqtt>(&mqttStarts); };
        // Every start gets a bus of its own, so a finished service's handler
        // is never fired again.
        env.bus = [this]() -> zkccbevent::CallbackEvent& {
            buses.push_back(std::make_unique<zkccbevent::zelkorCallbackEvent>());
            return *buses.back();
        };
    }

    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& a : box.Actions()) out.push_back(a.line);
        return out;
    }
    std::string storedConfig() {
        return zkcstorage::ReadFileEncrypted(zkmbkrconfig::kFileName, zkccrypto::AESCrypto{});
    }
    srvmanaccess::AccessService& newAccess() {
        accesses.push_back(std::make_unique<srvmanaccess::AccessService>(env));
        return *accesses.back();
    }
    // Runs Start as the start-up task does: failures go to HandleError.
    // When Start got as far as the event, waits for its handler to start the
    // session, so that nothing runs on after the service is gone.
    void runStartup(srvmanaccess::AccessService& access) {
        int before = mqttStarts;
        testing::internal::CaptureStdout();
        zkcerror::CatchAll([&] { access.Start(); }, zkcerror::HandleError);
        printed = testing::internal::GetCapturedStdout();
        if (printed.empty()) {
            EXPECT_TRUE(qt::WaitFor([&] { return mqttStarts > before; }, 20s));
        }
    }
    bool waitHandler() {
        return qt::WaitFor([&] { return mqttStarts > 0 || qt::Exists(zkclog::SysErrorLogPath()); },
                           20s);
    }

    qt::Sandbox box;
    std::unique_ptr<qt::AccessServer> server;
    std::shared_ptr<zkmdevinfo::DeviceInfo> info;
    TestClock clock;
    RecordingRpc rpc;
    srvmanaccess::Env env;
    std::atomic<int> mqttStarts{0};
    std::string printed;
    // The services go after their buses, whose handler threads use them.
    std::vector<std::unique_ptr<srvmanaccess::AccessService>> accesses;
    std::vector<std::unique_ptr<zkccbevent::zelkorCallbackEvent>> buses;
};

TEST_F(AccessStartup, FirstStartRequestsCredentialsAndStartsTheSession) {
    auto& access = newAccess();
    runStartup(access);
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(waitHandler());
    EXPECT_EQ(mqttStarts, 1);

    auto calls = server->Calls("RequestAccess");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["login"], "A0B1C2D3E4F5");  // the default login of the MAC
    EXPECT_EQ(calls[0]["hmash_ok"], true);         // the stand-in checks it with the same secrets
    std::string stored = storedConfig();
    EXPECT_NE(stored.find("\"MqttLogin\":\"gw_login\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"MqttPasswd\":\"gw_passwd\""), std::string::npos);
    EXPECT_NE(stored.find("\"MqttUri\":\"ssl://127.0.0.1:8883\""), std::string::npos);
    EXPECT_NE(stored.find("\"CfgOrigin\":\"A0B1C2D3E4F5\""), std::string::npos);

    // The public address is the one the service saw.
    EXPECT_EQ(info->Data().PublicAddress, "127.0.0.1");
    for (const char* path : {"/broker/config", "/device/wlan2g", "/device/wlan5g"}) {
        EXPECT_NO_THROW(zkmdevice::GetDevice().GetDeviceObject(path)) << path;
    }
    EXPECT_TRUE(actions().empty());  // no time client, no reboot
    // One call of each, in the order of the start-up.
    const std::vector<std::string> asked = {"RequestAccess", "GetRemoteInfo"};
    EXPECT_TRUE(qt::WaitFor([&] { return rpc.Asked() == asked; }, 5s))
        << ::testing::PrintToString(rpc.Asked());
}

TEST_F(AccessStartup, StoredValidConfigurationIsUsedWithoutARequestOrAWrite) {
    runStartup(newAccess());
    ASSERT_TRUE(waitHandler());
    const auto file = zkcstorage::FilePath(zkmbkrconfig::kFileName);
    const auto before = std::filesystem::last_write_time(file);
    const std::string content = qt::ReadFile(file);

    runStartup(newAccess());
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(qt::WaitFor([&] { return mqttStarts == 2; }, 20s));
    EXPECT_EQ(server->Calls("RequestAccess").size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    EXPECT_EQ(qt::ReadFile(file), content);
}

TEST_F(AccessStartup, RequestStatusLowBitsDecide) {
    struct Case {
        const char* status;
        std::vector<std::string> actions;  // device actions after the failure
        std::string printed;
    } cases[] = {
        {"65536", {}, ""},  // low 16 bits are 0: success
        {"2", {"sync", "sync", "sync", "sync", "sync", "halt"}, "Status: 2\nexit status 2"},
        {"7", {"sync", "sync", "sync", "sync", "sync", "reboot -f"}, "Status: 7\nexit status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::filesystem::remove(zkcstorage::FilePath(zkmbkrconfig::kFileName));
        std::filesystem::remove(box.dir + "/actions.log");
        server->Control(std::string("access.status=") + c.status + "\n");
        auto& access = newAccess();
        runStartup(access);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(actions(), c.actions);
    }
}

TEST_F(AccessStartup, RemoteInfoRetriesWithRandomPausesThenStarts) {
    server->Control("remote.fail_first=3\nremote.address=203.0.113.7\n");
    auto& access = newAccess();
    runStartup(access);
    ASSERT_TRUE(waitHandler());
    EXPECT_EQ(mqttStarts, 1);
    EXPECT_EQ(server->Calls("GetRemoteInfo").size(), 4u);
    EXPECT_EQ(info->Data().PublicAddress, "203.0.113.7");
    auto pauses = clock.Sleeps();
    ASSERT_EQ(pauses.size(), 3u);
    for (double p : pauses) {
        EXPECT_GE(p, 5);
        EXPECT_LE(p, 14);
        EXPECT_EQ(p, static_cast<int>(p));
    }
}

TEST_F(AccessStartup, RemoteInfoWithAStatusIsOnlyLogged) {
    server->Control("remote.status=5\n");
    auto& access = newAccess();
    testing::internal::CaptureStdout();
    zkcerror::CatchAll([&] { access.Start(); }, zkcerror::HandleError);
    ASSERT_TRUE(waitHandler());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remote info reported(5)\n");
    EXPECT_EQ(
        qt::ReadFile(zkclog::SysErrorLogPath()).rfind("Error: Remote info reported(5)\r\n", 0), 0u);
    EXPECT_EQ(mqttStarts, 0);
    EXPECT_EQ(info->Data().PublicAddress, "-");
    EXPECT_TRUE(actions().empty());  // logged, no reboot
    // A reply with a status is not asked again.
    const std::vector<std::string> asked = {"RequestAccess", "GetRemoteInfo"};
    EXPECT_TRUE(qt::WaitFor([&] { return rpc.Asked() == asked; }, 5s))
        << ::testing::PrintToString(rpc.Asked());
}

TEST_F(AccessStartup, ClockAndInternetChecks) {
    struct Case {
        const char* name;
        int yearBefore, yearAfter;  // the clock before and after the time client runs
        const char* clientOutput;
        bool internet;
        int clientRuns;
        double waited;        // seconds on the clock before the start-up went on or failed
        std::string printed;  // the failure, if any ("exit status 2": the stand-in reboot)
    } cases[] = {
        {"clock fine", 2025, 2025, "", true, 0, 0, ""},
        {"clock set", 2024, 2026, "", true, 1, 0, ""},
        // Past 2038-01-19, where a 32-bit time_t ends.
        {"clock fine past 2038", 2040, 2040, "", true, 0, 0, ""},
        {"clock set past 2038", 2024, 2040, "", true, 1, 0, ""},
        // Runs at 0 and 10 s, then the 10 s limit has passed: false at 20 s.
        {"clock stays", 2024, 2024, "", true, 2, 20, "NTP client not working\nexit status 2"},
        {"client talks", 2024, 2026, "no server\n", true, 2, 20,
         "NTP client not working\nexit status 2"},
        // A look-up every 10 s; the one at 3600 s finds the limit passed.
        {"no internet", 2026, 2026, "", false, 0, 3610,
         "No internet connection, reboot for recover connection\nexit status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(box.dir + "/actions.log");
        qt::WriteFile(box.dir + "/vsntp.out", c.clientOutput);
        clock.year = [&] {
            // The time client has run once the actions log names it.
            for (const auto& a : box.Actions()) {
                if (a.line.rfind("vsntp", 0) == 0) return c.yearAfter;
            }
            return c.yearBefore;
        };
        env.resolve = [&](const std::string&) { return c.internet; };
        const double before = clock.Elapsed();
        runStartup(newAccess());
        int runs = 0;
        for (const auto& a : actions()) runs += a == "vsntp -s ntp.invalid";
        EXPECT_EQ(runs, c.clientRuns);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(clock.Elapsed() - before, c.waited);
    }
}

}  // namespace
