// The session on a fake clock with an adapter of the test's own: when the
// announcements and the reboot request happen, and the request handlers
// without a broker.
#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "components/zkcclock/zkcclock.hpp"
#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "components/zkctask/zkctask.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "session_fixture.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"
#include "testing/fakeclock.hpp"
#include "testing/sandbox.hpp"

namespace session_test {
namespace {

namespace qt = quorvan_testing;

// An adapter that records what the session publishes and lets the test
// deliver messages, connect and lose the connection. Its callback threads
// belong to it, as the real adapter's do.
class FakeAdapter : public zkcmqtt::MqttHandler {
  public:
    explicit FakeAdapter(zkcmqtt::MqttCallback callbacks) : callbacks(std::move(callbacks)) {}
    ~FakeAdapter() override { Close(); }

    void Connect() override {
        open = true;
        tasks.Spawn("on-connect", [this](std::stop_token) { callbacks.OnConnect(); });
    }
    void Disconnect() override { open = false; }
    bool IsConnectionOpen() const override { return open; }
    void Publish(const std::string& topic, const std::string& payload) override {
        std::lock_guard<std::mutex> g(mu);
        published.push_back({topic, payload});
    }
    // A refused topic throws and leaves the connection up, as the real
    // adapter does.
    void Subscribe(const std::string& topic, zkcmqtt::MsgHandler handler) override {
        std::lock_guard<std::mutex> g(mu);
        if (!refused.empty() && topic.find(refused) != std::string::npos) {
            throw zkcmqtt::SubscriptionRefused("refused " + topic);
        }
        subs[topic] = std::move(handler);
    }
    void Unsubscribe(const std::string& topic) override {
        std::lock_guard<std::mutex> g(mu);
        subs.erase(topic);
    }
    void Close() override { tasks.StopAndJoin(); }

    void Lose(const std::string& cause = "cut") {
        open = false;
        tasks.Spawn("on-lost",
                    [this, cause](std::stop_token) { callbacks.OnConnectionLost(cause); });
    }
    // Subscriptions to topics holding `part` are refused from now on ("": none).
    void Refuse(const std::string& part) {
        std::lock_guard<std::mutex> g(mu);
        refused = part;
    }
    void Reconnect() { Connect(); }
    // Delivers a message as the client's delivery thread would: false when
    // nothing is subscribed to the topic.
    bool Deliver(const std::string& topic, const std::string& payload) {
        zkcmqtt::MsgHandler h;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = subs.find(topic);
            if (it == subs.end()) return false;
            h = it->second;
        }
        h(kLogin, payload);
        return true;
    }
    size_t Subscriptions() {
        std::lock_guard<std::mutex> g(mu);
        return subs.size();
    }
    std::vector<std::pair<std::string, std::string>> Published() {
        std::lock_guard<std::mutex> g(mu);
        return published;
    }
    // Publications on the topic suffix.
    std::vector<json> On(const std::string& suffix) {
        std::vector<json> out;
        for (const auto& [topic, body] : Published()) {
            if (topic == "/virtual/" + kLogin + suffix) out.push_back(json::parse(body));
        }
        return out;
    }

