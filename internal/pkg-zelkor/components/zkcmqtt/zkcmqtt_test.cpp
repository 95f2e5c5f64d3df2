/*
 * Drives the MQTT adapter against live peers on loopback and judges it by what it can be seen to
 * do: its callbacks and exceptions, its log on stderr, the packets it sends and the sockets, tasks
 * and CPU time of the process. A fixture installs settings and the test PKI, starts a broker and
 * connects a second client as the cloud; derived fixtures change just the settings. Where a
 * well-behaved broker would not do, tests put a relay, a server that hangs up or a scripted broker
 * in its place. Callbacks run on the adapter's threads while the test thread polls with WaitFor,
 * so what they share is atomic or guarded by a mutex, and results are recorded before the counter
 * a test waits on. Pure functions, such as the reconnection waits and the URI parser, are checked
 * by tables without a broker.
 */
#include "components/zkcmqtt/zkcmqtt.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloudclient.hpp"
#include "components/zkctask/zkctask.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace zkcmqtt {
namespace {

using namespace std::chrono_literals;
using quorvan_testing::Broker;
using quorvan_testing::WaitFor;

// The device user's login at the broker, the device segment of the topics and the device name
// handlers are given. The cloud client gets the same value, so both sides meet on the same topics.
const char* kLogin = "0011AABBCCDD";

// The rows fix the rule: a non-empty segment after "/virtual/" that is closed by another slash and
// holds only accepted characters. A segment that fails does not end the search: in
// "/virtual/a-b/virtual/XY_z/get" the hyphen rules out "a-b" and the later "XY_z" is taken, while
// in "/virtual/AB/virtual/CD/get" the first one, "AB", already fits and wins.
TEST(DevicePart, FollowsTheDeliveryRule) {
    struct Case {
        std::string topic;
        bool delivered;
        std::string device;
    } cases[] = {
        {"/virtual/0011AABBCCDD/device/get", true, "0011AABBCCDD"},
        {"/virtual/00-11/device/get", false, ""},
        {"/virtual/00.11/device/get", false, ""},
        {"/virtual/a-b/virtual/XY_z/get", true, "XY_z"},
        {"/virtual/AB/virtual/CD/get", true, "AB"},
        {"/virtual/a[b]^_`\\/x", true, "a[b]^_`\\"},  // the six between Z and a
        {"/virtual/ab{c/x", false, ""},
        {"/virtual//x", false, ""},
        {"/virtual/ABC", false, ""},
        {"virtual/ABC/x", false, ""},
        {"/x/virtual/ABC/y", true, "ABC"},
    };
    for (const auto& c : cases) {
        // A value no row expects, so a match that reports success without writing the device is
        // caught. For refused topics the output is not looked at.
        std::string device = "untouched";
        EXPECT_EQ(MatchDevicePart(c.topic, &device), c.delivered) << c.topic;
        if (c.delivered) {
            EXPECT_EQ(device, c.device) << c.topic;
        }
    }
}

// A sandbox with the test PKI, a broker with a gateway user and the cloud.
class Adapter : public ::testing::Test {
  protected:
    // The order carries dependencies: the broker takes the PKI directory, and the cloud client
    // takes the broker's URI and can connect only once the broker runs. Because the client
    // connects here, it is in place before a test's adapter publishes anything.
    void SetUp() override {
        box = std::make_unique<quorvan_testing::Sandbox>(overrides());
        pki = quorvan_testing::LinkSharedPki(*box);
        box->Install();
        broker = std::make_unique<Broker>(
            box->dir + "/broker", pki,
            std::vector<quorvan_testing::BrokerUser>{{kLogin, "device-pw"}, {"cloud", "cloud-pw"}});
        broker->Start();
        c = std::make_unique<cloudconsole::CloudClient>(
            cloudconsole::Options{broker->Uri(), pki + "/ca.pem", pki + "/cloud.pem",
                                  pki + "/cloud.key", "cloud", "cloud-pw", kLogin});
        c->Connect();
    }
    // Runs after the test body, so adapters local to a test are already gone. The cloud client
    // leaves before the broker it is connected to, and the installed settings are replaced so that
    // they do not carry over into the next test.
    void TearDown() override {
        c.reset();
        broker.reset();
        zkcsettings::Install({});
    }
    // Called from SetUp and not from the constructor, so a derived fixture's version is the one
    // that runs. The one-second maximum keeps reconnections quick enough for the tests that wait
    // for them.
    virtual std::map<std::string, std::string> overrides() {
        return {{"mqtt_max_reconnect_s", "1"}, {"mqtt_connect_timeout_s", "10"}};
    }

    std::unique_ptr<quorvan_testing::Sandbox> box;
    std::string pki;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<cloudconsole::CloudClient> c;  // the cloud, connected first
};

// Messages and the threads that delivered them, filled on an adapter thread while the test polls
// size(). Both vectors grow under the same lock, so messages[i] arrived on threads[i].
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::thread::id> threads;
    size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return messages.size();
    }
    // Every callable made here writes to the same two vectors. Handing one to each of several
    // subscriptions therefore records a single order across all of them.
    MsgHandler handler() {
        return [this](const std::string& device, const std::string& payload) {
            std::lock_guard<std::mutex> g(mu);
            messages.emplace_back(device, payload);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

TEST_F(Adapter, HandsMessagesOverInOrderOnOneThreadByTheDeliveryRule) {
    MqttMosquittoHandler h;
    MqttCallback none;
    // The adapter signs in as the cloud user here, to receive what the cloud client sends to the
    // device topics. The second address lies under the reserved .invalid domain, which never
    // resolves, so the connection has to come from the first.
    h.setInitialParameters(broker->Uri(), "ssl://backup.invalid:1", "cloud", "cloud-pw", none,
                           nullptr);
    EXPECT_FALSE(h.IsConnectionOpen());
    h.Connect();
    EXPECT_TRUE(h.IsConnectionOpen());

    Seen seen;
    const std::string good = "/virtual/0011AABBCCDD/device/get";
    const std::string hyphen = "/virtual/00-11/device/get";
    const std::string twice = "/virtual/a-b/virtual/XY/get";
    h.Subscribe(good, seen.handler());
    h.Subscribe(hyphen, seen.handler());
    h.Subscribe(twice, seen.handler());

    // The dropped ones go first: delivery is ordered, so by the time the last
    // one arrives they would have been handed over.
    c->SendTo(hyphen, "dropped");
    c->SendTo(twice, "second");
    for (int i = 0; i < 30; ++i) c->SendTo(good, std::to_string(i));
    // 31 is the one message on the double topic plus the 30 numbered ones; the one on the hyphen
    // topic is not expected. Had it been delivered, it would have come first and failed the check
    // of messages[0] below.
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 31; }, 10s)) << seen.size();

    // Held to the end of the test because the vectors are read directly. A call of seen.size()
    // from here on would lock the same mutex again and hang.
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.messages[0], (std::pair<std::string, std::string>{"XY", "second"}));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(seen.messages[i + 1],
                  (std::pair<std::string, std::string>{kLogin, std::to_string(i)}));
    }
    for (const auto& t : seen.threads) EXPECT_EQ(t, seen.threads[0]);
    // Handlers run on a thread of the adapter's own, so a handler must not count on being in the
    // thread that called Subscribe.
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

TEST_F(Adapter, PublishesAtQosZeroNotRetainedAndDisconnectSendsTheWillOnce) {
    const std::string status = c->Topic("/status/connection");
    MqttLastWill will{status, "{\"Status\":\"offline\"}"};
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", MqttCallback{}, &will);
    h.Connect();

    const auto start = std::chrono::steady_clock::now();
    // The time limit around this call shows that Publish hands the message over and returns,
    // without waiting for the broker.
    h.Publish(c->Topic("/cloud/put"), "report");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    auto report = c->WaitFor([&](const auto& r) { return r.body == "report"; }, 5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->qos, 0);
    EXPECT_FALSE(report->retained);

    // An MQTT client that closes in order makes the broker discard its will. The offline message
    // expected next must therefore have been published by the adapter itself before it left.
    h.Disconnect();
    EXPECT_FALSE(h.IsConnectionOpen());
    auto offline = c->WaitFor([&](const auto& r) { return r.topic == status; }, 5s);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->body, will.Payload);
    EXPECT_EQ(offline->qos, 0);
    EXPECT_FALSE(offline->retained);
    // An orderly close: the broker must not send the will a second time.
    std::this_thread::sleep_for(500ms);
    // One is the adapter's own message. A second would mean that the broker saw the connection
    // break off and sent the stored will as well.
    size_t wills = 0;
    for (const auto& r : c->Messages()) wills += r.topic == status ? 1 : 0;
    EXPECT_EQ(wills, 1u);
}

// What the owner of an adapter hears: connections, losses and their causes.
struct Heard {
    // Atomic so that WaitFor predicates can read them without the mutex, which guards the two
    // vectors below.
    std::atomic<int> connects{0}, losses{0};
    std::mutex mu;
    std::vector<std::string> causes;
    std::vector<std::chrono::steady_clock::time_point> lostAt;
    // The callbacks keep a pointer to this object, so it has to outlive the adapter they are given
    // to, or the adapter has to be closed first. That is why most tests declare it before the
    // adapter.
    MqttCallback callbacks() {
        MqttCallback cb;
        cb.OnConnect = [this] { connects++; };
        cb.OnConnectionLost = [this](const std::string& cause) {
            std::lock_guard<std::mutex> g(mu);
            causes.push_back(cause);
            lostAt.push_back(std::chrono::steady_clock::now());
            // Last on purpose: a test that has seen losses reach 1 may then read causes[0] and
            // lostAt[0] without waiting again.
            losses++;
        };
        return cb;
    }
    // An index not yet recorded gives an empty text instead of reading past the end, so failure
    // messages can ask for the cause even when no loss has come.
    std::string cause(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return i < causes.size() ? causes[i] : "";
    }
};

