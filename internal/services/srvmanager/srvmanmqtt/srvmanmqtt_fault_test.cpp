// The session under faults, with untrusted peers, with the real object kinds
// and driven through the cloud console.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkctask/zkctask.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "models/zkmwifi2g/zkmwifi2g.hpp"
#include "session_fixture.hpp"
#include "webform/webform_testing.hpp"

namespace session_test {
namespace {

using ::testing::HasSubstr;

// Counts overlapping hits too, since the search resumes one character after each hit: "aa" in
// "aaa" gives 2. An empty `what` matches at each position and at the end, so "ab" gives 3.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The id is learned from the will, which the broker sends when the relay is cut, and is then
// compared with the "offline" that Stop publishes itself. A cloud that sees both can therefore
// match them to one session, even though the agent reconnected in between.
TEST_F(SessionTest, StopSendsOfflineWithTheIdOfTheWill) {
    // Through a relay the test can cut, so the broker loses the agent
    // without a goodbye and sends the will.
    quorvan_testing::TcpProxy relay(broker->Port());
    RegisterConfig("ssl://127.0.0.1:" + std::to_string(relay.Port()));
    StartService();
    const std::string status = cloud->Topic("/status/connection");
    // `from` is the message count taken before the step that should cause the "offline", so an
    // earlier one cannot satisfy the wait. The topic is compared first, which keeps the body
    // lookup of "Status" to messages of the status topic.
    auto offline = [&](size_t from) {
        return cloud->WaitFor(
            [&](const Received& r) {
                return r.topic == status && Body(r).at("Status") == "offline";
            },
            10s, from);
    };

    size_t from = cloud->Count();
    relay.DropConnections();
    auto will = offline(from);
    ASSERT_TRUE(will) << "the broker sent no will";
    const std::string willId = Body(*will).at("MessageId");
    EXPECT_TRUE(IsUuid4(willId));
    EXPECT_EQ(will->qos, 0);
    EXPECT_FALSE(will->retained);

    // The agent comes back by itself and announces again.
    from = cloud->Count();
    // This wait also proves that the session is connected again before Stop is called, so the
    // "offline" that follows comes from a live session and not from the cut just made.
    ASSERT_TRUE(cloud->WaitFor(
        [&](const Received& r) { return r.topic == status && Body(r).at("Status") == "online"; },
        15s, from));

    from = cloud->Count();
    service->Stop();
    EXPECT_FALSE(service->IsRunning());
    auto stopped = offline(from);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Body(*stopped).at("MessageId"), willId);
    EXPECT_EQ(stopped->qos, 0);
    EXPECT_FALSE(stopped->retained);
    // An orderly close: no second "offline" from the broker.
    std::this_thread::sleep_for(500ms);
    size_t offlines = 0;
    for (const auto& r : cloud->Messages()) {
        offlines += r.topic == status && Body(r).at("Status") == "offline";
    }
    // Counted over the whole test: one will after the cut and one message from Stop. If the broker
    // also sent its will after the close, the half second above would let it arrive and the count
    // would be 3.
    EXPECT_EQ(offlines, 2u);
}

// Lets a derived test choose the watchdog time. Overrides() copies the member at the moment it is
// called, so a new value has to be set before the settings are written; a later change has no
// effect on them.
class WatchdogTest : public SessionTest {
  protected:
    std::map<std::string, std::string> Overrides() override {
        auto o = SessionTest::Overrides();
        o["reconnect_watchdog_s"] = watchdog;
        return o;
    }
    // Kept as text because it goes into the settings unchanged; the test that needs it as a number
    // of seconds parses it with std::stod.
    std::string watchdog = "8";
};

TEST_F(WatchdogTest, ABrokerBackInTimeMeansNewSubscriptionsAndNoReboot) {
    // A watchdog that fires anyway fails the case: the reboot stand-in
    // fails, so the reboot routine tries once and returns instead of trying
    // for ever.
    box->SetExitStatus("reboot", 2);
    ::testing::internal::CaptureStdout();
    StartService();
    ConfirmOnline();

    // Taken before the broker goes down, so it is no later than the loss the agent sees. The wait
    // at the end runs to 8 + 1 = 9 s after this point, and the extra second covers the delay until
    // the agent notices the loss and starts its watchdog.
    const auto lost = std::chrono::steady_clock::now();
    broker->Stop();
    broker->Start();
    const std::string status = cloud->Topic("/status/connection");
    // Announcements start again although the cloud had confirmed before.
    size_t from = cloud->Count();
    ASSERT_TRUE(cloud->WaitFor(
        [&](const Received& r) { return r.topic == status && Body(r).at("Status") == "online"; },
        20s, from));
    // The clean session forgot the subscriptions: answers prove new ones.
    from = Send("/device/sync", cloudconsole::PathMessage("again", {kFake1}));
    EXPECT_TRUE(Reply("/cloud/sync", "again", 5s, from));
    ConfirmOnline();

    // Past the watchdog time of the loss: nothing was rebooted.
    std::this_thread::sleep_until(lost + std::chrono::duration<double>(std::stod(watchdog) + 1));
    std::string out = ::testing::internal::GetCapturedStdout();
    // The line names what ended the connection.
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "onConnectionLost: (end of stream|socket error)[^\r\n]+\r\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Timeout to reconnect to broker")));
    EXPECT_TRUE(box->Actions().empty());
}

