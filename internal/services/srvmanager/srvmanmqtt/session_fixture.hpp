// What the session tests share: a sandbox, a real broker with mutual TLS on
// loopback, the cloud's client, a registry with the broker configuration and
// two fake objects, and a recorder of the sync-finished event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloudclient.hpp"
#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace session_test {

using namespace std::chrono_literals;
using cloudconsole::Received;
using nlohmann::json;

inline const std::string kLogin = "0011AABBCCDD";
inline const std::string kFake1 = "/device/fake1";
inline const std::string kFake2 = "/device/fake2";

inline bool IsUuid4(const std::string& s) {
    static const std::regex v4(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, v4);
}

// Waits for the handlers that the case's events started on the process's
// bus and joins their threads: a test program exits right after its case,
// and a handler still finishing then would be a thread left unjoined.
inline void FinishEventHandlers() {
    auto& bus = dynamic_cast<zkccbevent::zelkorCallbackEvent&>(zkccbevent::GetCallbackEvent());
    EXPECT_TRUE(bus.Tasks().WaitIdle(std::chrono::seconds(10)));
    bus.Tasks().Reap();
}

// Every notification of the sync-finished event, in arrival order.
class Events {
  public:
    static Events& Get() {
        static Events* e = new Events;
        return *e;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        seen.clear();
    }
    void Add(const zkmdevice::EventSyncStateChanged& e) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(e);
    }
    bool WaitFor(const std::string& state, const std::vector<std::string>& paths,
                 std::chrono::duration<double> limit = 5s) {
        return quorvan_testing::WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                for (const auto& e : seen) {
                    if (e.SyncState == state && e.ArrPath == paths) return true;
                }
                return false;
            },
            limit);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }

  private:
    std::mutex mu;
    std::vector<zkmdevice::EventSyncStateChanged> seen;
};

// Binds the device service and the recorder once per process, before any
// session exists (the bus takes registrations only then).
class BusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        srvmandev::registerAllCallbackEvent();
        zkccbevent::GetCallbackEvent().RegisterCallbackEvent(
            srvmandev::kEventSyncStateFinished, [](const std::string&, const std::any& payload) {
                if (auto* e = std::any_cast<zkmdevice::EventSyncStateChanged>(&payload)) {
                    Events::Get().Add(*e);
                }
            });
    }
};

// An object kind of the test: a JSON object that Update merges into.
class FakeObject : public zkmdevice::DeviceObject {
  public:
    enum Mode { Normal, RefuseUpdate, SerializeSysError, SerializeText };

    FakeObject(std::string path, json content)
        : path_(std::move(path)), content_(std::move(content)) {}

    void Deserialize(const std::string& text) override {
        zkcser::JsonSerDes::Deserialize(text, content_);
    }
    std::string GetObjectPath() const override { return path_; }
    void IsValid() const override {}
    bool Load() override { return true; }
    void Save() override {}
    std::string Serialize() const override {
        switch (mode.load()) {
            case SerializeSysError:
                throw zkcerror::SysError(5, "disk gone");
            case SerializeText:
                throw zkcerror::TextError("cannot read " + path_);
            default:
                return zkcser::JsonSerDes::Serialize(content_);
        }
    }
    void Update(const zkcser::Json& value) override {
        if (mode.load() == RefuseUpdate) throw zkcerror::TextError("refused: " + path_);
        for (const auto& [k, v] : value.items()) content_[k] = v;
    }

    std::atomic<int> mode{Normal};

  private:
    std::string path_;
    json content_;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Events::Get().Clear();
        box = std::make_unique<quorvan_testing::Sandbox>(Overrides());
        pki = quorvan_testing::LinkSharedPki(*box);
        box->Install();
        box->SetFlash("ELAN_MAC_ADDR", "0011aabbccdd");
        zkcsystem::InitStorageFolder();
        broker = std::make_unique<quorvan_testing::Broker>(
            box->dir + "/broker", pki,
            std::vector<quorvan_testing::BrokerUser>{{Login(), "device-pw"},
                                                     {"cloud", "cloud-pw"}});
        broker->Start();
        cloud = std::make_unique<cloudconsole::CloudClient>(CloudOptions());
        cloud->Connect();