// TCP_NODELAY of each of the process's sockets whose peer is 127.0.0.1:port
// (a socket held by several descriptors counts once).
std::vector<int> noDelayTowards(int port) {
    // Keyed by inode, which duplicated descriptors of one socket share, so such copies fall onto
    // one entry.
    std::map<ino_t, int> seen;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return {};
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // "." and ".." turn into 0 in atoi and drop out with the standard streams. getpeername
        // fails for descriptors that are no connected socket. Matching the peer's port picks the
        // client's end: a socket accepted on that port has the client's own port as its peer.
        if (fd <= 2 || fd == ::dirfd(dir) ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        int on = -1;
        len = sizeof on;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) {
            seen[st.st_ino] = on;
        }
    }
    ::closedir(dir);
    // One number per socket, so a result of {1} says two things at once: exactly one connection
    // leads to the port, and its option is on.
    std::vector<int> out;
    for (const auto& [inode, on] : seen) out.push_back(on);
    return out;
}

TEST_F(Adapter, EveryConnectionOfTheAgentAndTheConsoleSendsSmallWritesAtOnce) {
    // Each through its own relay, so that its socket is the only one with
    // that peer; cutting the relay makes it reconnect.
    quorvan_testing::TcpProxy agentRelay(broker->Port()), consoleRelay(broker->Port());
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters("ssl://127.0.0.1:" + std::to_string(agentRelay.Port()), "", kLogin,
                           "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    cloudconsole::CloudClient console({"ssl://127.0.0.1:" + std::to_string(consoleRelay.Port()),
                                       pki + "/ca.pem", pki + "/cloud.pem", pki + "/cloud.key",
                                       "cloud", "cloud-pw", kLogin});
    console.Connect();

    // The first round looks at the original connections, the second at those made after the relays
    // were cut. An option set only on the first socket would pass round one and fail round two.
    for (int round = 0; round < 2; ++round) {
        const std::vector<int> one = {1};
        // Polled because an old socket may still be open for a moment beside the new one, which
        // would give two entries instead of one.
        EXPECT_TRUE(WaitFor([&] { return noDelayTowards(agentRelay.Port()) == one; }, 5s))
            << "agent, connection " << round + 1;
        EXPECT_TRUE(WaitFor([&] { return noDelayTowards(consoleRelay.Port()) == one; }, 5s))
            << "console, connection " << round + 1;
        if (round == 1) break;
        agentRelay.DropConnections();
        consoleRelay.DropConnections();
        ASSERT_TRUE(WaitFor([&] { return heard.connects == 2; }, 15s)) << heard.cause(0);
        ASSERT_TRUE(WaitFor([&] { return console.Connected(); }, 15s));
    }
    // The relay closed the connection: the client read the end of the stream.
    EXPECT_EQ(heard.cause(0), "end of stream: the broker closed the connection");
    console.Disconnect();
}

class PingAdapter : public Adapter {
  protected:
    // Starts from the base settings and adds to them, so the one-second reconnection maximum stays
    // in force with the short keep-alive.
    std::map<std::string, std::string> overrides() override {
        auto o = Adapter::overrides();
        o["mqtt_keepalive_s"] = "5";  // the client library's least
        o["mqtt_ping_timeout_s"] = "1.5";
        return o;
    }
};

TEST_F(PingAdapter, ABrokerThatStopsAnsweringIsNoticedWithinKeepAlivePlusThePingTimeout) {
    if (quorvan_testing::Emulated()) {
        // qemu-user answers TCP_INFO with a bare int: the watch cannot see
        // when the socket last received, so only the library's own, later
        // keep-alive check would end the link.
        GTEST_SKIP() << "the emulator does not pass TCP_INFO through";
    }
    quorvan_testing::TcpProxy relay(broker->Port());
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters("ssl://127.0.0.1:" + std::to_string(relay.Port()), "", kLogin,
                           "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    // An idle link whose pings are answered stays up, well past 5 + 1.5 s.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(heard.losses.load(), 0) << heard.cause(0);
    EXPECT_TRUE(h.IsConnectionOpen());

    relay.GoSilent();
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return heard.losses == 1; }, 15s));
    std::chrono::duration<double> took;
    {
        // The time of the loss was stamped inside the callback, so the polling interval of WaitFor
        // does not count. At worst the last byte came just before the silence: 5 s to the next
        // ping and 1.5 s for its answer make 6.5 s, and the limit is 7 s.
        std::lock_guard<std::mutex> g(heard.mu);
        took = heard.lostAt[0] - silent;
    }
    // Keep-alive plus ping time-out, and the kernel's and the scheduler's slack.
    EXPECT_LT(took.count(), 5 + 1.5 + 0.5);
    EXPECT_EQ(heard.cause(0), "no answer to a ping within 1.5 s (keep-alive 5 s)");
    // The client reconnects by itself through the relay's new connection.
    EXPECT_TRUE(WaitFor([&] { return heard.connects == 2; }, 15s));
}

// The names of the adapters' live tasks.
std::vector<std::string> adapterTasks() {
    // The task list covers the process, so this finds the tasks of every adapter alive at the
    // moment. A test that compares the names exactly can have only one adapter.
    std::vector<std::string> out;
    for (const auto& t : zkctask::List()) {
        if (t.Owner == "mqtt") out.push_back(t.Name);
    }
    return out;
}

TEST_F(Adapter, ItsThreadsAreListedAndCloseEndsThemAlsoFromItsOwnCallback) {
    using ::testing::UnorderedElementsAre;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> connects{0}, lossesAfterClose{0};
    std::atomic<bool> closed{false};
    MqttMosquittoHandler h;
    MqttCallback cb;
    // Holds the connection's task inside the callback until the test has listed the tasks. Without
    // the wait that task could be finished before the list is taken and "mqtt-connect" would be
    // absent from it.
    cb.OnConnect = [&] {
        connects++;
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
        // The owner closes the adapter from the adapter's own task: the other
        // tasks are waited for, this one is not.
        h.Close();
        // Set only after Close has returned, so a true value also proves that closing from within
        // the adapter's own callback does not wait for itself.
        closed = true;
    };
    // Losses before the close are ignored; what matters is that none is reported once the owner
    // has closed the adapter.
    cb.OnConnectionLost = [&](const std::string&) {
        if (closed) lossesAfterClose++;
    };
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", cb, nullptr);
    h.Connect();
    ASSERT_TRUE(WaitFor([&] { return connects == 1; }, 5s));
    EXPECT_THAT(adapterTasks(), UnorderedElementsAre("mqtt-loop", "mqtt-deliver", "mqtt-connect"));
    {
        // Changed under the mutex so that the waiting callback cannot check the flag, miss the
        // notification and then sleep for good.
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return closed.load(); }, 10s));
    // Polled, not checked once: the closing task is still inside its callback when it sets closed
    // and ends only after returning from it.
    EXPECT_TRUE(WaitFor([&] { return adapterTasks().empty(); }, 5s));
    EXPECT_FALSE(h.IsConnectionOpen());
    // Closed: a loss of the broker reaches the owner no more.
    broker->Stop();
    // Time for a wrong callback to show up. Both counters are read after it, so a late loss or a
    // reconnection after Close would fail the test.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lossesAfterClose.load(), 0);
    EXPECT_EQ(connects.load(), 1);
}

TEST_F(Adapter, ANewConnectionWhoseTaskCannotStartIsTreatedAsLost) {
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    // Lets one task start fail. The expected cause shows that the new connection's task is the one
    // it hits, and with the count used up the reconnection can start its own.
    FailTaskStartsForTest(1);
    h.Connect();
    ASSERT_TRUE(WaitFor([&] { return heard.losses == 1; }, 10s));
    EXPECT_EQ(heard.cause(0),
              "the task of the new connection could not be started: cannot start a thread: "
              "Resource temporarily unavailable");
    // Reconnected, and this time the owner hears of the connection.
    EXPECT_TRUE(WaitFor([&] { return heard.connects == 1 && h.IsConnectionOpen(); }, 15s));
    // Still one loss, and the wait above asked for one connect and not two: the connection whose
    // task failed was reported as lost without ever having been reported as made.
    EXPECT_EQ(heard.losses.load(), 1);
}