TEST_F(WatchdogTest, ANewConnectionWhoseTaskCannotStartIsLostAndComesBack) {
    ::testing::internal::CaptureStdout();
    // Must be armed before Start, because the start that is to fail is the one for the first
    // connection's task. With a count of 1 the task after the reconnection starts normally, which
    // the test relies on to see an "online" at all.
    zkcmqtt::FailTaskStartsForTest(1);
    service = std::make_unique<srvmanmqtt::MqttService>();
    service->Start();
    // No subscriptions and no announcement on the first connection; the
    // loss, the watchdog and the reconnection bring both.
    const std::string status = cloud->Topic("/status/connection");
    // Kept as a bool instead of being asserted here, because standard output is still captured.
    // The check comes after the capture ends, so a failure can be reported together with what the
    // agent printed.
    const bool announced = cloud
                               ->WaitFor(
                                   [&](const Received& r) {
                                       return r.topic == status && Body(r).at("Status") == "online";
                                   },
                                   15s)
                               .has_value();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(announced) << out;
    EXPECT_THAT(out, HasSubstr("onConnectionLost: the task of the new connection could not be "
                               "started: cannot start a thread"));
    size_t from = Send("/device/sync", cloudconsole::PathMessage("after", {kFake1}));
    EXPECT_TRUE(Reply("/cloud/sync", "after", 5s, from));
    EXPECT_TRUE(box->Actions().empty());
}

class ShortWatchdogTest : public WatchdogTest {
  protected:
    // The time is set before the base SetUp runs, so that Overrides() already returns 1.5 when the
    // fixture asks for its settings.
    void SetUp() override {
        watchdog = "1.5";
        WatchdogTest::SetUp();
    }
};

TEST_F(ShortWatchdogTest, ABrokerGoneTooLongRebootsOnce) {
    // The stand-in refuses, so the reboot routine tries once and returns.
    box->SetExitStatus("reboot", 2);
    StartService();
    ::testing::internal::CaptureStdout();
    broker->Stop();
    auto rebooted = [&] {
        for (const auto& a : box->Actions()) {
            if (a.line == "reboot -f") return true;
        }
        return false;
    };
    bool done = quorvan_testing::WaitFor(rebooted, 15s);
    // The wait above ends at the first reboot. This extra second gives a second watchdog report or
    // a second reboot time to show up, without which the counts of one below would prove little.
    std::this_thread::sleep_for(1s);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << out;
    EXPECT_EQ(occurrences(out, "Timeout to reconnect to broker"), 1u) << out;
    // One pass of the reboot routine leaves five "sync" lines and one "reboot -f". A second pass
    // would double both, to 10 and 2. Each comparison adds 0 or 1 to its count.
    size_t syncs = 0, reboots = 0;
    for (const auto& a : box->Actions()) {
        syncs += a.line == "sync";
        reboots += a.line == "reboot -f";
    }
    EXPECT_EQ(syncs, 5u);
    EXPECT_EQ(reboots, 1u);
    EXPECT_THAT(quorvan_testing::ReadFile(box->RootPath("/var/config/log/sys_error.log")),
                HasSubstr("Error: Timeout to reconnect to broker\r\n"));
}

