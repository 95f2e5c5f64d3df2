// The whole agent under repeated faults: the broker going and coming back, a
// web server that never answers, a broker-access service that answers late,
// twice or never, kills in the middle of saves, a full storage folder, a
// connection to the broker gone silent and a crowd of drip, idle and garbage
// connections to the authentication-hash service.
// Each scenario prints its figures; QUORVAN_FAULTS_LONG runs the long forms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "gateway.hpp"

namespace faults {
namespace {

namespace qt = quorvan_testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests run it over the agent's accumulated output and compare counts.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Throws when the text is not whole JSON, lacks the key or holds something other than a string
// there. The kill test relies on that to recognise a damaged file.
std::string backupOf(const std::string& configText) {
    return json::parse(configText).at("MqttUriBackup").get<std::string>();
}

// Two phases share one agent: short broker outages it must ride out without a reboot request, then
// an outage longer than the 6 s watchdog, which must lead to exactly one.
TEST(Faults, BrokerRestartsWithinTheWatchdogThenGoneBeyondIt) {
    Gateway g(Overrides{{"reconnect_watchdog_s", "6"}});
    g.box->SetExitStatus("reboot", 2);  // one reboot attempt, then the routine returns
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();

    const int restarts = Iterations(3, 100);
    int recoveries = 0, gets = 0;
    for (int i = 0; i < restarts; ++i) {
        // The mark is taken before the broker stops, so that signs of life from before this
        // restart are not taken for the recovery.
        const size_t from = g.Count();
        g.broker->Stop();
        g.broker->Start();
        if (!g.ComeOnline(20s, from)) {
            ADD_FAILURE() << "no recovery after restart " << i + 1 << "\n" << g.AgentOutput();
            break;
        }
        ++recoveries;
        // Adds 1 or 0. A get that stays unanswered after a recovery shows up below as fewer gets
        // than recoveries.
        gets += g.Get("/device/info").has_value();
    }
    // Read before the final stop, which is meant to cause a reboot request; the two phases must
    // not mix their counts.
    const int rebootsWhileRestarting = g.Reboots();
    std::printf(
        "broker restarts: faults injected %d, recoveries %d, gets answered %d, "
        "reboots requested %d\n",
        restarts, recoveries, gets, rebootsWhileRestarting);
    // A restart without recovery ends the loop early, so this count falls short as well.
    EXPECT_EQ(recoveries, restarts);
    EXPECT_EQ(gets, recoveries);
    EXPECT_EQ(rebootsWhileRestarting, 0);

    g.broker->Stop();
    // The clock starts only once Stop has returned, while the agent may have seen the loss a
    // little sooner. The lower bound below is therefore 5.5 s and not the full 6 s.
    const auto gone = Clock::now();
    EXPECT_TRUE(qt::WaitFor([&] { return g.Reboots() > 0; }, 20s));
    const double after = Seconds(Clock::now() - gone).count();
    std::this_thread::sleep_for(2s);  // a second request would come by now
    // Copied after the extra two seconds, so that a second time-out message would be in the text
    // and fail the count of one.
    const std::string out = g.AgentOutput();
    std::printf("broker gone past the 6 s watchdog: reboots requested %d after %.1f s\n",
                g.Reboots(), after);
    EXPECT_EQ(g.Reboots(), 1);
    EXPECT_EQ(occurrences(out, "Timeout to reconnect to broker"), 1u) << out;
    EXPECT_GE(after, 5.5);
}

// The relay stands between agent and broker and goes silent, so the agent has to find out through
// its own keep-alive and ping time-out. Each round checks the time to notice, the recovery and one
// served get.
TEST(Faults, ASilentConnectionIsNoticedWithinKeepAlivePlusThePingTimeOutThenRecovers) {
    // The MQTT library's shortest keep-alive.
    const double keepAlive = 5, pingTimeout = 1;
    Gateway g(Overrides{{"mqtt_keepalive_s", "5"}, {"mqtt_ping_timeout_s", "1"}},
              Gateway::Route::ThroughRelay);
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();

    const int silences = Iterations(3, 30);
    int noticedInTime = 0, recoveries = 0, gets = 0;
    double slowest = 0;
    for (int i = 0; i < silences; ++i) {
        // The output keeps the lines of earlier rounds, so a new loss shows only as a count higher
        // than this one, not as the mere presence of the text.
        const size_t lost = occurrences(g.AgentOutput(), "onConnectionLost");
        const size_t from = g.Count();
        g.relay->GoSilent();
        const auto silent = Clock::now();
        // The wait is far longer than the allowed 7 s (5 + 1 + 1 of slack), so a late notice gets
        // measured and reported as late instead of being lumped in with one that never came.
        const bool noticed = qt::WaitFor(
            [&] { return occurrences(g.AgentOutput(), "onConnectionLost") > lost; }, 20s);
        const double took = Seconds(Clock::now() - silent).count();
        if (!noticed) {
            ADD_FAILURE() << "silence " << i + 1 << " not noticed\n" << g.AgentOutput();
            break;
        }
        slowest = std::max(slowest, took);
        // The loop wakes when the link becomes overdue; a loaded machine
        // may add a little.
        if (took <= keepAlive + pingTimeout + 1.0) {
            ++noticedInTime;
        } else {
            // A late notice fails the test but does not end the loop; the recovery from this
            // silence is still checked and counted.
            ADD_FAILURE() << "silence " << i + 1 << " noticed after " << took << " s";
        }
        if (!g.ComeOnline(30s, from)) {
            ADD_FAILURE() << "no recovery after silence " << i + 1 << "\n" << g.AgentOutput();
            break;
        }
        ++recoveries;
        gets += g.Get("/device/info").has_value();
    }
    std::printf(
        "silent connection (keep-alive %.0f s, ping time-out %.0f s): faults injected %d, "
        "noticed in time %d, slowest %.2f s, recoveries %d, gets answered %d, reboots "
        "requested %d\n",
        keepAlive, pingTimeout, silences, noticedInTime, slowest, recoveries, gets, g.Reboots());
    EXPECT_EQ(noticedInTime, silences);
    EXPECT_EQ(recoveries, silences);
    EXPECT_EQ(gets, recoveries);
    EXPECT_EQ(g.Reboots(), 0);
}

// Each round makes one put run into the 2 s web time-out, then checks that the same agent process
// serves a get, a put and another get.
TEST(Faults, AWebServerThatNeverAnswersFailsThePutInTimeAndTheNextOnesAreServed) {
    Gateway g(Overrides{{"web_timeout_s", "2"}});
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();

    const int hangs = Iterations(2, 10);
    int failedInTime = 0, servedAfter = 0;
    for (int i = 0; i < hangs; ++i) {
        g.web->SetMode("hang");
        const auto start = Clock::now();
        // The 20 s limit on the test's side is well above the agent's 2 s, so the answer received
        // here is the agent's own failure report.
        auto hung = g.Put("/device/wlan2g", R"({"SSID":"hung-)" + std::to_string(i) + R"("})", 20s);
        const double took = Seconds(Clock::now() - start).count();
        ASSERT_TRUE(hung) << "no answer to a put while the web server hangs";
        EXPECT_EQ(hung->suffix, "/device/put/done/fail") << hung->body;
        // The lower bound shows that the put failed by running into the 2 s time-out and not by an
        // immediate error; 0.1 s is left for timer differences.
        EXPECT_GE(took, 1.9);
        failedInTime += hung->suffix == "/device/put/done/fail" && took < 10;

        g.web->SetMode("");
        const std::string name = "served-" + std::to_string(i);
        auto got = g.Get("/device/wlan2g");
        auto put = g.Put("/device/wlan2g", R"({"SSID":")" + name + R"("})");
        ASSERT_TRUE(got);
        ASSERT_TRUE(put);
        EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
        // Reading the value back proves that the put took effect and was not merely confirmed:
        // round 0 must return "served-0".
        auto after = g.Get("/device/wlan2g");
        ASSERT_TRUE(after);
        EXPECT_EQ(json::parse(*after).at("Objects")[0].at("Data").at("SSID"), name);
        servedAfter += put->suffix == "/device/put/done";
    }
    std::printf(
        "web server hangs: faults injected %d, puts failed within the time-out %d, "
        "get and put served after %d, reboots requested %d\n",
        hangs, failedInTime, servedAfter, g.Reboots());
    EXPECT_EQ(g.Reboots(), 0);
}

// Each case starts a fresh agent against a differently behaving access service. With a 3 s
// deadline, a reply after 1 s must bring it online, while one after 60 s must end like no reply at
// all, in a single reboot request.
TEST(Faults, TheBrokerAccessServiceLateTwiceOrNever) {
    Gateway g(Overrides{{"access_deadline_s", "3"}});
    g.box->SetExitStatus("reboot", 2);
    struct Case {
        const char* what;
        const char* control;
        // Chooses the expected outcome: online without a reboot request, or exactly one reboot
        // request.
        bool online;
    } cases[] = {
        {"late, within the deadline", "access.delay_s=1\n", true},
        {"two replies", "access.replies=2\n", true},
        {"no reply", "access.replies=0\n", false},
        {"later than the deadline", "access.delay_s=60\n", false},
    };
    for (const auto& c : cases) {
        g.KillAgent();
        // With a stored configuration the agent starts without asking for access, so the file has
        // to go for each case to exercise the call.
        std::filesystem::remove(g.StorageDir() + "/bkrconfig.zkc");
        // The last two cases each expect exactly one reboot, so the record of the case before must
        // not carry over.
        std::filesystem::remove(g.box->dir + "/actions.log");
        g.access->Control(c.control);
        // The service's call list spans all the cases, so each case compares against its own
        // starting count.
        const size_t calls = g.access->Calls("RequestAccess").size();
        const size_t from = g.Count();
        const auto start = Clock::now();
        g.StartAgent();
        if (c.online) {
            EXPECT_TRUE(g.ComeOnline(30s, from)) << c.what << "\n" << g.AgentOutput();
            EXPECT_EQ(g.Reboots(), 0) << c.what;
            // The granted login must have reached the stored file, also when the service replied
            // twice.
            EXPECT_EQ(json::parse(g.StoredConfig()).at("MqttLogin"), kGranted) << c.what;
        } else {
            EXPECT_TRUE(qt::WaitFor([&] { return g.Reboots() > 0; }, 20s)) << c.what << "\n"
                                                                           << g.AgentOutput();
            EXPECT_EQ(g.Reboots(), 1) << c.what;
        }
        const double took = Seconds(Clock::now() - start).count();
        // Exactly one request per start, whatever the outcome: neither a second reply nor a
        // missing one may lead to another call by this point.
        EXPECT_EQ(g.access->Calls("RequestAccess").size(), calls + 1) << c.what;
        std::printf("broker access %s: %s after %.1f s, reboots requested %d\n", c.what,
                    c.online ? "online" : "failed", took, g.Reboots());
    }
}

// Every round sends a burst of saves, kills the agent somewhere among them, inspects the file left
// behind and starts again from it. The file must hold a value that was really sent or the one from
// before the round, never a mixture.
TEST(Faults, AKillDuringSavesLeavesTheOldOrTheNewFileAndTheNextStartUsesIt) {
    Gateway g;
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    // The baseline for all rounds: a start that finds its stored file usable makes no new
    // credential request, so this number must not grow.
    const size_t requests = g.access->Calls("RequestAccess").size();

    const int rounds = Iterations(3, 100);
    const int putsPerRound = 10;
    // Seeded afresh on each run, so the kills land at different moments from run to run.
    std::mt19937 rng(std::random_device{}());
    int sent = 0, confirmed = 0, torn = 0, startsOnStored = 0;
    size_t mostLeftByAKill = 0, leftAfterStarts = 0;
    std::string stored = backupOf(g.StoredConfig());
    for (int round = 0; round < rounds; ++round) {
        // The acceptable contents after the kill: the value the round began with plus each one
        // sent in it. With 10 puts that is at most 11 values.
        std::set<std::string> allowed = {stored};
        for (int k = 0; k < putsPerRound; ++k) {
            const std::string backup = "ssl://backup-" + std::to_string(round) + "-" +
                                       std::to_string(k) + ".invalid:18183";
            allowed.insert(backup);
            // Sent without waiting for answers, so that saves are still going on when the kill
            // comes.
            g.cloud->SendAsync(
                "/device/put",
                cloudconsole::DeviceMessage(
                    cloudconsole::NewMessageId(),
                    {{"/broker/config", R"({"MqttUriBackup":")" + backup + R"("})"}}),
                0);
            ++sent;
        }
        // Somewhere among the saves (each a few milliseconds).
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
        // After a pause of 0 to 40 ms the kill may come before the first save, between two or in
        // the middle of one.
        g.KillAgent();

        try {
            // What is found here also becomes the old value of the next round, so the rounds build
            // on one another.
            stored = backupOf(g.StoredConfig());
            if (!allowed.count(stored)) {
                ++torn;
                ADD_FAILURE() << "stored value never written: " << stored;
            }
        } catch (const std::exception& e) {
            // Reached when the file cannot be read as a whole configuration. The loop ends, since
            // there is no stored value left to compare the next start with.
            ++torn;
            ADD_FAILURE() << "round " << round << ": " << e.what();
            break;
        }
        // Counted before the restart, because the start itself clears leftovers. The largest
        // number is kept rather than the sum, as the limit below applies to a single kill.
        mostLeftByAKill = std::max(mostLeftByAKill, g.StorageLeftovers().size());

        const size_t before = g.Count();
        g.StartAgent();
        if (!g.ComeOnline(30s, before)) {
            ADD_FAILURE() << "no start after round " << round << "\n" << g.AgentOutput();
            break;
        }
        auto got = g.Get("/broker/config");
        // A get without an answer and an answer without the key both give an empty string, which
        // differs from any expected value and so fails the round.
        const std::string used =
            got ? json::parse(*got).at("Objects")[0].at("Data").value("MqttUriBackup", "") : "";
        const size_t asked = g.access->Calls("RequestAccess").size();
        // An empty stored backup is shown as the default one (filled in on load).
        const std::string expected = stored.empty() ? "ssl://localhost:18183" : stored;
        // Both halves are needed: the agent uses the value on disk, and it got there without
        // asking for credentials again.
        if (used == expected && asked == requests) {
            ++startsOnStored;
        } else {
            ADD_FAILURE() << "round " << round << ": stored " << stored << ", in use " << used
                          << ", credential requests " << asked;
        }
        // Summed over the rounds, so one file left after any start is enough to fail the check for
        // zero.
        leftAfterStarts += g.StorageLeftovers().size();
    }
    const std::string done = g.cloud->Topic("/device/put/done");
    // Confirmations are only printed. A kill can fall between a save and its answer, so no fixed
    // number can be expected.
    for (const auto& r : g.cloud->Messages()) confirmed += r.topic == done;
    std::printf(
        "kill during saves: kills %d, saves requested %d, saves confirmed %d, files torn "
        "or missing %d, next starts on the stored file %d, most files a kill left %zu, "
        "left after the next starts %zu, reboots requested %d\n",
        rounds, sent, confirmed, torn, startsOnStored, mostLeftByAKill, leftAfterStarts,
        g.Reboots());
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(startsOnStored, rounds);
    // A cut save leaves its temporary file, one at most, gone after a start.
    EXPECT_LE(mostLeftByAKill, 1u);
    EXPECT_EQ(leftAfterStarts, 0u);
    EXPECT_EQ(g.Reboots(), 0);
}

// A storage folder of its own the agent can fill: a small tmpfs mounted in a
// mount namespace of the agent's own where the machine allows it, else a
// file-size limit on the agent.
struct SmallStorage {
    // Words put in front of the agent's command line. Both forms end in exec "$@", so the shell
    // gives way to the agent and the process id stays the same.
    std::vector<std::string> prefix;
    // May contain @PID@, which can be filled in only once the agent runs; empty when the files are
    // visible at their normal path.
    std::string through;  // where the test sees the agent's files
    std::string kind;
};

// Tries the mount once in a throwaway process and picks the method by its exit status, so the test
// also runs where mounting is not permitted.
SmallStorage smallStorage(Gateway& g) {
    const std::string dir = g.StorageDir();
    // A mount needs an existing directory, and at this point the agent has not run yet.
    std::filesystem::create_directories(dir);
    // sh -c takes the first word after the script as $0, here the storage folder, which leaves
    // "$@" free for the agent's command.
    const std::string mount =
        std::string(qt::Exists("/usr/bin/mount") ? "/usr/bin/mount" : "/bin/mount") +
        " -t tmpfs -o size=16k,mode=0755 quorvan-cfg \"$0\"";
    // The private namespace keeps the trial mount out of the rest of the system, and it disappears
    // when the probe ends.
    qt::Process probe(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount, dir}, {},
        g.box->dir);
    int status = -1;
    if (probe.Wait(10s, &status) && status == 0) {
        // The mount exists only in the agent's namespace, so the test would see the folder
        // underneath it at the normal path. /proc/<pid>/root shows the files as that process sees
        // them.
        return {{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 mount + " && exec \"$@\"", dir},
                "/proc/@PID@/root",
                "a 16 kB tmpfs"};
    }
    // Past the limit a write fails with EFBIG instead of killing the agent.
    return {{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16 && exec \"$@\"", "sh"},
            "",
            "a file-size limit of 16 blocks"};
}

// One save too big for the folder must be refused with the old file intact; a small one right
// after it must succeed, which shows that the failure left neither lasting damage nor used-up
// space.
TEST(Faults, AFullStorageFolderKeepsTheOldFileAndReportsTheFailure) {
    Gateway g;
    auto storage = smallStorage(g);
    g.StartAgent(storage.prefix);
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    // For process 1234 the path becomes /proc/1234/root; a path without the placeholder stays as
    // it is.
    std::string through = storage.through;
    if (auto at = through.find("@PID@"); at != std::string::npos)
        through.replace(at, 5, std::to_string(g.AgentPid()));
    const std::string before = backupOf(g.StoredConfig(through));

    // Far more than either limit leaves room for.
    const std::string big = "ssl://" + std::string(64 * 1024, 'b') + ".invalid:1";
    auto full = g.Put("/broker/config", R"({"MqttUriBackup":")" + big + R"("})");
    ASSERT_TRUE(full);
    // The body may repeat the 64 kB value, so the message is cut to 300 characters.
    EXPECT_EQ(full->suffix, "/device/put/done/fail") << full->body.substr(0, 300);
    // Evaluated now, because the next successful save replaces the file.
    const bool keptOld = backupOf(g.StoredConfig(through)) == before;
    const size_t leftovers = g.StorageLeftovers(through).size();
    EXPECT_TRUE(keptOld);
    EXPECT_EQ(leftovers, 0u);

    auto fits = g.Put("/broker/config", R"({"MqttUriBackup":"ssl://fits.invalid:1"})");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->suffix, "/device/put/done") << fits->body.substr(0, 300);
    EXPECT_EQ(backupOf(g.StoredConfig(through)), "ssl://fits.invalid:1");
    std::printf(
        "full storage (%s): failed save reported on %s, old file kept: %s, leftover "
        "files %zu, next save: %s\n",
        storage.kind.c_str(), full->suffix.c_str(), keptOld ? "yes" : "no", leftovers,
        fits->suffix.c_str());
    EXPECT_TRUE(g.AgentRunning());
}

// A client socket to 127.0.0.1:port that does not wait for the connection.
int openTo(int port) {
    // The caller owns the descriptor and must close it; -1 means that no connection was begun.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking connect. If the connection fails later,
    // the caller learns of it from poll or from the next send or recv.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One well-formed request on a connection of its own: the reply, empty when
// the service closed the connection without one or did not answer in time.
std::string askOnce(int port, const std::string& request, Seconds limit) {
    // Sends and receives in one poll loop until the service closes, an error occurs or the limit
    // passes, and returns whatever has arrived by then.
    int fd = openTo(port);
    if (fd < 0) return "";
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    size_t sent = 0;
    std::string reply;
    while (Clock::now() < end) {
        // Writability is asked for only while bytes remain: an idle socket is nearly always
        // writable, and poll would return at once over and over. Input is watched from the start,
        // so an early close is noticed before the request is out.
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT | POLLIN : POLLIN), 0};
        // Waiting in slices of 50 ms lets the loop check its time limit even when nothing happens
        // on the socket.
        if (::poll(&p, 1, 50) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < request.size()) {
            // May take only part of the request, hence the running offset. MSG_NOSIGNAL turns a
            // write to a closed connection into an error instead of a signal that would end the
            // test.
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0) break;
            sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// A crowd of local clients that hold the authentication-hash service's places:
// ones that send a byte of a request now and then, ones that send nothing and
// ones that send garbage, each replaced by a new one as soon as the service
// ends it. Well-formed requests are asked one after another all the while,
// each once: every one must be answered.
TEST(Faults, AThousandDripIdleAndGarbageConnectionsToTheAuthServiceLeaveItAnswering) {
    // The main thread runs the crowd while a second thread asks real questions; the agent's
    // threads, descriptors and memory are sampled meanwhile. The short form uses a deadline of
    // 0.25 s, so that 1000 connections pass through quickly.
    const bool longForm = Iterations(0, 1) == 1;
    const std::string deadline = longForm ? "1" : "0.25";
    Gateway g(Overrides{{"auth_request_timeout_s", deadline}});
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    const std::string listen = g.settings.at("auth_listen");
    const int port = std::stoi(listen.substr(listen.rfind(':') + 1));
    const int cap = 64;  // auth_max_connections by default

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, since the crowd holds up to 200 or 1000 sockets at
    // once.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    auto before = Sample(g.AgentPid());
    ASSERT_TRUE(before);

    std::atomic<bool> done = false;
    // This and the counter below are written by the asker alone and read here only after the join,
    // so they need no lock.
    std::vector<double> answerS;
    int asked = 0;
    std::thread asker([&] {
        // The NUL that ends a request is appended as a character, because converting a literal
        // would stop at it.
        const std::string request = std::string("admin,xy00112233445566778899aabbccddeeff") + '\0';
        while (!done) {
            const auto start = Clock::now();
            const std::string reply = askOnce(port, request, 60s);
            ++asked;
            // Only a full 64-character reply counts. Anything else leaves fewer times than
            // requests asked, which the comparison at the end catches.
            if (reply.size() == 64) answerS.push_back(Seconds(Clock::now() - start).count());
            std::this_thread::sleep_for(20ms);
        }
    });

    // Never a valid request: no NUL, or no comma or two before it.
    const std::string garbage[] = {"no comma here", std::string("a,b,c\0", 6),
                                   std::string("\xff\xfe\x00", 3), std::string(3000, 'g'),
                                   std::string("only one part\0", 14)};
    struct Abuser {
        int fd;
        int kind;  // 0 drips, 1 idles, 2 sends garbage
        Clock::time_point nextDrip;
    };
    // First the number of connections over the whole run, then how many are open at one time. Both
    // sizes are well above the 64 places.
    const int total = longForm ? 5000 : 1000, atOnce = longForm ? 1000 : 200;
    int opened = 0, ended = 0, repliedTo = 0;
    int kinds[3] = {0, 0, 0};
    std::vector<Abuser> crowd;
    Usage peak = *before;
    auto lastSample = Clock::now();
    const auto start = Clock::now();
    // Runs until every connection has been opened and ended by the service; the 600 s bound keeps
    // a service that never ends them from hanging the test.
    while ((opened < total || !crowd.empty()) && Clock::now() - start < 600s) {
        while (opened < total && static_cast<int>(crowd.size()) < atOnce) {
            int fd = openTo(port);
            ASSERT_GE(fd, 0) << "connection " << opened << ": " << std::strerror(errno);
            // The kinds take turns, so they are mixed at any moment: 1000 connections give 334
            // dripping, 333 idle and 333 garbage.
            const int kind = opened % 3;
            ++kinds[kind];
            if (kind == 0) (void)::send(fd, "login,", 6, MSG_NOSIGNAL);
            if (kind == 2) {
                // Dividing by 3 numbers the garbage connections 0, 1, 2 and so on, so the five
                // texts are used in turn.
                const std::string& junk = garbage[(opened / 3) % std::size(garbage)];
                (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            }
            crowd.push_back({fd, kind, Clock::now() + 100ms});
            ++opened;
        }
        // Rebuilt in the crowd's order on each pass, so that set[i] always belongs to crowd[i].
        std::vector<pollfd> set;
        for (const auto& c : crowd) set.push_back({c.fd, POLLIN, 0});
        ASSERT_GE(::poll(set.data(), set.size(), 20), 0);
        const auto now = Clock::now();
        std::vector<Abuser> still;
        for (size_t i = 0; i < crowd.size(); ++i) {
            Abuser c = crowd[i];
            if (set[i].revents) {
                char buf[128];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) ++repliedTo;
                // Keeps the connection after received data or a false alarm (EAGAIN). An orderly
                // close (0) or another error, such as a reset, counts as ended by the service.
                if (n != 0 && !(n < 0 && errno != EAGAIN)) {
                    still.push_back(c);
                    continue;
                }
                ::close(c.fd);
                ++ended;
                continue;
            }
            // The 0.1 s between bytes is shorter than the request deadline, so a service that
            // restarted its deadline at each byte would never end these connections.
            if (c.kind == 0 && now >= c.nextDrip) {
                (void)::send(c.fd, "0", 1, MSG_NOSIGNAL);
                // Counted from now and not from the missed time, so a slow pass does not cause a
                // burst of bytes.
                c.nextDrip = now + 100ms;
            }
            still.push_back(c);
        }
        crowd.swap(still);
        if (now - lastSample >= 100ms) {
            lastSample = now;
            if (auto u = Sample(g.AgentPid())) {
                peak.threads = std::max(peak.threads, u->threads);
                peak.rssKb = std::max(peak.rssKb, u->rssKb);
                peak.fds = std::max(peak.fds, u->fds);
            }
        }
    }
    const double crowdS = Seconds(Clock::now() - start).count();
    // Sockets are left here only if the time bound ran out. They are not added to the ended ones,
    // so the check below still fails.
    for (const auto& c : crowd) ::close(c.fd);
    done = true;
    // The asker finishes the request it is on before it sees the flag, so this can take as long as
    // that request's own limit.
    asker.join();
    // Waits the request deadline plus half a second, 0.75 s in the short form, so that places
    // still held have run out before the final sample.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(deadline) + 0.5));
    auto after = Sample(g.AgentPid());
    ASSERT_TRUE(after);

    std::sort(answerS.begin(), answerS.end());
    // Nearest-rank quantile over the sorted times: with 50 answers, 0.99 gives 49.5, rounded up to
    // rank 50, index 49. Without answers it returns -1, which stands out in the printed figures.
    auto quantile = [&](double q) {
        if (answerS.empty()) return -1.0;
        size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(answerS.size())));
        return answerS[std::clamp<size_t>(at, 1, answerS.size()) - 1];
    };
    std::printf(
        "auth service, %d places, request deadline %s s: %d connections in %.1f s, at most %d at "
        "once (%d dripping a byte every 0.1 s, %d idle, %d garbage), %d ended by the service; "
        "well-formed requests answered %zu of %d, answer p50 %.2f s, p99 %.2f s, max %.2f s; "
        "agent threads %d, peak %d, after %d; fds %d, peak %d, after %d; RSS %ld kB, peak %ld "
        "kB, after %ld kB\n",
        cap, deadline.c_str(), opened, crowdS, atOnce, kinds[0], kinds[1], kinds[2], ended,
        answerS.size(), asked, quantile(0.5), quantile(0.99), quantile(1), before->threads,
        peak.threads, after->threads, before->fds, peak.fds, after->fds, before->rssKb, peak.rssKb,
        after->rssKb);
    EXPECT_EQ(opened, total);
    EXPECT_EQ(ended, total);  // the service ended every one itself
    EXPECT_EQ(repliedTo, 0);  // and answered none of them
    EXPECT_GT(asked, 0);
    EXPECT_EQ(static_cast<int>(answerS.size()), asked);
    // One thread per place, and at most as many again that have returned
    // and are on their way out (the next accept joins them); a descriptor
    // per place.
    EXPECT_LE(peak.threads, before->threads + 2 * cap + 2);
    // With 64 places this allows 66 descriptors above the starting sample, far fewer than the
    // connections open at once; the rest must not cost the agent one each.
    EXPECT_LE(peak.fds, before->fds + cap + 2);
    EXPECT_LE(after->threads, before->threads + 2);
    EXPECT_LE(after->fds, before->fds + 2);
    // Under a user-mode emulator the resident figure is the emulator's own.
    if (!qt::Emulated()) {
        // Resident memory is sampled in kB, so the limit is 32 MB of growth at the peak.
        EXPECT_LT(peak.rssKb - before->rssKb, 32 * 1024);
    }
    EXPECT_TRUE(g.AgentRunning());
}

}  // namespace
}  // namespace faults