TEST_F(Adapter, ReconnectsByItselfAndReportsEveryConnectionAndLoss) {
    Heard heard;
    std::atomic<int>& connects = heard.connects;
    std::atomic<int>& losses = heard.losses;
    MqttCallback cb = heard.callbacks();
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", cb, nullptr);
    h.Connect();
    ASSERT_TRUE(WaitFor([&] { return connects == 1; }, 5s));

    broker->Stop();
    ASSERT_TRUE(WaitFor([&] { return losses == 1; }, 10s));
    // Checked after the loss was reported, so an owner that reacts inside or after the callback
    // finds the connection closed.
    EXPECT_FALSE(h.IsConnectionOpen());
    // The library hands over no cause; the socket tells it.
    EXPECT_THAT(heard.cause(0),
                ::testing::MatchesRegex("end of stream: the broker closed the connection|"
                                        "socket error: Connection reset by peer"));
    // Publishing into a lost connection neither blocks nor throws.
    const auto start = std::chrono::steady_clock::now();
    h.Publish("/virtual/0011AABBCCDD/cloud/put", "lost");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // The adapter keeps the URI it was given, so it can come back only because the broker returns
    // on the same port.
    broker->Start();
    ASSERT_TRUE(WaitFor([&] { return connects == 2; }, 15s));
    EXPECT_TRUE(h.IsConnectionOpen());
    EXPECT_EQ(losses.load(), 1);
}

// CPU time of all threads of this process together, child processes not included. A thread that
// spins adds about one second per second of waiting, which is what the callers compare with
// elapsed time.
double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(Adapter, ALinkHeldByAChildProcessNeitherSpinsNorStallsTheReconnection) {
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    ASSERT_TRUE(WaitFor([&] { return heard.connects == 1; }, 5s));
    // A child forked now holds every descriptor of the process, the link's
    // too, for as long as it lives.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has only the thread that forked, and a lock held by any other thread at that
    // moment stays locked in it for ever. It therefore does nothing but alarm and pause, which
    // need no such lock.
    if (child == 0) {
        ::alarm(60);  // a test that dies leaves no child for long
        for (;;) ::pause();
    }
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    broker->Stop();
    broker->Start();
    // The outcome is kept and asserted only after the child has been killed and waited for. An
    // ASSERT here would leave the test at once, with the child still running and holding the
    // descriptors.
    const bool back = WaitFor([&] { return heard.connects == 2; }, 10s);
    const double spent = processCpuSeconds() - cpu;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(back) << "no reconnection; the loss said: " << heard.cause(0);
    // Besides the connection, the CPU share is checked next: a reconnection that takes 4 s may use
    // up to 2 s of CPU, while one spinning thread would come near 4 s.
    EXPECT_TRUE(h.IsConnectionOpen());
    // A loop woken for ever by the dead socket burns the whole wait.
    EXPECT_LT(spent, 0.5 * took.count());
}

TEST_F(Adapter, PublishBeforeConnectIsDropped) {
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
    // Passes by returning: an exception that escaped here would fail the test. The connection
    // stays closed, so publishing does not connect on its own.
    h.Publish("/virtual/0011AABBCCDD/cloud/put", "nowhere");
    EXPECT_FALSE(h.IsConnectionOpen());
}