// Covers both directions of mutual TLS: first the agent has to refuse the broker's certificate,
// then the broker has to refuse the agent's. In both cases the failure must come out of Start
// itself, with the session left not running.
TEST_F(SessionTest, UntrustedPeersMakeStartRaise) {
    quorvan_testing::Broker untrusted(box->dir + "/untrusted", pki, {{kLogin, "device-pw"}},
                                      "cloud", "other-server");
    untrusted.Start();
    struct Case {
        const char* what;
        std::string uri;
        std::map<std::string, std::string> settings;
    } cases[] = {
        {"broker certificate from another CA", untrusted.Uri(), {}},
        {"client certificate the broker does not trust",
         broker->Uri(),
         {{"mqtt_cert_file", pki + "/other-device.pem"},
          {"mqtt_key_file", pki + "/other-device.key"}}},
    };
    for (const auto& c : cases) {
        // Each case starts again from the fixture's settings and lays its own on top, so the
        // foreign client certificate of one case cannot leak into another. Settings and broker
        // configuration are in place before Start, which connects with them.
        auto settings = Overrides();
        for (const auto& [k, v] : c.settings) settings[k] = v;
        box->WriteSettings(settings);
        box->Install();
        RegisterConfig(c.uri);
        srvmanmqtt::MqttService s;
        EXPECT_ANY_THROW(s.Start()) << c.what;
        EXPECT_FALSE(s.IsRunning()) << c.what;
    }
}

// Puts an object of another type under the configuration's path, so Start finds something there
// but not what it needs. The try block is used instead of a plain throw check because the text of
// the exception matters too.
TEST_F(SessionTest, StartNeedsABrokerConfiguration) {
    zkmdevice::GetDevice().RegisterDeviceObject(
        std::make_shared<FakeObject>("/broker/config", json::object()));
    srvmanmqtt::MqttService s;
    try {
        s.Start();
        ADD_FAILURE() << "Start did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("not a broker configuration"));
    }
    EXPECT_FALSE(s.IsRunning());
}

// One request with two objects is answered in two parts under the same message id: the written
// path on the done topic, the refused one on the fail topic. The refusal of the first object must
// not stop the second from being written.
TEST_F(SessionTest, PutOfTheReadOnlyDeviceInformationFailsAlone) {
    zkmdevice::GetDevice().RegisterDeviceObject(std::make_shared<zkmdevinfo::DeviceInfo>());
    StartService();
    size_t from = Send("/device/put",
                       cloudconsole::DeviceMessage("ro", {{"/device/info", R"({"Customer":"x"})"},
                                                          {kFake1, R"({"Name":"written"})"}}));
    auto done = Reply("/device/put/done", "ro", 5s, from);
    ASSERT_TRUE(done);
    EXPECT_EQ(Body(*done).at("Path"), json::array({kFake1}));
    auto fail = Reply("/device/put/done/fail", "ro", 5s, from);
    ASSERT_TRUE(fail);
    EXPECT_EQ(Body(*fail).at("Info").at("Message"), "DeviceInfo is read-only object");
    EXPECT_EQ(Body(*fail).at("Info").at("Data"), json::array({"/device/info"}));
    auto states = States();
    EXPECT_EQ(states["/device/info"], zkmdevice::kWriteFailed);
    EXPECT_EQ(states[kFake1], zkmdevice::kSynced);
}

