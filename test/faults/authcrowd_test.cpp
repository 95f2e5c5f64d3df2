// The running agent's authentication-hash service against local clients of
// an unprivileged user (nobody, where this test runs as root): a crowd of
// connections that send nothing, drip a byte now and then or send garbage,
// each replaced as soon as the service ends it, and, in the long form, a
// churn of connections closed as fast as they are made. Well-formed requests,
// whole and written in two pieces, are asked all the while; every one must
// be answered, without waiting behind the crowd. Prints the answer times and the agent's CPU and
// threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "gateway.hpp"
#include "testing/crowd.hpp"

namespace faults {
namespace {

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

// CPU seconds the process has used, user and system.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 of the whole line
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Well-formed requests for `howLong`, one started every 50 ms whether or not
// the ones before were answered, each on a connection of its own (so a slow
// service shows as waits, not as fewer requests); the agent's threads and
// CPU meanwhile.
struct Asking {
    std::vector<double> seconds;  // of the ones answered right
    int asked = 0, wrong = 0;
    std::string wrongOnes;  // how many bytes came back, after how long
    int peakThreads = 0;
    double agentCpu = 0;  // share of one core while asking
};
// With `inPieces`, each request is written in two: 6 bytes, then the rest
// 5 ms later.
Asking askFor(Seconds howLong, uint16_t port, const std::string& request, const std::string& reply,
              pid_t agent, bool inPieces = false) {
    Asking a;
    std::vector<std::future<qt::Asked>> pending;
    const double cpuBefore = cpuSeconds(agent);
    const auto start = Clock::now();
    while (Clock::now() - start < howLong) {
        pending.push_back(std::async(std::launch::async, [&] {
            return qt::AskOnce(port, request, 30s, inPieces ? 6 : 0, 5ms);
        }));
        if (auto u = Sample(agent)) a.peakThreads = std::max(a.peakThreads, u->threads);
        std::this_thread::sleep_for(50ms);
    }
    a.agentCpu = (cpuSeconds(agent) - cpuBefore) / Seconds(Clock::now() - start).count();
    for (auto& p : pending) {
        const qt::Asked asked = p.get();
        ++a.asked;
        if (asked.reply == reply) {
            a.seconds.push_back(asked.seconds);
        } else {
            ++a.wrong;
            a.wrongOnes += " " + std::to_string(asked.reply.size()) + " bytes after " +
                           std::to_string(asked.seconds) + " s;";
        }
    }
    return a;
}

std::string describe(Asking& a) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "requests answered %zu of %d, p50 %.3f s, p99 %.3f s, max %.3f s; agent CPU "
                  "%.0f %% of a core, threads at most %d",
                  a.seconds.size(), a.asked, qt::Quantile(a.seconds, 0.5),
                  qt::Quantile(a.seconds, 0.99), qt::Quantile(a.seconds, 1), 100 * a.agentCpu,
                  a.peakThreads);
    return line;
}

TEST(Faults, ACrowdOfIdleDrippingAndGarbageClientsDelaysNoRequestToTheAuthService) {
    const int crowdSize = Iterations(1000, 4000);
    const Seconds holdFor = Iterations(1, 0) ? 5s : 15s;
    const Seconds churnFor = Iterations(0, 10) * 1s;
    if (!qt::RaiseFileLimit(static_cast<rlim_t>(crowdSize) + 256))
        GTEST_SKIP() << "the crowd needs " << crowdSize + 256
                     << " open files; the hard limit (ulimit -Hn) is lower";

    Gateway g;  // the service's own defaults: 2 s per request, 64 places
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    const std::string listen = g.settings.at("auth_listen");
    const auto port = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
    const std::string request = std::string("admin,xy00112233445566778899aabbccddeeff") + '\0';
    const std::string reply = qt::AskOnce(port, request, 5s).reply;
    ASSERT_EQ(reply.size(), 64u);
    const auto before = Sample(g.AgentPid());
    ASSERT_TRUE(before);

    qt::ChildJob crowd([&](int stopFd) {
        const auto f = qt::HoldCrowd(port, crowdSize, stopFd);
        return std::to_string(f.opened) + " " + std::to_string(f.idle) + " " +
               std::to_string(f.dripping) + " " + std::to_string(f.garbage) + " " +
               std::to_string(f.endedByService) + " " + std::to_string(f.repliedTo) + " " +
               std::to_string(f.failed);
    });
    const auto crowdStart = Clock::now();
    std::this_thread::sleep_for(500ms);  // the crowd is in
    Asking amid = askFor(holdFor, port, request, reply, g.AgentPid());
    // A request written in pieces keeps its place: the crowd is another user's.
    Asking inPieces = askFor(holdFor / 2, port, request, reply, g.AgentPid(), true);
    std::istringstream figures(crowd.Finish());
    const double crowdS = Seconds(Clock::now() - crowdStart).count();
    std::string user;
    qt::CrowdFigures f;
    figures >> user >> f.opened >> f.idle >> f.dripping >> f.garbage >> f.endedByService >>
        f.repliedTo >> f.failed;
    ASSERT_TRUE(figures) << "the crowd's figures: " << figures.str();
    std::printf(
        "auth service amid a crowd of %d from user %s (%d idle, %d dripping, %d garbage opened "
        "in %.1f s, %d ended by the service, %d answered, %d failed to connect): %s\n",
        crowdSize, user.c_str(), f.idle, f.dripping, f.garbage, crowdS, f.endedByService,
        f.repliedTo, f.failed, describe(amid).c_str());
    std::printf("written in two pieces amid the crowd: %s\n", describe(inPieces).c_str());
    EXPECT_EQ(amid.wrong, 0) << amid.wrongOnes;
    EXPECT_EQ(inPieces.wrong, 0) << inPieces.wrongOnes;
    EXPECT_GT(inPieces.asked, 0);
    EXPECT_GT(amid.asked, 0);
    // A request that waits behind the crowd waits tens of seconds; this
    // bound only tells that from a busy machine, where the kernel alone can
    // add a second (a SYN resent on a loopback port the crowd just used).
    EXPECT_LT(qt::Quantile(amid.seconds, 0.99), 2.0);
    EXPECT_EQ(f.repliedTo, 0);
    EXPECT_GE(f.endedByService, crowdSize - 64);  // all but the places held, at least
    // No thread per connection: the crowd costs the agent none (the few to
    // spare are the agent's own comings and goings).
    EXPECT_LE(amid.peakThreads, before->threads + 4);

    if (churnFor > 0s) {
        long made = 0;
        qt::ChildJob churn([&](int stopFd) { return std::to_string(qt::Churn(port, stopFd)); });
        Asking during = askFor(churnFor, port, request, reply, g.AgentPid());
        std::istringstream out(churn.Finish());
        out >> user >> made;
        std::printf(
            "auth service under churn from user %s: %ld connections made and closed in "
            "%.0f s; %s\n",
            user.c_str(), made, churnFor.count(), describe(during).c_str());
        EXPECT_EQ(during.wrong, 0) << during.wrongOnes;
        EXPECT_LT(qt::Quantile(during.seconds, 0.99), 2.0);
        EXPECT_LE(during.peakThreads, before->threads + 4);
    }
    EXPECT_TRUE(g.AgentRunning());
}

}  // namespace
}  // namespace faults