// Accepts TCP connections on loopback, counts them and closes them at once.
class Refuser {
  public:
    // No port is given to bind, so the kernel picks a free one and getsockname reads it back. The
    // thread starts only when the socket listens, so the port is usable as soon as the object
    // exists.
    Refuser() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) break;
                if (!stop) accepted++;
                // The end of the stream first, and the close only once the
                // client has gone: a close with the client's hello unread
                // would reset the connection instead, when this thread comes
                // to the accept late (a loaded or emulated machine).
                ::shutdown(c, SHUT_WR);
                pollfd p{c, POLLIN, 0};
                char sink[512];
                // Reads and discards until the client closes, sends nothing for 2 s, or the server
                // is stopped.
                while (!stop && ::poll(&p, 1, 2000) > 0 && ::read(c, sink, sizeof sink) > 0) {
                }
                ::close(c);
            }
        });
    }
    // The flag goes up first, so that the thread, once the shutdown wakes it from accept, leaves
    // its loop. A poll in progress can hold the join back for up to 2 s.
    ~Refuser() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
    int fd = -1;
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A broker of a few lines, over TLS with the test PKI's server pair (or plain
// TCP), one connection at a time, on loopback. It keeps every CONNECT it is
// sent, answers as told (refusing MQTT 3.1.1, refusing every subscription,
// answering CONNECT late) and can send the client a QoS 1 message, noting
// when the acknowledgement comes.
class StubBroker {
  public:
    // The defaults describe a well-behaved TLS broker, and each test names just what should
    // differ. The designated initializers used for that must follow the order of the fields here.
    struct Behaviour {
        bool tls = true;
        bool refuseVersion4 = false;       // CONNACK 1 to MQTT 3.1.1
        bool refuseSubscriptions = false;  // SUBACK 0x80
        std::string refuseTopic = "";      // SUBACK 0x80 to this topic only
        std::chrono::milliseconds connackDelay{0};
        // Accepts nothing for this long after the start, with the listen
        // queue full: a client's TCP connection stays unfinished meanwhile.
        std::chrono::milliseconds stallConnections{0};
        bool silentTls = false;         // accepts and never answers
        bool dropAfterConnack = false;  // closes right after CONNACK 0
        int connacks = -1;              // CONNECTs answered; later ones never are (-1: all)
    };
    StubBroker(const std::string& pki, Behaviour b) : b(b) {
        // Without TLS the context stays null, and serve() goes by that when it chooses between a
        // handshake and plain packets.
        if (b.tls) {
            ctx = SSL_CTX_new(TLS_server_method());
            if (!ctx ||
                SSL_CTX_use_certificate_chain_file(ctx, (pki + "/server.pem").c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, (pki + "/server.key").c_str(), SSL_FILETYPE_PEM) !=
                    1) {
                throw std::runtime_error("stub broker: cannot load the server pair");
            }
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // On Linux a backlog of 0 still leaves room for one finished connection, which is why a
        // single filler is enough to make the queue full.
        const int backlog = b.stallConnections.count() > 0 ? 0 : 4;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("stub broker: cannot listen on loopback");
        }
        port = ntohs(a.sin_port);
        if (b.stallConnections.count() > 0) {
            // One connection nobody accepts fills the queue: the kernel
            // drops the next one's SYN and the client sends it again later.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Started last, since the thread uses the socket, the context and the behaviour at once. A
        // constructor that throws earlier leaves no running thread behind. Clients can connect
        // before the first accept, because the kernel queues them.
        thread = std::thread([this] { serve(); });
    }
    // The listener's shutdown wakes a thread in accept and the connection's shutdown wakes one in
    // a read. Only after the join are the listener closed and the context freed, because the
    // thread uses both to its end. A stall still in its sleep is waited out.
    ~StubBroker() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(mu);
            // Under the mutex the descriptor cannot be closed and reused meanwhile: serve() takes
            // conn back to -1 under the same mutex before it closes the socket.
            if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
        }
        thread.join();
        ::close(fd);
        if (filler >= 0) ::close(filler);
        if (ctx) SSL_CTX_free(ctx);
    }
    std::string Uri() const {
        return std::string(b.tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port);
    }
    // The CONNECT packets' bodies (after the fixed header), in order.
    std::vector<std::vector<unsigned char>> Connects() {
        // Returns a copy, so a test can index and parse the packets while the broker's thread
        // appends more.
        std::lock_guard<std::mutex> g(mu);
        return connects;
    }
    // Sends a QoS 1 PUBLISH to the connected client; false when none is.
    // Plain TCP only: a TLS session is not shared between threads.
    bool SendQos1(const std::string& topic, const std::string& payload) {
        if (b.tls) throw std::logic_error("stub broker: SendQos1 over TLS");
        // The body follows the PUBLISH layout: topic length in two bytes with the high one first,
        // the topic, a packet id and then the payload without a length of its own.
        std::vector<unsigned char> body;
        body.push_back(static_cast<unsigned char>(topic.size() >> 8));
        body.push_back(static_cast<unsigned char>(topic.size() & 0xff));
        body.insert(body.end(), topic.begin(), topic.end());
        body.push_back(0);
        body.push_back(7);  // packet id
        body.insert(body.end(), payload.begin(), payload.end());
        // The fixed header's first byte: packet type 3, PUBLISH, in the upper half and QoS 1 in
        // the lower.
        std::vector<unsigned char> packet = {0x32};
        // The length goes out in groups of seven bits, lowest first, with the top bit set while
        // more follow. A body of 200 bytes gives 200 % 128 = 72, sent as 0xC8, then 1, sent as
        // 0x01. The test sits at the end so that a length of 0 would still yield one byte.
        for (size_t n = body.size();;) {
            unsigned char digit = n % 128;
            n /= 128;
            packet.push_back(static_cast<unsigned char>(digit | (n ? 0x80 : 0)));
            if (!n) break;
        }
        packet.insert(packet.end(), body.begin(), body.end());
        // Covers both the check and the write: the connection cannot go away in between, and an
        // answer sent by the broker's thread cannot land in the middle of this packet.
        std::lock_guard<std::mutex> g(mu);
        if (conn < 0) return false;
        return put(packet.data(), packet.size());
    }
    // Ends the current connection (the client sees the end of the stream).
    void Drop() {
        // Only shuts the connection down. The broker's thread then reads the end of the stream and
        // closes the descriptor itself, so there is one place that closes it. With no client
        // connected this does nothing.
        std::lock_guard<std::mutex> g(mu);
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    }

    // The first counts CONNECTs answered with success and not TCP connections, so attempts that
    // are refused, unanswered or end in the handshake do not show in it. Connects() also has the
    // refused and unanswered ones.
    std::atomic<int> connections{0}, refusals{0}, pubacks{0}, pingreqs{0};

  private:
    void serve() {
        if (b.stallConnections.count() > 0) {
            // During this sleep nothing is accepted. The filler connected first and so is first in
            // the queue; taking it out makes room for the client's next SYN.
            std::this_thread::sleep_for(b.stallConnections);
            ::close(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));  // the filler's
        }
        while (!stop) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            // accept fails once the destructor has shut the listener down, and the thread ends
            // here.
            if (c < 0) return;
            SSL* ssl = nullptr;
            {
                std::lock_guard<std::mutex> g(mu);
                // Published under the mutex because SendQos1, Drop and the destructor reach the
                // current connection through it from other threads.
                conn = c;
            }
            // The destructor may have set the flag and looked for a connection just before this
            // one was published. It would then have shut nothing down, and the join would wait on
            // a read that never ends; the second look closes that gap.
            if (stop) ::shutdown(c, SHUT_RDWR);
            if (b.silentTls) {
                // Takes in the client's hello and whatever follows and answers nothing, until the
                // client gives up or the connection is shut down.
                char sink[512];
                while (::read(c, sink, sizeof sink) > 0) {
                }
            } else if (ctx) {
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, c);
                {
                    std::lock_guard<std::mutex> g(mu);
                    // From here on put() and readAll() go through the TLS session; while this is
                    // null they use the bare socket.
                    active = ssl;
                }
                // A failed handshake, such as a client that does not trust the certificate, ends
                // this connection only, and the loop takes the next one.
                if (SSL_accept(ssl) == 1) session();
            } else {
                session();
            }
            {
                // Cleared before the session is freed and the socket closed, so that no other
                // thread writes to a freed session or to a descriptor number that already belongs
                // to something else.
                std::lock_guard<std::mutex> g(mu);
                conn = -1;
                active = nullptr;
            }
            if (ssl) SSL_free(ssl);
            ::close(c);
        }
    }
    // Only with mu held.
    bool put(const unsigned char* p, size_t n) {
        // True only when the whole packet went out. On the plain path MSG_NOSIGNAL turns a write
        // to a client that has gone into an error instead of a SIGPIPE that would end the test
        // process.
        if (active) return SSL_write(active, p, static_cast<int>(n)) == static_cast<int>(n);
        return ::send(conn, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    bool send(const std::vector<unsigned char>& p) {
        std::lock_guard<std::mutex> g(mu);
        return put(p.data(), p.size());
    }
    // Loops because a read may return less than asked for; the end of the stream or an error gives
    // false. The mutex is not taken: only this thread changes conn and active, and holding it
    // during a blocking read would stop SendQos1 and the destructor.
    bool readAll(unsigned char* p, size_t n) {
        while (n > 0) {
            int r;
            if (active) {
                r = SSL_read(active, p, static_cast<int>(n));
            } else {
                r = static_cast<int>(::read(conn, p, n));
            }
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Reads one packet per round: type byte, length, body, then the answer. Returning means that
    // serve() closes the connection, so a case that should keep it open has to break instead.
    void session() {
        for (;;) {
            unsigned char type = 0;
            if (!readAll(&type, 1)) return;
            size_t length = 0;
            // The reverse of the length coding in SendQos1: 0xC8 0x01 gives 72 + (1 << 7) = 200.
            // Shifts of 0, 7, 14 and 21 allow the four bytes MQTT permits; a fifth ends the
            // session.
            for (int shift = 0;; shift += 7) {
                unsigned char byte = 0;
                if (shift > 21 || !readAll(&byte, 1)) return;
                length |= static_cast<size_t>(byte & 0x7f) << shift;
                if (!(byte & 0x80)) break;
            }
            std::vector<unsigned char> body(length);
            if (length && !readAll(body.data(), length)) return;
            // The upper half of the byte is the packet type. The flags in the lower half are not
            // looked at.
            switch (type >> 4) {
                case 1: {  // CONNECT: protocol name, then its level
                    {
                        // Recorded before any answer, so a client whose Connect has returned finds
                        // its packet here, and CONNECTs that are refused or never answered are
                        // kept too.
                        std::lock_guard<std::mutex> g(mu);
                        connects.push_back(body);
                    }
                    // The level follows the length-prefixed protocol name: "MQTT" has 4
                    // characters, so it is at body[6], and "MQIsdp" has 6, so it is at body[8]. A
                    // body too short for it counts as level 0.
                    const size_t nameLength = length >= 2 ? (body[0] << 8 | body[1]) : 0;
                    const int level = length > nameLength + 2 ? body[nameLength + 2] : 0;
                    std::this_thread::sleep_for(b.connackDelay);
                    // With connacks = 1 the first CONNECT finds connections at 0 and is answered;
                    // the next finds 1 and gets nothing, while its connection stays open and is
                    // still read.
                    if (b.connacks >= 0 && connections >= b.connacks) break;
                    if (b.refuseVersion4 && level == 4) {
                        send({0x20, 0x02, 0x00, 0x01});
                        return;
                    }
                    send({0x20, 0x02, 0x00, 0x00});
                    // Counted after the answer has been sent, so a client may be connected a
                    // moment before the counter says so; tests that need the number should wait
                    // for it.
                    connections++;
                    if (b.dropAfterConnack) return;
                    break;
                }
                case 4:  // PUBACK
                    pubacks++;
                    break;
                case 8: {  // SUBSCRIBE: packet id, then the filters
                    if (length < 2) return;
                    // Only the first filter is read and one code is returned, so this broker suits
                    // a client that sends one filter per SUBSCRIBE.
                    const size_t n = length >= 4 ? (body[2] << 8 | body[3]) : 0;
                    const std::string topic(
                        body.begin() + 4,
                        body.begin() + static_cast<long>(std::min(length, 4 + n)));
                    const bool refuse =
                        b.refuseSubscriptions || (!b.refuseTopic.empty() && topic == b.refuseTopic);
                    // The packet id is echoed so that the client can match the answer to its
                    // request. The last byte is the verdict: 0x80 refuses, 0x01 grants QoS 1.
                    send({0x90, 0x03, body[0], body[1],
                          static_cast<unsigned char>(refuse ? 0x80 : 0x01)});
                    if (refuse) refusals++;
                    break;
                }
                case 12:  // PINGREQ
                    pingreqs++;
                    send({0xd0, 0x00});
                    break;
                case 14:  // DISCONNECT
                    return;
                default:
                    break;
            }
        }
    }

    Behaviour b;
    SSL_CTX* ctx = nullptr;
    int fd = -1, filler = -1;
    int port = 0;
    // Guards conn, active and connects, and keeps packets written by two threads from mixing.
    // put() expects it to be held already, whereas send() takes it, so send() must not be called
    // with it held.
    std::mutex mu;
    int conn = -1;
    SSL* active = nullptr;
    std::vector<std::vector<unsigned char>> connects;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST_F(PingAdapter, ARefusedSubscriptionIsLoggedAndThrownAndTheLinkAndTheOtherTopicsStay) {
    const std::string put = "/virtual/" + std::string(kLogin) + "/device/put";
    const std::string get = "/virtual/" + std::string(kLogin) + "/device/get";
    // Plain TCP because SendQos1, needed below, throws on a TLS stub. Only the "put" topic is
    // refused, so the "get" topic can show that the rest goes on working.
    StubBroker stub(pki, {.tls = false, .refuseTopic = put});
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    testing::internal::CaptureStderr();
    h.Connect();
    std::string refused;
    try {
        h.Subscribe(put, [](auto&, auto&) {});
        ADD_FAILURE() << "no failure";
    } catch (const SubscriptionRefused& e) {
        refused = e.what();
    }
    Seen seen;
    EXPECT_NO_THROW(h.Subscribe(get, seen.handler()));
    // Three keep-alives: the link stays, nothing reconnects, the other topic is served.
    std::this_thread::sleep_for(16s);
    ASSERT_TRUE(stub.SendQos1(get, "still here"));
    const bool served = WaitFor([&] { return seen.size() == 1; }, 5s);
    EXPECT_TRUE(h.IsConnectionOpen());
    // Closed before the captured log is collected, while the results that need a live connection
    // have already been taken.
    h.Close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(served);
    EXPECT_EQ(heard.losses.load(), 0) << heard.cause(0);
    // A single CONNECT in the whole run: the refusal did not make the adapter drop the connection
    // and come back.
    EXPECT_EQ(stub.Connects().size(), 1u);
    // About 16 idle seconds at a keep-alive of 5 s leave room for three pings. Two are asked for,
    // which allows for a slow machine.
    EXPECT_GE(stub.pingreqs.load(), 2);
    EXPECT_EQ(refused, "the broker refused the subscription to " + put);
    EXPECT_THAT(err, ::testing::HasSubstr("mqtt: the broker refused the subscription to " + put));
}

// The fields of a CONNECT packet's body (MQTT 3.1 and 3.1.1).
struct ConnectFields {
    // The will, user and password stay empty when the packet's flags do not announce them, so an
    // empty text may mean either absent or sent empty.
    std::string protocol;
    int level = 0, flags = 0, keepAlive = 0;
    std::string clientId, willTopic, willPayload, user, password;
};

// Reads the body front to back with one cursor, at. The fields have no tags, so each can be found
// only after the ones before it have been read in their fixed order. A packet that ends too early
// throws instead of giving half-filled fields.
ConnectFields parseConnect(const std::vector<unsigned char>& b) {
    ConnectFields f;
    size_t at = 0;
    // One length-prefixed field. For 00 04 "MQTT" at position 0 it returns "MQTT" and moves the
    // cursor to 6. Both the two length bytes and the text are checked against the end before they
    // are read.
    auto text = [&] {
        if (at + 2 > b.size()) throw std::runtime_error("short CONNECT");
        const size_t n = b[at] << 8 | b[at + 1];
        if (at + 2 + n > b.size()) throw std::runtime_error("short CONNECT");
        std::string out(b.begin() + static_cast<long>(at) + 2,
                        b.begin() + static_cast<long>(at + 2 + n));
        at += 2 + n;
        return out;
    };
    f.protocol = text();
    if (at + 4 > b.size()) throw std::runtime_error("short CONNECT");
    // One byte of level, one of flags and two of keep-alive, as checked just above. For a
    // keep-alive of 30 the last two are 0 and 30.
    f.level = b[at];
    f.flags = b[at + 1];
    f.keepAlive = b[at + 2] << 8 | b[at + 3];
    at += 4;
    f.clientId = text();
    // The optional fields come in the order will topic, will payload, user, password, whatever the
    // order of their flag bits. Skipping a field that is present would shift all those after it.
    if (f.flags & 0x04) {
        f.willTopic = text();
        f.willPayload = text();
    }
    if (f.flags & 0x80) f.user = text();
    if (f.flags & 0x40) f.password = text();
    return f;
}

class DefaultTimes : public Adapter {
  protected:
    // No overrides at all, so the tests of this fixture meet the adapter's default keep-alive and
    // back-off.
    std::map<std::string, std::string> overrides() override { return {}; }
};

TEST_F(DefaultTimes, ConnectsWithTheFixedOptions) {
    StubBroker stub(pki, {});
    MqttLastWill will{"/virtual/0011AABBCCDD/status/connection", "{\"Status\":\"offline\"}"};
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", MqttCallback{}, &will);
    h.Connect();
    const auto connects = stub.Connects();
    // Exactly one CONNECT, since the stub accepts the first protocol version offered. The checks
    // below read the bytes that went over the wire and not the options the adapter was given.
    ASSERT_EQ(connects.size(), 1u);
    const ConnectFields f = parseConnect(connects[0]);
    EXPECT_EQ(f.protocol, "MQTT");
    EXPECT_EQ(f.level, 4);            // MQTT 3.1.1 first
    EXPECT_EQ(f.clientId, "");        // the broker assigns one
    EXPECT_EQ(f.flags & 0x02, 0x02);  // clean session
    EXPECT_EQ(f.flags & 0x04, 0x04);  // a will,
    EXPECT_EQ(f.flags & 0x18, 0);     // at QoS 0,
    EXPECT_EQ(f.flags & 0x20, 0);     // not retained
    EXPECT_EQ(f.keepAlive, 30);
    EXPECT_EQ(f.willTopic, will.Topic);
    EXPECT_EQ(f.willPayload, will.Payload);
    EXPECT_EQ(f.user, kLogin);
    EXPECT_EQ(f.password, "device-pw");
}

TEST_F(Adapter, FallsBackToMqtt31OnceAndKeepsItForReconnections) {
    StubBroker stub(pki, {.refuseVersion4 = true});
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    EXPECT_TRUE(h.IsConnectionOpen());
    stub.Drop();
    // Two connects although the stub saw three CONNECTs: the refused 3.1.1 attempt is part of the
    // first Connect and is not reported to the owner.
    ASSERT_TRUE(WaitFor([&] { return heard.connects == 2; }, 15s));
    std::vector<int> levels;
    for (const auto& c : stub.Connects()) levels.push_back(parseConnect(c).level);
    // 3.1.1 refused, 3.1 accepted, and 3.1 again after the loss.
    EXPECT_EQ(levels, (std::vector<int>{4, 3, 3}));
    // MQTT 3.1 differs from 3.1.1 in the protocol name as well as in the level, so a fallback that
    // lowered only the number would fail here.
    EXPECT_EQ(parseConnect(stub.Connects()[1]).protocol, "MQIsdp");
}

TEST_F(PingAdapter, AcknowledgesAQos1MessageAndPingsWhileItsHandlerRuns) {
    StubBroker stub(pki, {.tls = false});
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
    h.Connect();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, returned = false;
    std::string got;
    // The subscription holds a wildcard, yet the handler is given the real device: it is taken
    // from the topic of the message that came in. The handler then blocks, so anything the adapter
    // still sends must come from another thread.
    h.Subscribe("/virtual/+/device/put", [&](const std::string& device, const std::string& body) {
        std::unique_lock<std::mutex> g(mu);
        got = device + " " + body;
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        returned = true;
    });
    ASSERT_TRUE(stub.SendQos1("/virtual/0011AABBCCDD/device/put", "put"));
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return entered; }));
    }
    // The handler holds the message; the link goes on: the acknowledgement
    // has left and the keep-alive's ping follows.
    const bool acked = WaitFor([&] { return stub.pubacks == 1; }, 5s);
    // The fixture's keep-alive is 5 s, so a ping is due well inside these 10 s while the handler
    // is still blocked.
    const bool pinged = WaitFor([&] { return stub.pingreqs >= 1; }, 10s);
    {
        std::lock_guard<std::mutex> g(mu);
        // Shows that the acknowledgement and the ping, if seen, came before the handler returned.
        // Otherwise an adapter that acknowledges only after the handler could pass.
        EXPECT_FALSE(returned);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(acked);
    EXPECT_TRUE(pinged);
    EXPECT_EQ(got, "0011AABBCCDD put");
    EXPECT_TRUE(h.IsConnectionOpen());
    h.Disconnect();
}

TEST_F(Adapter, MessagesPastWhatMayWaitForTheHandlersAreDroppedAndTheLinkIsCut) {
    // Each case crosses just one limit: 1001 messages of 10 bytes are about 10 kB, far below 4
    // MiB, while 5 messages of 1 MiB make 5 MiB and stay far below 1000 messages.
    struct Case {
        const char* what;
        int count;
        size_t size;
        std::string cause;
    } cases[] = {
        {"messages", 1001, 10,
         "the message handlers fell behind: more than 1000 messages wait for them"},
        {"bytes", 5, 1u << 20, "the message handlers fell behind: more than 4 MiB wait for them"},
    };
    for (const auto& k : cases) {
        Heard heard;
        MqttMosquittoHandler h;
        h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
        h.Connect();
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> handled{0};
        const std::string topic = c->Topic("/device/put");
        h.Subscribe(topic, [&](const std::string&, const std::string& body) {
            handled++;
            // Only the opening message blocks. Later ones are merely counted, so the count tells
            // how much of the flood reached the handler.
            if (body != "first") return;
            std::unique_lock<std::mutex> g(mu);
            cv.wait(g, [&] { return release; });
        });
        c->SendTo(topic, "first");
        // The flood may start only once the handler is surely blocked; otherwise early messages
        // could be handled at once and the limit might not be reached.
        ASSERT_TRUE(WaitFor([&] { return handled == 1; }, 5s)) << k.what;
        for (int i = 0; i < k.count; ++i) c->SendToAsync(topic, std::string(k.size, 'x'));
        // Kept in a variable, so that the blocked handler is released before the assertion can
        // leave the test.
        const bool lost = WaitFor([&] { return heard.losses == 1; }, 20s);
        {
            std::lock_guard<std::mutex> g(mu);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(lost) << k.what;
        EXPECT_EQ(heard.cause(0), k.cause) << k.what;
        // Back by itself; what waited was dropped, and new messages are served.
        ASSERT_TRUE(WaitFor([&] { return heard.connects == 2; }, 15s)) << k.what;
        // The million sets "after" apart from the flood: once handled reaches 1000000, the rest of
        // the number is what the first handler counted.
        h.Subscribe(topic, [&](const std::string&, const std::string& body) {
            if (body == "after") handled += 1000000;
        });
        c->SendTo(topic, "after");
        EXPECT_TRUE(WaitFor([&] { return handled.load() >= 1000000; }, 5s)) << k.what;
        // If nothing had been dropped, the rest would be the whole flood plus "first". A value
        // below the flood's size means that messages which were waiting were thrown away.
        EXPECT_LT(handled.load() - 1000000, k.count) << k.what;
        // The handlers refer to locals declared after the adapter, which would be destroyed before
        // it. Closing here ends the delivery while they still exist.
        h.Close();
    }
}

TEST_F(Adapter, ASingleMessageLargerThanTheBacklogIsDroppedAloneAndTheLinkStays) {
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    std::mutex mu;
    std::vector<size_t> sizes;
    const std::string topic = c->Topic("/device/sync");
    h.Subscribe(topic, [&](const std::string&, const std::string& body) {
        std::lock_guard<std::mutex> g(mu);
        sizes.push_back(body.size());
    });
    // One byte over 4 MiB, that is 4194305 bytes, so the message could not fit even into an empty
    // backlog.
    const size_t big = (4u << 20) + 1;
    testing::internal::CaptureStderr();
    c->SendTo(topic, std::string(big, 'x'));
    // Delivery keeps the order, so when these 5 bytes have arrived the fate of the large message
    // is settled and the list can be compared exactly.
    c->SendTo(topic, "after");
    const bool answered = WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            return !sizes.empty();
        },
        10s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(sizes, std::vector<size_t>{5});
    }
    EXPECT_THAT(err, testing::HasSubstr("dropped a message of " + std::to_string(big) +
                                        " bytes on " + topic));
    // Unlike handlers that fall behind, a message that could never fit costs only itself: no loss
    // is reported and the connection goes on.
    EXPECT_EQ(heard.losses, 0);
    EXPECT_TRUE(h.IsConnectionOpen());
    h.Close();
}