TEST_F(SessionTest, PutOfTheWifiNameReachesTheFlashStore) {
    box->SetFlash("WLAN1_SSID", "Home");
    box->SetFlash("WLAN1_WPA_PSK", "old secret");
    box->SetFlash("WIFI_STA_CONTROL", "1");
    webform_testing::WebFormServer web(*box, Overrides());
    zkmdevice::GetDevice().RegisterDeviceObject(std::make_shared<zkmwifi2g::Wifi2GInfo>());
    StartService();

    size_t from =
        Send("/device/put",
             cloudconsole::DeviceMessage(
                 "wifi", {{"/device/wlan2g", R"({"SSID":"Cafe","Password":"new secret 42"})"}}));
    auto done = Reply("/device/put/done", "wifi", 10s, from);
    ASSERT_TRUE(done);
    EXPECT_EQ(Body(*done).at("Path"), json::array({"/device/wlan2g"}));
    EXPECT_EQ(States()["/device/wlan2g"], zkmdevice::kSynced);
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kSynced, {"/device/wlan2g"}));
    // Reads the flash store directly, so the check does not depend on the object's own view of
    // what it wrote. The get request further down then checks that the session reports the new
    // name as well.
    EXPECT_EQ(zkcsystem::CmdFlashGet("WLAN1_SSID"), "Cafe");
    EXPECT_EQ(zkcsystem::CmdFlashGet("WLAN1_WPA_PSK"), "new secret 42");

    from = Send("/device/get", cloudconsole::PathMessage("read", {"/device/wlan2g"}));
    auto put = Reply("/cloud/put", "read", 5s, from);
    ASSERT_TRUE(put);
    EXPECT_EQ(Body(*put).at("Objects")[0].at("Data").at("SSID"), "Cafe");
}

// Connections made and lost so far, from the status channel's board.
json brokerStatus() {
    return json::parse(zkcstatus::Render()).at("broker");
}

// The broker drops a client silent for 1.5 keep-alives: a put whose web
// form answers after 55 s (keep-alive 30 s) or after two keep-alives.
struct SlowCase {
    // The answer must take longer than 1.5 keep-alives for the case to mean anything: 1.5 x 30 =
    // 45 s against 55 s, and 1.5 x 5 = 7.5 s against 11 s. Change both values together.
    const char* keepAlive;
    std::chrono::seconds answerAfter;
};

class SlowHandlerTest : public SessionTest, public ::testing::WithParamInterface<SlowCase> {
  protected:
    std::map<std::string, std::string> Overrides() override {
        auto o = SessionTest::Overrides();
        o["mqtt_keepalive_s"] = GetParam().keepAlive;
        // Has to stay above the longest delay of the cases, 55 s. Otherwise the web request would
        // time out first and the put would fail for a reason that has nothing to do with the
        // broker.
        o["web_timeout_s"] = "120";
        return o;
    }
};

INSTANTIATE_TEST_SUITE_P(KeepAlives, SlowHandlerTest,
                         ::testing::Values(SlowCase{"30", 55s}, SlowCase{"5", 11s}));