  private:
    zkcmqtt::MqttCallback callbacks;
    std::atomic<bool> open{false};
    std::mutex mu;
    std::map<std::string, zkcmqtt::MsgHandler> subs;
    std::vector<std::pair<std::string, std::string>> published;
    std::string refused;
    zkctask::TaskGroup tasks{"fake-adapter"};
};

class SessionOnAFakeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        Events::Get().Clear();
        box.WriteSettings({{"online_pause_min_s", "60"},
                           {"online_pause_max_s", "179"},
                           {"reconnect_watchdog_s", "300"},
                           {"reconnect_poll_s", "1"}});
        box.Install();
        box.SetFlash("ELAN_MAC_ADDR", "0011aabbccdd");
        box.SetExitStatus("reboot", 2);  // the reboot routine tries once and returns
        zkcsystem::InitStorageFolder();
        fake1 = std::make_shared<FakeObject>(kFake1, json{{"Name", "one"}});
        auto& dev = zkmdevice::GetDevice();
        dev.RegisterDeviceObject(fake1);
        dev.RegisterDeviceObject(std::make_shared<zkmbkrconfig::BkrConfig>(),
                                 [](zkmdevice::DeviceObject& o) {
                                     auto& c = dynamic_cast<zkmbkrconfig::BkrConfig&>(o);
                                     c.MqttUri = "ssl://broker.invalid:8883";
                                     c.MqttLogin = kLogin;
                                     c.MqttPasswd = "device-pw";
                                 });
        srvmanmqtt::SessionEnv env;
        env.clock = &clock;
        env.announcementPause = [](double shortest, double) { return shortest; };
        env.newAdapter = [this](const srvmanmqtt::AdapterSetup& setup) {
            auto a = std::make_unique<FakeAdapter>(setup.Callbacks);
            adapter = a.get();
            return a;
        };
        service = std::make_unique<srvmanmqtt::MqttService>(env);
        service->Start();
        // Subscribed, announced once, and asleep until the next announcement.
        ASSERT_TRUE(clock.WaitSleepers(1));
    }
    void TearDown() override {
        service.reset();
        FinishEventHandlers();
    }

    size_t announcements() { return adapter->On("/status/connection").size(); }

    qt::Sandbox box;
    qt::FakeClock clock;
    std::shared_ptr<FakeObject> fake1;
    std::unique_ptr<srvmanmqtt::MqttService> service;
    FakeAdapter* adapter = nullptr;
};

TEST_F(SessionOnAFakeClock, AnnouncesEveryPauseUntilTheCloudConfirms) {
    EXPECT_EQ(adapter->Subscriptions(), 6u);
    EXPECT_EQ(announcements(), 1u);
    EXPECT_EQ(clock.NextWake(), 60);  // the shortest pause, as the test draws it
    for (int i = 2; i <= 4; ++i) {
        clock.AdvanceToNextWake();
        ASSERT_TRUE(clock.WaitSleepers(1));
        EXPECT_EQ(announcements(), static_cast<size_t>(i));
        EXPECT_EQ(clock.Elapsed(), 60 * (i - 1));
    }
    auto online = adapter->On("/status/connection");
    EXPECT_EQ(online.back().at("Status"), "online");
    EXPECT_NE(online[0].at("MessageId"), online[1].at("MessageId"));

    // The cloud confirms: a full sync, and the loop ends at its next wake.
    ASSERT_TRUE(adapter->Deliver("/virtual/" + kLogin + "/status/connection/done",
                                 cloudconsole::StatusMessage("c1", "online")));
    ASSERT_EQ(adapter->On("/cloud/sync/all").size(), 1u);
    clock.AdvanceToNextWake();
    EXPECT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 0; }, 20s));
    clock.Advance(3600);
    EXPECT_EQ(announcements(), 4u);
}