// Bytes waiting to be read in each of the process's Unix sockets that are not
// among `before`.
std::vector<int> unreadInNewUnixSockets(const std::vector<int>& before) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        int domain = 0, queued = 0;
        socklen_t len = sizeof domain;
        // Asking for the domain fails on descriptors that are no sockets, so files and pipes drop
        // out here together with TCP sockets, the listing's own descriptor and those open before.
        if (e->d_name[0] == '.' || fd == ::dirfd(dir) ||
            std::find(before.begin(), before.end(), fd) != before.end() ||
            ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX ||
            ::ioctl(fd, FIONREAD, &queued) != 0) {
            continue;
        }
        // Sockets with nothing unread are included as 0, so the caller compares every value and
        // not just whether the list is empty.
        out.push_back(queued);
    }
    ::closedir(dir);
    return out;
}

TEST_F(Adapter, NothingPilesUpUnreadInTheProcessWhilePacketsAreSent) {
    // Taken before the adapter exists, so that Unix sockets opened by the fixture are not mistaken
    // for the adapter's.
    std::vector<int> before;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) before.push_back(std::atoi(e->d_name));
        ::closedir(dir);
    }
    MqttMosquittoHandler h;
    h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
    h.Connect();
    Seen seen;
    const std::string topic = c->Topic("/device/get");
    h.Subscribe(topic, seen.handler());
    for (int i = 0; i < 50; ++i) h.Publish(c->Topic("/cloud/put"), "x");
    // The arrival of this message shows that the network loop has gone on working after the 50
    // publishes. Wake-up bytes left unread by then would have piled up in the new sockets.
    c->SendTo(topic, "last");
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 1; }, 10s));
    for (int queued : unreadInNewUnixSockets(before)) EXPECT_EQ(queued, 0);
    h.Close();
}