TEST_P(SlowHandlerTest, AWebServerSlowerThanTheBrokersPatienceLosesNeitherLinkNorReply) {
    const SlowCase& k = GetParam();
    {
        box->WriteSettings(Overrides());
        box->Install();
        box->SetFlash("WLAN1_SSID", "Home");
        box->SetFlash("WLAN1_WPA_PSK", "old secret");
        box->SetFlash("WIFI_STA_CONTROL", "1");
        // A fresh web server: the last one's port and log go with it.
        std::remove((box->dir + "/webform.port").c_str());
        std::remove((box->dir + "/webform.log").c_str());
        webform_testing::WebFormServer web(*box, Overrides());
        zkmdevice::GetDevice().RegisterDeviceObject(std::make_shared<zkmwifi2g::Wifi2GInfo>());
        // Clears the counts left by earlier tests in this process. The check for exactly one
        // connection at the end depends on it.
        zkcstatus::Reset();
        ::testing::internal::CaptureStdout();
        StartService();
        const size_t from = cloud->Count();
        web.SetMode("delay " + std::to_string(k.answerAfter.count()));
        Send("/device/put",
             cloudconsole::DeviceMessage("slow", {{"/device/wlan2g", R"({"SSID":"Patient"})"}}));
        // Meanwhile the same thread's later requests wait their turn.
        Send("/device/sync", cloudconsole::PathMessage("after", {kFake1}));
        // Only the form post is slow, not the page its answer leads to.
        const bool posted = quorvan_testing::WaitFor([&] { return web.Posts().size() == 1; }, 10s);
        // The delay is lifted only once the post has reached the server. Lifted earlier, the post
        // could be answered at once and the handler would never be slow.
        web.SetMode("");
        // decltype takes the result type of Reply without calling it. Both stay empty if the form
        // was never posted, which skips waits of up to 55 + 30 = 85 s that could not succeed.
        decltype(Reply("", "", 0s, from)) done, later;
        if (posted) {
            done = Reply("/device/put/done", "slow", k.answerAfter + 30s, from);
            later = Reply("/cloud/sync", "after", 10s, from);
        }
        // The session is ended by its destructor and not by Stop, because Stop would publish an
        // "offline", which the loop below treats as a sign that the link was lost.
        service.reset();
        // The agent's output is the test's to read until here: a failed check
        // before this would hide the test's own report with it.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(posted) << k.keepAlive << ": the form was never posted\n" << out;
        ASSERT_TRUE(done) << k.keepAlive << "\n" << out;
        EXPECT_EQ(Body(*done).at("Path"), json::array({"/device/wlan2g"}));
        EXPECT_TRUE(later) << k.keepAlive;
        EXPECT_LT(done->at, later->at) << "the sync overtook the put";
        // The broker never gave up on the agent: no will, no loss, one connection.
        const std::string status = cloud->Topic("/status/connection");
        for (const auto& r : cloud->Messages()) {
            if (r.topic == status && Body(r).at("Status") == "offline") {
                ADD_FAILURE() << k.keepAlive << ": \"offline\" went out";
                break;
            }
        }
        EXPECT_THAT(out, ::testing::Not(HasSubstr("onConnectionLost"))) << k.keepAlive;
        EXPECT_EQ(brokerStatus().at("connections"), 1) << k.keepAlive;
    }
}

// Owners of the connection tasks alive at this moment in the whole process. The flapping test uses
// only their number, as the number of announcement loops still running.
std::vector<std::string> connectTasks() {
    std::vector<std::string> out;
    for (const auto& t : zkctask::List()) {
        if (t.Name == "mqtt-connect") out.push_back(t.Owner);
    }
    return out;
}

// The long pauses make a leftover loop visible. One that ended only at its next wake would stay
// for at least 60 s, far beyond the 5 s in which the test expects a single task; with short pauses
// it could vanish before anyone looked.
class FlappingTest : public SessionTest {
  protected:
    std::map<std::string, std::string> Overrides() override {
        auto o = SessionTest::Overrides();
        o["online_pause_min_s"] = "60";
        o["online_pause_max_s"] = "179";
        return o;
    }
};

TEST_F(FlappingTest, AFlappingLinkLeavesOneAnnouncementThread) {
    // Announcements 60 to 179 s apart, as by default: a connection's thread
    // must not sleep on after its connection has ended.
    quorvan_testing::TcpProxy relay(broker->Port());
    RegisterConfig("ssl://127.0.0.1:" + std::to_string(relay.Port()));
    StartService();
    const std::string status = cloud->Topic("/status/connection");
    // Five drops after the first connection make six connections in all, so loops that outlived
    // theirs could add up to six tasks where one is expected.
    for (int i = 0; i < 5; ++i) {
        const size_t from = cloud->Count();
        relay.DropConnections();
        ASSERT_TRUE(cloud->WaitFor(
            [&](const Received& r) {
                return r.topic == status && Body(r).at("Status") == "online";
            },
            15s, from))
            << "no announcement after drop " << i + 1;
    }
    EXPECT_TRUE(quorvan_testing::WaitFor([&] { return connectTasks().size() == 1; }, 5s))
        << connectTasks().size() << " announcement threads";
}