TEST_F(SessionOnAFakeClock, AConnectionBackInTimeIsNoFailureAndOneThatIsNotRebootsAt300s) {
    ASSERT_TRUE(adapter->Deliver("/virtual/" + kLogin + "/status/connection/done",
                                 cloudconsole::StatusMessage("c1", "online")));
    clock.AdvanceToNextWake();  // the confirmed loop ends
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 0; }, 20s));
    ::testing::internal::CaptureStdout();

    // Lost, and back after 299 s: the watchdog, polling every second, sees
    // the reconnection at its next look (300 s) and ends quietly.
    adapter->Lose();
    for (int i = 0; i < 299; ++i) {
        ASSERT_TRUE(clock.WaitSleepers(1));
        clock.AdvanceToNextWake();
    }
    ASSERT_TRUE(clock.WaitSleepers(1));  // the watchdog has looked at 299 s
    adapter->Reconnect();                // subscriptions and announcements again
    ASSERT_TRUE(clock.WaitSleepers(2));
    EXPECT_EQ(announcements(), 2u);
    clock.AdvanceToNextWake();
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 1; }, 20s));  // announcements only
    EXPECT_TRUE(box.Actions().empty());

    // Lost again and never back: the announcements end with the connection;
    // nothing until 300 s, then the reboot request.
    const double lost = clock.Elapsed();
    adapter->Lose();
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 1 && clock.NextWake() == 1; }, 20s));
    while (clock.Elapsed() - lost < 300) {
        ASSERT_TRUE(clock.WaitSleepers(1));  // the watchdog
        ASSERT_TRUE(box.Actions().empty()) << "at " << clock.Elapsed() - lost << " s";
        clock.AdvanceToNextWake();
    }
    // The reboot routine runs its stand-ins; a loaded machine may be slow to start them.
    bool rebooted = qt::WaitFor([&] { return box.Actions().size() == 6; }, 60s);  // sync x5, reboot
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rebooted) << out;
    EXPECT_EQ(clock.Elapsed() - lost, 300);
    EXPECT_EQ(box.Actions().front().line, "sync");
    EXPECT_THAT(out, ::testing::HasSubstr("onConnectionLost: cut\r\n"));
    EXPECT_NE(out.find("Timeout to reconnect to broker"), std::string::npos) << out;
    EXPECT_EQ(out.find("Timeout to reconnect to broker"),
              out.rfind("Timeout to reconnect to broker"));  // once
}

TEST_F(SessionOnAFakeClock, AReconnectionBeforeTheCloudConfirmsLeavesOneAnnouncementLoop) {
    // Lost and back at once, before any confirmation: the old connection's
    // loop ends with it, without waiting for its next announcement.
    adapter->Lose();
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 1 && clock.NextWake() == 1; }, 20s))
        << clock.Sleepers() << " asleep";  // the watchdog alone
    adapter->Reconnect();
    ASSERT_TRUE(clock.WaitSleepers(2));  // and the new loop
    EXPECT_EQ(announcements(), 2u);

    clock.AdvanceToNextWake();  // the watchdog sees the reconnection and ends
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 1; }, 20s));

    // Only the new connection's loop announces: one "online" per pause.
    for (int i = 1; i <= 4; ++i) {
        clock.AdvanceToNextWake();
        ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 1; }, 20s))
            << "at " << clock.Elapsed() << " s: " << clock.Sleepers() << " asleep";
    }
    EXPECT_EQ(clock.Elapsed(), 240);  // the watchdog's first look at 1 s, then 60 s pauses
    EXPECT_EQ(announcements(), 6u);
}

TEST_F(SessionOnAFakeClock, ARefusedSubscriptionKeepsTheConnectionItsAnnouncementsAndTheOthers) {
    ::testing::internal::CaptureStdout();
    adapter->Refuse("/device/put");
    zkcstatus::Reset();
    adapter->Reconnect();
    // The older connection's loop ends, the new one announces and sleeps.
    const bool announcing =
        qt::WaitFor([&] { return announcements() == 2 && clock.Sleepers() == 1; }, 20s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(announcing) << out;
    EXPECT_EQ(json::parse(zkcstatus::Render()).at("broker").at("refused_topics"),
              json::array({"/virtual/" + kLogin + "/device/put"}));
    ASSERT_TRUE(adapter->Deliver("/virtual/" + kLogin + "/device/get",
                                 cloudconsole::PathMessage("g1", {kFake1})));
    EXPECT_EQ(adapter->On("/cloud/put").size(), 1u);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("onConnect:")));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("onConnectionLost")));
    EXPECT_TRUE(box.Actions().empty());
}

TEST_F(SessionOnAFakeClock, RequestHandlersAnswerWithoutABroker) {
    const std::string get = "/virtual/" + kLogin + "/device/get";
    ASSERT_TRUE(adapter->Deliver(get, cloudconsole::PathMessage("g1", {kFake1, "/nope"})));
    auto put = adapter->On("/cloud/put");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].at("MessageId"), "g1");
    EXPECT_EQ(put[0].at("Objects")[0].at("Data"), (json{{"Name", "one"}}));
    auto fail = adapter->On("/device/get/fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fail[0].at("Info").at("Data"), json::array({"/nope"}));
    EXPECT_EQ(zkmdevice::GetDevice().GetAllSyncObject().at(kFake1), zkmdevice::kReadFailed);
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kReadFailed, {kFake1}));

    ASSERT_TRUE(adapter->Deliver("/virtual/" + kLogin + "/device/put", "not json"));
    auto undecodable = adapter->On("/device/put/fail");
    ASSERT_EQ(undecodable.size(), 1u);
    EXPECT_EQ(undecodable[0].at("MessageId"), "Undefined");
}