// A lookup that does not answer until it is told to.
struct HangingLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> asked{0};
    std::vector<std::string> operator()(const std::string&) {
        // Counted before the wait, so the test can see that a lookup has begun although it has not
        // answered.
        asked++;
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return released; });
        return {"127.0.0.1"};
    }
    void Release() {
        {
            // The flag stays set, so all lookups waiting now and any that start later return at
            // once.
            std::lock_guard<std::mutex> g(mu);
            released = true;
        }
        cv.notify_all();
    }
};

TEST_F(Adapter, ClosingNeverWaitsForANameLookupThatHangs) {
    // Shared, because a lookup may still be blocked inside the object when the adapter is gone.
    // The hook's copy of the pointer keeps the mutex and the condition alive along with the test's
    // own.
    auto lookup = std::make_shared<HangingLookup>();
    SetLookupForTest([lookup](const std::string& host) { return (*lookup)(host); });
    box->WriteSettings({{"mqtt_connect_timeout_s", "1"}});
    box->Install();
    auto h = std::make_unique<MqttMosquittoHandler>();
    h->setInitialParameters("ssl://broker.test:" + std::to_string(broker->Port()), "", kLogin,
                            "device-pw", MqttCallback{}, nullptr);
    // The connect time-out of 1 s has to cover the lookup too; otherwise this call would hang with
    // it.
    EXPECT_THROW(h->Connect(), std::runtime_error);
    EXPECT_GE(lookup->asked.load(), 1);
    // Destroyed on another thread so that the test can put a limit on it: a destructor that waited
    // for the lookup would otherwise block the test before the lookup is released.
    auto closed = std::async(std::launch::async, [&] { h.reset(); });
    const bool prompt = closed.wait_for(3s) == std::future_status::ready;
    // The late answers find no adapter to hand themselves to.
    lookup->Release();
    // Comes after the release on purpose. Even if the destructor did wait for the lookup, it can
    // finish now and the test fails with a message instead of hanging.
    closed.wait();
    EXPECT_TRUE(prompt) << "Close waited for the lookup";
    EXPECT_TRUE(WaitFor([&] { return adapterTasks().empty(); }, 5s));
    // Clears the hook, which was set through a free function and would otherwise outlive this
    // test.
    SetLookupForTest({});
}

TEST_F(PingAdapter, AnAnswerToConnectLaterThanTheKeepAliveStillConnects) {
    // The client library's own keep-alive check would give up on the
    // attempt after one keep-alive (5 s); only the connect time-out counts.
    StubBroker stub(pki, {.connackDelay = 7s});
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
    // The stub answers after 7 s: later than the keep-alive of 5 s and earlier than the connect
    // time-out of 10 s from the base fixture. Success therefore shows which of the two limits
    // applied.
    EXPECT_NO_THROW(h.Connect());
    EXPECT_TRUE(h.IsConnectionOpen());
}

TEST_F(Adapter, ATlsConnectionWhoseFirstWriteMeetsAnUnfinishedTcpConnectNeitherSpinsNorStalls) {
    // The broker's listen queue is full for 2 s: the client's SYN is dropped
    // and sent again, and meanwhile its first TLS write finds the TCP
    // connection unfinished.
    StubBroker stub(pki, {.stallConnections = 2s});
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(h.Connect());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Without a real wait the CPU limit that follows would prove nothing, so the test first makes
    // sure that connecting took at least a second.
    EXPECT_GE(took.count(), 1.0);  // the stall happened
    // A loop that spins on the library's "want write" burns the whole wait.
    EXPECT_LT(processCpuSeconds() - cpu, 0.3 * took.count());
    EXPECT_TRUE(h.IsConnectionOpen());
}

// The address a broker URI names, as the adapter and quorvanctl read it;
// every URI refused is refused with its reason.
TEST(BrokerUri, HostPortAndTransport) {
    // Without a port the transport decides: 8883 with TLS, 1883 without. The scheme is matched
    // without regard to case, a path is ignored and the brackets of an IPv6 address are removed.
    // Ports 0 and 65536 lie just outside the valid range on either side.
    const struct {
        std::string uri, host;
        int port;
        bool tls;
        std::string error;  // part of it; empty: usable
    } cases[] = {
        {"ssl://broker.example", "broker.example", 8883, true, ""},
        {"TLS://broker.example:443", "broker.example", 443, true, ""},
        {"mqtts://10.1.2.3:8884/ignored/path", "10.1.2.3", 8884, true, ""},
        {"ssl://[::1]", "::1", 8883, true, ""},
        {"ssl://[fd00::1]:9000", "fd00::1", 9000, true, ""},
        {"tcp://broker.example", "broker.example", 1883, false, ""},
        {"mqtt://[::1]:1884", "::1", 1884, false, ""},
        {"broker.example:8883", "", 0, false, "names no scheme"},
        {"ws://broker.example", "", 0, false, "no WebSocket transport"},
        {"http://broker.example", "", 0, false, "the scheme \"http\""},
        {"ssl://", "", 0, false, "names no host"},
        {"ssl://:8883", "", 0, false, "names no host"},
        {"ssl://[::1", "", 0, false, "unclosed IPv6 address"},
        {"ssl://broker.example:0", "", 0, false, "bad port"},
        {"ssl://broker.example:65536", "", 0, false, "bad port"},
        {"ssl://broker.example:88a3", "", 0, false, "bad port"},
    };
    for (const auto& c : cases) {
        const BrokerAddress a = ParseBrokerUri(c.uri);
        if (!c.error.empty()) {
            // For a refused URI only the reason counts; the other fields are not compared.
            EXPECT_THAT(a.error, ::testing::HasSubstr(c.error)) << c.uri;
            continue;
        }
        EXPECT_EQ(a.error, "") << c.uri;
        EXPECT_EQ(a.host, c.host) << c.uri;
        EXPECT_EQ(a.port, c.port) << c.uri;
        EXPECT_EQ(a.tls, c.tls) << c.uri;
    }
}

TEST_F(Adapter, SchemesItTakesAndTheOnesItRefuses) {
    StubBroker plain(pki, {.tls = false});
    const std::string port = std::to_string(broker->Port());
    // Whatever follows the last colon of the stub's URI is its port. The rows below need it alone
    // so that they can put it behind different schemes.
    const std::string plainPort = plain.Uri().substr(plain.Uri().rfind(':') + 1);
    struct Case {
        std::string uri;
        std::string failure;  // empty: connects
    } cases[] = {
        {"ssl://127.0.0.1:" + port, ""},
        {"tls://127.0.0.1:" + port, ""},
        {"mqtts://127.0.0.1:" + port, ""},
        {"SSL://127.0.0.1:" + port, ""},
        {"tcp://127.0.0.1:" + plainPort, ""},
        {"mqtt://127.0.0.1:" + plainPort, ""},
        {"ws://127.0.0.1:" + port, "no WebSocket transport: the scheme \"ws\""},
        {"wss://127.0.0.1:" + port, "no WebSocket transport: the scheme \"wss\""},
        {"http://127.0.0.1:" + port, "the scheme \"http\""},
        {"127.0.0.1:" + port, "names no scheme"},
    };
    for (const auto& c : cases) {
        MqttMosquittoHandler h;
        h.setInitialParameters(c.uri, "", kLogin, "device-pw", MqttCallback{}, nullptr);
        if (c.failure.empty()) {
            EXPECT_NO_THROW(h.Connect()) << c.uri;
            EXPECT_TRUE(h.IsConnectionOpen()) << c.uri;
            // The stub serves one connection at a time, so the adapter has to leave before the
            // next row that uses the stub can be answered.
            h.Disconnect();
            continue;
        }
        try {
            h.Connect();
            ADD_FAILURE() << c.uri << ": connected";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.failure)) << c.uri;
        }
    }
}