// Keeps the console's message lines and drops the rest. Parsing runs without exceptions, so a line
// that is not JSON gives a discarded value, which is not an object and is skipped.
std::vector<json> lines(const std::string& out) {
    std::vector<json> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("topic")) all.push_back(j);
    }
    return all;
}

// Expects the result of lines(), whose entries all hold a "topic"; an entry without one would make
// at() throw.
bool hasLine(const std::vector<json>& all, const std::string& topic) {
    for (const auto& j : all) {
        if (j.at("topic") == topic) return true;
    }
    return false;
}

TEST_F(SessionTest, TheConsoleDrivesTheSession) {
    StartService();
    const std::string root = "/virtual/" + kLogin;
    std::string out;
    ASSERT_EQ(Console({"confirm-online"}, &out), 0) << out;
    auto all = lines(out);
    ASSERT_TRUE(hasLine(all, root + "/cloud/sync/all")) << out;

    ASSERT_EQ(Console({"--id", "c-get", "get", kFake1, "/nope"}, &out), 0) << out;
    all = lines(out);
    // The existing path and the missing one are answered by separate messages with the same id.
    // The flags are collected over all lines, so the replies may come in either order and among
    // other messages.
    bool sawPut = false, sawFail = false;
    for (const auto& j : all) {
        if (j.at("body").value("MessageId", "") != "c-get") continue;
        sawPut |= j.at("topic") == root + "/cloud/put" &&
                  j.at("body").at("Objects")[0].at("Data").at("Name") == "one";
        sawFail |= j.at("topic") == root + "/device/get/fail";
    }
    EXPECT_TRUE(sawPut) << out;
    EXPECT_TRUE(sawFail) << out;

    ASSERT_EQ(Console({"--count", "1", "put", kFake1, R"({"Name":"console"})"}, &out), 0) << out;
    EXPECT_TRUE(hasLine(lines(out), root + "/device/put/done")) << out;
    Probe();  // the console's replies went to another process
    // The put carried only "Name", and "Level" is still there: a put changes the fields it names
    // and leaves the others alone.
    EXPECT_EQ(fake1->Serialize(), R"({"Level":1,"Name":"console"})");

    // Usage mistakes never reach the broker.
    EXPECT_EQ(Console({"put", kFake1, "{not json"}, &out), 2);
    EXPECT_EQ(Console({"frobnicate"}, &out), 2);
}

class HyphenLoginTest : public SessionTest {
  protected:
    std::string Login() override { return "00-11-AA"; }
};

// The proof is an absence, so the test waits a fixed 1.5 s and then looks at what has arrived. A
// delivered get would have been answered under its id, and a delivered confirmation would have
// caused a full sync on "/cloud/sync/all".
TEST_F(HyphenLoginTest, MessagesOfALoginOutsideThePatternGetNoReply) {
    StartService();  // announcing still works: only delivery is refused
    size_t from = Send("/device/get", cloudconsole::PathMessage("h1", {kFake1}));
    Send("/status/connection/done", cloudconsole::StatusMessage("h2", "online"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(WithId("h1", from).empty());
    EXPECT_FALSE(Reply("/cloud/sync/all", "", 0s, from));

    std::string out;
    // The console reports the missing reply with status 3, distinct from the 2 it returns for
    // usage mistakes.
    EXPECT_EQ(Console({"--wait", "1", "--id", "h3", "sync"}, &out), 3) << out;
    EXPECT_TRUE(WithId("h3").empty());
}

}  // namespace
}  // namespace session_test