// The adapter's own reconnection waits played on the fake clock against a
// broker that is back 240 s after the loss: it is tried before the watchdog's
// 300 s end, whatever the draws, and nothing reboots.
TEST_F(SessionOnAFakeClock, ABrokerBackAt240sIsReconnectedAndNothingReboots) {
    ASSERT_TRUE(adapter->Deliver("/virtual/" + kLogin + "/status/connection/done",
                                 cloudconsole::StatusMessage("c1", "online")));
    clock.AdvanceToNextWake();  // the confirmed loop ends
    ASSERT_TRUE(qt::WaitFor([&] { return clock.Sleepers() == 0; }, 20s));
    ::testing::internal::CaptureStdout();
    const zkcmqtt::ReconnectPolicy policy = zkcmqtt::ReconnectPolicyOf(zkcsettings::Current());
    std::mt19937_64 rng(240);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Draws {
        const char* what;
        std::function<double()> next;
    } sources[] = {
        {"seeded", [&] { return unit(rng); }},
        {"the longest waits", [] { return 1.0; }},
        {"the shortest waits", [] { return 0.0; }},
    };
    // What went wrong first; told once standard output is the test's again.
    std::string trouble;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok && trouble.empty()) trouble = what;
        return ok;
    };
    for (const auto& source : sources) {
        const std::string in = std::string(source.what) + ": ";
        adapter->Lose();
        const double lost = clock.Elapsed();
        if (!check(qt::WaitFor([&] { return clock.Sleepers() == 1 && clock.NextWake() == 1; }, 20s),
                   in + "no watchdog")) {
            break;
        }
        // The loss of a link that held: the first wait starts the count.
        zkcmqtt::ReconnectWait w = zkcmqtt::NextReconnectWait(policy, 3600, 0, source.next());
        double attemptAt = lost + w.seconds;
        double backAt = -1;
        while (backAt < 0) {
            const std::string at = in + "at " + std::to_string(clock.Elapsed() - lost) + " s: ";
            if (!check(clock.WaitSleepers(1), at + "no watchdog") ||
                !check(box.Actions().empty(), at + "a reboot") ||
                !check(clock.Elapsed() - lost < 300, at + "not reconnected")) {
                break;
            }
            const double poll = clock.Elapsed() + *clock.NextWake();
            if (attemptAt >= poll) {
                clock.AdvanceToNextWake();
                continue;
            }
            clock.Advance(attemptAt - clock.Elapsed());
            if (attemptAt - lost >= 240) {
                backAt = attemptAt - lost;
                adapter->Reconnect();
            } else {
                w = zkcmqtt::NextReconnectWait(policy, -1, w.attempt, source.next());
                attemptAt += w.seconds;
            }
        }
        if (backAt < 0) break;
        check(backAt <= 240 + policy.cap, in + "tried late, at " + std::to_string(backAt) + " s");
        // The watchdog sees the connection at its next look and ends; the
        // new connection's announcements go on alone.
        if (!check(clock.WaitSleepers(2), in + "no announcements")) break;
        clock.AdvanceToNextWake();
        check(qt::WaitFor([&] { return clock.Sleepers() == 1; }, 20s), in + "watchdog still on");
        clock.Advance(300);  // well past the watchdog's end
        check(qt::WaitFor([&] { return clock.Sleepers() == 1; }, 20s), in + "no announcements");
        check(box.Actions().empty(), in + "a reboot");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(trouble, "");
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Timeout to reconnect to broker")));
}

}  // namespace
}  // namespace session_test