TEST_F(Adapter, ConnectFailsWithTheReasonItCanTell) {
    StubBroker silent(pki, {.silentTls = true});
    Refuser closer;
    quorvan_testing::WriteFile(box->dir + "/empty.pem", "");
    struct Case {
        const char* what;
        std::string uri;
        std::map<std::string, std::string> settings;
        std::string password;
        std::string text;
    } cases[] = {
        {"nothing listens",
         "ssl://127.0.0.1:" + std::to_string(quorvan_testing::FreePort()),
         {},
         "device-pw",
         "cannot connect to the broker: Connection refused"},
        {"no answer to the handshake",
         silent.Uri(),
         {{"mqtt_connect_timeout_s", "2"}},
         "device-pw",
         "no connection within the connect time-out of 2 s"},
        {"the stream ends in the handshake",
         "ssl://127.0.0.1:" + std::to_string(closer.port),
         {},
         "device-pw",
         "end of stream: the broker closed the connection"},
        {"untrusted broker",
         broker->Uri(),
         {{"mqtt_ca_file", box->dir + "/empty.pem"}},
         "device-pw",
         "TLS failure: the broker's certificate is not trusted"},
        {"wrong password",
         broker->Uri(),
         {},
         "nope",
         "the broker refused the connection: Connection Refused: not authorised."},
    };
    for (const auto& c : cases) {
        // Built anew from the base settings for every case, so nothing carries over from the case
        // before. A case's entry replaces the base one: the silent broker's 2 s take the place of
        // the usual 10 s.
        auto settings = overrides();
        for (const auto& [k, v] : c.settings) settings[k] = v;
        box->WriteSettings(settings);
        box->Install();
        MqttMosquittoHandler h;
        h.setInitialParameters(c.uri, "", kLogin, c.password, MqttCallback{}, nullptr);
        try {
            h.Connect();
            ADD_FAILURE() << c.what << ": connected";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text)) << c.what;
        }
    }
}

TEST_F(Adapter, AFailedFirstConnectionIsFinal) {
    Refuser server;
    MqttMosquittoHandler h;
    h.setInitialParameters("ssl://127.0.0.1:" + std::to_string(server.port), "", kLogin,
                           "device-pw", MqttCallback{}, nullptr);
    EXPECT_ANY_THROW(h.Connect());
    EXPECT_FALSE(h.IsConnectionOpen());
    // The first connection tries both protocol versions, and a loaded server
    // may count the second a moment after the client gave up: let it settle,
    // well within the back-off a retrying client would wait.
    std::this_thread::sleep_for(300ms);
    const int attempts = server.accepted.load();
    // Makes the comparison at the end mean something: with no attempt at all, 0 would equal 0 and
    // the test would pass without having tried.
    EXPECT_GE(attempts, 1);
    // With a one-second back-off a retrying client would have come back by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server.accepted.load(), attempts);
}

// Makes name.key and name.pem in the PKI directory, signed by the test CA. The alternative name
// given decides which host the certificate is valid for, while the trust in it is the same as for
// the regular server pair.
void makeCert(const std::string& pki, const std::string& name, const std::string& san) {
    auto run = [&](const std::vector<std::string>& argv) {
        quorvan_testing::Process p(argv, {}, pki);
        int status = -1;
        ASSERT_TRUE(p.Wait(60s, &status));
        ASSERT_EQ(status, 0) << p.Stderr();
    };
    // The key is written without a passphrase, so a broker can load it with nobody there to type
    // one.
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", pki + "/" + name + ".key", "-out", pki + "/" + name + ".csr", "-subj",
         "/CN=" + name});
    // The extensions go into a file because signing a request does not copy extensions from it by
    // default. Without the alternative name the host check would have nothing to compare.
    quorvan_testing::WriteFile(pki + "/" + name + ".ext",
                               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                               "subjectAltName=" +
                                   san + "\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", pki + "/" + name + ".csr", "-CA",
         pki + "/ca.pem", "-CAkey", pki + "/ca.key", "-CAcreateserial", "-out",
         pki + "/" + name + ".pem", "-days", "2", "-extfile", pki + "/" + name + ".ext"});
}

TEST_F(Adapter, TrustsOnlyTheConfiguredRootsAndTheBrokersName) {
    // Signed by the CA the adapter trusts but made out to another host, so only the check of the
    // name can reject it.
    makeCert(pki, "elsewhere", "DNS:broker.example.net");
    Broker untrusted(box->dir + "/untrusted", pki, {{kLogin, "device-pw"}}, "cloud",
                     "other-server");
    untrusted.Start();
    Broker misnamed(box->dir + "/misnamed", pki, {{kLogin, "device-pw"}}, "cloud", "elsewhere");
    misnamed.Start();
    quorvan_testing::WriteFile(box->dir + "/empty.pem", "");

    struct Case {
        const char* what;
        std::string uri;
        std::map<std::string, std::string> settings;
        std::string password;
        bool connects;
    } cases[] = {
        {"trusted broker by address", broker->Uri(), {}, "device-pw", true},
        {"trusted broker by name",
         "ssl://localhost:" + std::to_string(broker->Port()),
         {},
         "device-pw",
         true},
        {"broker certificate from another CA", untrusted.Uri(), {}, "device-pw", false},
        {"broker certificate for another name", misnamed.Uri(), {}, "device-pw", false},
        {"broker certificate for another name, by name",
         "ssl://localhost:" + std::to_string(misnamed.Port()),
         {},
         "device-pw",
         false},
        {"client certificate the broker does not trust",
         broker->Uri(),
         {{"mqtt_cert_file", pki + "/other-device.pem"},
          {"mqtt_key_file", pki + "/other-device.key"}},
         "device-pw",
         false},
        {"no root in the CA file",
         broker->Uri(),
         {{"mqtt_ca_file", box->dir + "/empty.pem"}},
         "device-pw",
         false},
        {"the other CA as the only root",
         broker->Uri(),
         {{"mqtt_ca_file", pki + "/other-ca.pem"}},
         "device-pw",
         false},
        {"wrong password", broker->Uri(), {}, "not-the-password", false},
    };
    for (const auto& c : cases) {
        auto settings = overrides();
        for (const auto& [k, v] : c.settings) settings[k] = v;
        box->WriteSettings(settings);
        box->Install();
        MqttMosquittoHandler h;
        h.setInitialParameters(c.uri, "", kLogin, c.password, MqttCallback{}, nullptr);
        if (c.connects) {
            EXPECT_NO_THROW(h.Connect()) << c.what;
            EXPECT_TRUE(h.IsConnectionOpen()) << c.what;
        } else {
            // Any exception will do here, since the causes differ from case to case;
            // ConnectFailsWithTheReasonItCanTell compares the texts. Every case uses a new
            // adapter, so a failure leaves no state for the next.
            EXPECT_ANY_THROW(h.Connect()) << c.what;
            EXPECT_FALSE(h.IsConnectionOpen()) << c.what;
        }
    }
}

TEST_F(Adapter, ABrokenClientPairFailsTheSetUp) {
    struct Case {
        const char* what;
        std::string cert, key;
        std::string text;
    } cases[] = {
        {"key of another certificate", pki + "/device.pem", pki + "/cloud.key",
         "do not belong together"},
        {"missing certificate", pki + "/none.pem", pki + "/device.key",
         "cannot read the client certificate"},
        {"key that is not PEM", pki + "/device.pem", pki + "/ca.pem",
         "cannot parse the client key"},
    };
    for (const auto& c : cases) {
        auto settings = overrides();
        settings["mqtt_cert_file"] = c.cert;
        settings["mqtt_key_file"] = c.key;
        box->WriteSettings(settings);
        box->Install();
        MqttMosquittoHandler h;
        try {
            // The failure is expected already here, before Connect, so a bad pair shows up at
            // set-up and not as a connection that cannot be made.
            h.setInitialParameters(broker->Uri(), "", kLogin, "device-pw", MqttCallback{}, nullptr);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text)) << c.what;
        }
    }
}