        fake1 = std::make_shared<FakeObject>(kFake1, json{{"Name", "one"}, {"Level", 1}});
        fake2 = std::make_shared<FakeObject>(kFake2, json{{"Name", "two"}});
        auto& dev = zkmdevice::GetDevice();
        dev.RegisterDeviceObject(fake1);
        dev.RegisterDeviceObject(fake2);
        RegisterConfig(broker->Uri());
    }

    void TearDown() override {
        service.reset();
        cloud.reset();
        broker.reset();
        FinishEventHandlers();
        zkcsettings::Install({});
    }

    virtual std::string Login() { return kLogin; }
    virtual std::map<std::string, std::string> Overrides() {
        return {{"online_pause_min_s", "0.2"}, {"online_pause_max_s", "0.4"},
                {"mqtt_max_reconnect_s", "1"}, {"mqtt_connect_timeout_s", "10"},
                {"reconnect_poll_s", "0.05"},  {"reconnect_watchdog_s", "60"}};
    }

    cloudconsole::Options CloudOptions() {
        return {broker->Uri(), pki + "/ca.pem", pki + "/cloud.pem", pki + "/cloud.key", "cloud",
                "cloud-pw",    Login()};
    }

    // The broker configuration as the access start-up leaves it.
    void RegisterConfig(const std::string& uri) {
        // Without a stored configuration, so that the initialiser runs.
        std::remove(box->RootPath("/var/config/cfg/bkrconfig.zkc").c_str());
        auto config = std::make_shared<zkmbkrconfig::BkrConfig>();
        const std::string login = Login();
        zkmdevice::GetDevice().RegisterDeviceObject(
            config, [uri, login](zkmdevice::DeviceObject& o) {
                auto& c = dynamic_cast<zkmbkrconfig::BkrConfig&>(o);
                c.MqttUri = uri;
                c.MqttLogin = login;
                c.MqttPasswd = "device-pw";
            });
    }

    void StartService() {
        service = std::make_unique<srvmanmqtt::MqttService>();
        service->Start();
        // The agent subscribes on its own thread after connecting; its first
        // announcement comes after the subscriptions.
        ASSERT_TRUE(Reply("/status/connection", "", 10s)) << "no announcement";
    }

    // Answers "online" and waits for the full sync.
    Received ConfirmOnline() {
        size_t from = cloud->Count();
        cloud->Send("/status/connection/done", cloudconsole::StatusMessage("confirm", "online"));
        auto all = Reply("/cloud/sync/all", "", 10s, from);
        EXPECT_TRUE(all) << "no full sync";
        return all.value_or(Received{});
    }

    // Sends a request and returns the index to look for its replies from.
    size_t Send(const std::string& suffix, const std::string& body) {
        size_t from = cloud->Count();
        cloud->Send(suffix, body);
        return from;
    }

    // The first report on the suffix (and with the id, unless empty) from `from` on.
    std::optional<Received> Reply(const std::string& suffix, const std::string& id,
                                  std::chrono::duration<double> limit = 5s, size_t from = 0) {
        const std::string topic = cloud->Topic(suffix);
        return cloud->WaitFor(
            [&](const Received& r) {
                return r.topic == topic && (id.empty() || cloudconsole::MessageIdOf(r.body) == id);
            },
            limit, from);
    }

    // Reports with this id from `from` on, on any topic.
    std::vector<Received> WithId(const std::string& id, size_t from = 0) {
        std::vector<Received> out;
        auto all = cloud->Messages();
        for (size_t i = from; i < all.size(); ++i) {
            if (cloudconsole::MessageIdOf(all[i].body) == id) out.push_back(all[i]);
        }
        return out;
    }

    // A request that changes nothing; once it is answered, every earlier
    // request has been handled (one delivery thread, in order), and what the
    // handlers did is visible to this thread.
    void Probe() {
        static int n = 0;
        const std::string id = "probe-" + std::to_string(++n);
        Send("/device/sync", cloudconsole::PathMessage(id, {"/probe/none"}));
        ASSERT_TRUE(Reply("/device/sync/fail", id, 10s)) << "no answer to the probe";
    }

    std::map<std::string, std::string> States() {
        Probe();
        return zkmdevice::GetDevice().GetAllSyncObject();
    }

    static json Body(const Received& r) { return json::parse(r.body); }

    // Runs the cloud console against the session; its exit status, or a
    // negative number when it did not end in time.
    int Console(const std::vector<std::string>& command, std::string* out) {
        const std::string pwFile = box->dir + "/cloud.pw";
        quorvan_testing::WriteFile(pwFile, "cloud-pw\n");
        std::vector<std::string> argv = {
            quorvan_testing::BinaryDir() + "/sim/cloud/console/quorvan-console",
            "--broker",
            broker->Uri(),
            "--ca",
            pki + "/ca.pem",
            "--cert",
            pki + "/cloud.pem",
            "--key",
            pki + "/cloud.key",
            "--user",
            "cloud",
            "--password-file",
            pwFile,
            "--login",
            Login(),
            "--wait",
            "5",
            "--settle",
            "0.3"};
        argv.insert(argv.end(), command.begin(), command.end());
        quorvan_testing::Process p(argv, {}, box->dir);
        int status = -1;
        if (!p.Wait(30s, &status)) return -2;
        *out = p.Stdout() + p.Stderr();
        return status;
    }

    std::unique_ptr<quorvan_testing::Sandbox> box;
    std::string pki;
    std::unique_ptr<quorvan_testing::Broker> broker;
    std::unique_ptr<cloudconsole::CloudClient> cloud;
    std::shared_ptr<FakeObject> fake1, fake2;
    std::unique_ptr<srvmanmqtt::MqttService> service;
};

}  // namespace session_test