TEST(ReconnectWaits, StayWithinTheirBoundsAndAreRandomEvenTheFirst) {
    // The rows fit a ceiling of first * 2^attempt, limited by the cap: attempt 3 gives 2 * 8 = 16
    // s, and attempt 5 would give 64 s and is cut to 50. Below the cap a wait starts from 0; at
    // the cap it starts from half of it, 25 s. A link that held for 60 s or more starts again at
    // attempt 0.
    const ReconnectPolicy defaults;  // first 2 s, cap 50 s, held 60 s
    struct Case {
        const char* what;
        ReconnectPolicy policy;
        double held;  // < 0: the attempt did not connect
        int attempt;
        double low, high;
        int next;
    } cases[] = {
        {"first after a link that held", defaults, 3600, 9, 0, 2, 1},
        {"held exactly long enough", defaults, 60, 4, 0, 2, 1},
        {"a failed attempt grows the ceiling", defaults, -1, 1, 0, 4, 2},
        {"a link shorter than held counts as an attempt", defaults, 59.9, 3, 0, 16, 4},
        {"accepted and dropped at once", defaults, 0.01, 4, 0, 32, 5},
        {"grown to the cap keeps a floor", defaults, -1, 5, 25, 50, 6},
        {"far past the cap", defaults, -1, 5000, 25, 50, 5001},
        {"a small maximum bounds the first", {1, 1, 60}, 3600, 0, 0.5, 1, 1},
        {"a first larger than the cap", {80, 50, 60}, -1, 0, 25, 50, 1},
    };
    // A fixed seed, so each run draws the same numbers and a failure can be repeated.
    std::mt19937_64 rng(33);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const auto& c : cases) {
        double least = 1e9, most = -1;
        for (int i = 0; i < 2000; ++i) {
            const ReconnectWait w = NextReconnectWait(c.policy, c.held, c.attempt, unit(rng));
            // The returned number is the one to pass in next time: after a link that held, 9 is
            // forgotten and 1 comes back, while after a failed attempt 1 becomes 2.
            ASSERT_EQ(w.attempt, c.next) << c.what;
            least = std::min(least, w.seconds);
            most = std::max(most, w.seconds);
        }
        const double width = c.high - c.low;
        EXPECT_GE(least, c.low) << c.what;
        EXPECT_LE(most, c.high) << c.what;
        // Spread over the whole span, not a fixed wait.
        EXPECT_LT(least, c.low + 0.02 * width) << c.what;
        // For a span of 25 to 50 s the largest draw must be above 49.5 and the smallest below
        // 25.5. With 2000 uniform draws the chance of missing such a 2 % edge is about 0.98^2000,
        // which is practically nil.
        EXPECT_GT(most, c.high - 0.02 * width) << c.what;
    }
    // The draw's ends map onto the span's ends.
    EXPECT_EQ(NextReconnectWait(defaults, -1, 7, 0).seconds, 25);
    EXPECT_EQ(NextReconnectWait(defaults, -1, 7, 1).seconds, 50);
    // Attempt 2 has a ceiling of 2 * 4 = 8 s and no floor, so a draw of 0.5 lands on 4 s.
    EXPECT_EQ(NextReconnectWait(defaults, -1, 2, 0.5).seconds, 4);
}

TEST(ReconnectWaits, KeepComingUntilTheWatchDecides) {
    // A broker gone for good: from the loss of a link that held, attempts
    // follow each other at most a cap apart, so a broker back anywhere
    // before the watch's end less a cap is tried in time.
    const ReconnectPolicy defaults;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int gateway = 0; gateway < 1000; ++gateway) {
        // Only the first wait follows a link that held. From then on held is negative, so every
        // later step counts as a failed attempt and the ceiling keeps growing.
        double t = 0, held = 3600;
        int attempt = 0, before300 = 0;
        while (t < 300) {
            const ReconnectWait w = NextReconnectWait(defaults, held, attempt, unit(rng));
            held = -1;
            attempt = w.attempt;
            ASSERT_LE(w.seconds, 50) << "gateway " << gateway << " at " << t << " s";
            t += w.seconds;
            // Adds one only when the attempt at the end of this wait still falls before 300 s.
            before300 += t < 300;
        }
        // Even with the longest waits the attempts come at 2, 6, 14, 30, 62, 112, 162, 212 and 262
        // s, which is nine before 300 s; eight leaves one to spare.
        EXPECT_GE(before300, 8);
    }
}

// A broker that accepts and drops every connection right after CONNACK:
// each connection counts as an attempt, so the waits grow and stay grown.
TEST_F(DefaultTimes, ABrokerThatAcceptsAndDropsIsNotHammered) {
    // Setting this variable lengthens the run from 90 s to 600 s, and the limits below change with
    // it.
    const bool long_ = std::getenv("QUORVAN_FAULTS_LONG") != nullptr;
    const auto span = long_ ? 600s : 90s;
    StubBroker stub(pki, {.dropAfterConnack = true});
    MqttMosquittoHandler h;
    Heard heard;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    h.Connect();
    // Measured from before Connect, so the time the first connection takes is part of the span.
    std::this_thread::sleep_until(start + span);
    const int made = stub.connections.load();
    h.Close();
    std::printf(
        "%d connections in %lld s\n", made,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count()));
    if (long_) {
        EXPECT_LT(made, 30) << "fewer than one per 20 s";
        EXPECT_GE(made, 12) << "attempts go on";
    } else {
        // The longest waits of the early steps, 2, 4, 8, 16 and 32 s, add up to 62 s, so four
        // connections in 90 s is a loose lower limit. Waits that did not grow would soon pass the
        // upper one.
        EXPECT_LE(made, 12);
        EXPECT_GE(made, 4) << "attempts go on";
    }
    // One less than the connections made, because the last may not have been reported as lost when
    // the adapter was closed.
    EXPECT_GE(heard.losses.load(), made - 1);
}

TEST_F(Adapter, ReusesTheBrokersAddressesUntilTheyFailOrAgeOut) {
    // The same run with and without reuse of looked-up addresses: 60 s outlasts the reconnections
    // watched here, and 0 makes every connection ask again.
    for (const char* reuse : {"60", "0"}) {
        SCOPED_TRACE(std::string("reuse ") + reuse);
        std::atomic<int> lookups{0};
        SetLookupForTest([&](const std::string&) {
            lookups++;
            // The first does not listen: tried once, then left out.
            return std::vector<std::string>{"127.0.0.3", "127.0.0.1"};
        });
        box->WriteSettings({{"mqtt_max_reconnect_s", "1"}, {"mqtt_lookup_reuse_s", reuse}});
        box->Install();
        // Dropping every connection right after it is accepted makes the adapter reconnect again
        // and again, so six connections come without the test doing anything.
        auto stub = std::make_unique<StubBroker>(
            pki, StubBroker::Behaviour{.tls = false, .dropAfterConnack = true});
        Heard heard;
        MqttMosquittoHandler h;
        std::string uri = stub->Uri();
        // The literal address is nine characters long; replacing just those keeps the scheme and
        // the port. A host name is needed because the test counts lookups.
        uri.replace(uri.find("127.0.0.1"), 9, "broker.test");
        h.setInitialParameters(uri, "", kLogin, "device-pw", heard.callbacks(), nullptr);
        h.Connect();
        ASSERT_TRUE(WaitFor([&] { return stub->connections >= 6; }, 20s));
        if (std::string(reuse) == "0") {
            EXPECT_GE(lookups.load(), 6);
        } else {
            // One lookup served all six connections. The address that does not listen must not
            // have caused a second, since the other one still worked.
            EXPECT_EQ(lookups.load(), 1);
            // Gone: every address fails, and the name is looked up again.
            stub.reset();
            EXPECT_TRUE(WaitFor([&] { return lookups >= 3; }, 20s)) << lookups.load();
        }
        // The adapter is closed and the hook cleared within each round, because the hook refers to
        // this round's lookup counter.
        h.Close();
        SetLookupForTest({});
    }
}

// A broker that takes connections and never answers CONNECT: each attempt
// ends at the connect time-out, and the attempts keep coming for as long as
// the reconnection watchdog (the session's) waits.
TEST_F(Adapter, AttemptsGoOnAgainstABrokerThatNeverAnswersConnect) {
    // One second for an attempt and at most two between attempts, so many fit into the 25 s
    // watched below.
    box->WriteSettings({{"mqtt_connect_timeout_s", "1"},
                        {"mqtt_reconnect_cap_s", "2"},
                        {"mqtt_max_reconnect_s", "600"}});
    box->Install();
    // The stub answers only the first CONNECT. Each later attempt gets a TLS connection and then
    // silence, so nothing but the connect time-out can end it.
    StubBroker stub(pki, {.connacks = 1});
    Heard heard;
    MqttMosquittoHandler h;
    h.setInitialParameters(stub.Uri(), "", kLogin, "device-pw", heard.callbacks(), nullptr);
    h.Connect();
    stub.Drop();
    const auto lost = std::chrono::steady_clock::now();
    // A short stand-in for the watchdog's 300 s: every stretch of a cap plus
    // the time-out (and slack for a loaded machine) holds an attempt.
    std::vector<double> at;
    // Attempts are noticed as growth of the recorded CONNECTs, since the stub's connections
    // counter does not move for those it leaves unanswered.
    size_t seen = stub.Connects().size();
    while (std::chrono::steady_clock::now() - lost < 25s) {
        std::this_thread::sleep_for(50ms);
        const size_t n = stub.Connects().size();
        // The time noted is that of the poll, so it can be about 50 ms late, and CONNECTs that
        // fell between two polls would share one entry.
        if (n != seen) {
            seen = n;
            at.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
        }
    }
    h.Close();
    // Attempts that end without an answer are not reported to the owner as connections.
    EXPECT_EQ(heard.connects.load(), 1);
    // An ASSERT and not an EXPECT, because the lines below read the first and last entry, which an
    // empty list does not have.
    ASSERT_GE(at.size(), 4u);
    double gap = at.front();
    for (size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
    // The stretch after the last attempt counts too. With attempts at 3, 6 and 9 s only, the gaps
    // between them are 3 s, but the tail of 25 - 9 = 16 s shows that the adapter gave up.
    gap = std::max(gap, 25 - at.back());
    // 2 s of cap, 1 s of time-out and 2.5 s of slack make 5.5 s.
    EXPECT_LT(gap, 2 + 1 + 2.5) << at.size() << " attempts";
}

}  // namespace
}  // namespace zkcmqtt
