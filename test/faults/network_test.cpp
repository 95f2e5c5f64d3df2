// The whole agent on a bad link to its broker, in a network namespace of the
// test's own: random loss, a slow link, delay with jitter, and black holes
// shorter and longer than the keep-alive plus the ping time-out. The cloud's
// own link to the broker stays good: only the agent's side of the relay is
// impaired. QUORVAN_FAULTS_LONG runs the long form.
#include "network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"

namespace faults {
namespace {

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

size_t losses(const Gateway& g) {
    const std::string out = g.AgentOutput(), what = "onConnectionLost";
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(at, 1, v.size()) - 1];
}

struct Case {
    const char* name;
    int lossPercent = 0;
    const char* rate = nullptr;  // a slow link
    double delayS = 0, jitterS = 0;
    double holeS = 0;  // a black hole once online
    bool longHole = false;
};

struct Figures {
    double onlineS = -1;   // to online and synced; after a black hole, from its end
    double noticedS = -1;  // a black hole's loss noticed, from its start
    bool kept = false;     // the connection outlived the black hole
    int asked = 0;
    std::vector<double> gets;
    long impaired = -1;     // packets the loss rule dropped, or the bucket held back
    int reconnections = 0;  // connections after the first, attempts a hole held included
    int reboots = 0;
};

TEST(Faults, ABadLinkToTheBrokerLossSlowDelayAndBlackHoles) {
    const bool longForm = Iterations(0, 1) == 1;
    // The agent's own keep-alive and ping time-out in the long form; in the
    // short one the black holes scale down to the MQTT library's shortest
    // keep-alive.
    const double keepAlive = 30, pingTimeout = 10;
    const double shortKeepAlive = 5, shortPingTimeout = 1;
    std::vector<Case> cases = {
        {"loss 1 %", 1},
        {"loss 10 %", 10},
        {"slow link 64 kbit/s", 0, "64kbit"},
        {"delay 300 ms +- 100 ms", 0, nullptr, 0.3, 0.1},
        {"black hole, short", 0, nullptr, 0, 0, longForm ? 30.0 : 4.0},
        {"black hole, long", 0, nullptr, 0, 0, longForm ? 90.0 : 10.0, true},
    };
    // A handful of gets would see no 1 % loss at all.
    if (!longForm) cases.erase(cases.begin());
    const int getsPerCase = longForm ? 100 : 10;
    const auto limit = longForm ? 180s : 60s;

    std::vector<std::pair<const Case*, Figures>> table;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool hole = c.holeS > 0;
        const double ka = hole && !longForm ? shortKeepAlive : keepAlive;
        const double pt = hole && !longForm ? shortPingTimeout : pingTimeout;
        Figures f;
        InOwnNetwork([&](OwnNetwork& net) {
            Gateway g(Overrides{{"mqtt_keepalive_s", std::to_string(ka)},
                                {"mqtt_ping_timeout_s", std::to_string(pt)},
                                {"reconnect_watchdog_s", "300"}},
                      Gateway::Route::ThroughNetworkRelay);
            const int port = g.link->Port();
            if (c.lossPercent) net.Lose(port, c.lossPercent);
            if (c.rate) net.Limit(port, c.rate);
            g.link->Delay(Seconds(c.delayS), Seconds(c.jitterS));

            const auto start = Clock::now();
            g.StartAgent();
            ASSERT_TRUE(g.ComeOnline(limit)) << g.AgentOutput();
            f.onlineS = Seconds(Clock::now() - start).count();

            if (hole) {
                const size_t lostBefore = losses(g), from = g.Count();
                const auto holeStart = Clock::now();
                const auto holeEnd =
                    holeStart + std::chrono::duration_cast<Clock::duration>(Seconds(c.holeS));
                g.link->BlackHole(Seconds(c.holeS));
                auto noticed = [&] {
                    if (f.noticedS < 0 && losses(g) > lostBefore)
                        f.noticedS = Seconds(Clock::now() - holeStart).count();
                    return f.noticedS >= 0;
                };
                while (Clock::now() < holeEnd) {
                    noticed();
                    std::this_thread::sleep_for(20ms);
                }
                // Back: either the connection lived through it and answers,
                // or the agent reconnects, announces itself and syncs.
                f.onlineS = -1;
                const auto end = holeEnd + std::chrono::duration_cast<Clock::duration>(limit);
                while (Clock::now() < end) {
                    if (noticed()) {
                        if (g.ComeOnline(Seconds(end - Clock::now()), from))
                            f.onlineS = Seconds(Clock::now() - holeEnd).count();
                        break;
                    }
                    if (g.Get("/device/info", 2s)) {
                        f.kept = true;
                        f.onlineS = Seconds(Clock::now() - holeEnd).count();
                        break;
                    }
                }
                ASSERT_GE(f.onlineS, 0) << "not back after the black hole\n" << g.AgentOutput();
                if (c.longHole) {
                    ASSERT_GE(f.noticedS, 0) << "the black hole was never noticed";
                    // The loop wakes when the link becomes overdue; a loaded
                    // machine may add a little.
                    EXPECT_LE(f.noticedS, ka + pt + 1.0);
                }
            }

            for (int i = 0; i < getsPerCase; ++i) {
                const auto asked = Clock::now();
                ++f.asked;
                if (g.Get("/device/info", 30s))
                    f.gets.push_back(Seconds(Clock::now() - asked).count());
            }
            // Proof that the link was what the case says.
            if (c.lossPercent) {
                f.impaired = net.Dropped();
                // A few hundred packets at 1 % may well lose none.
                if (c.lossPercent >= 10) {
                    EXPECT_GT(f.impaired, 0);
                }
            }
            if (c.rate) {
                f.impaired = net.Throttled();
                EXPECT_GT(f.impaired, 0);
            }
            // Each way at least the delay less the jitter.
            if (c.delayS > 0) {
                EXPECT_GE(quantile(f.gets, 0), 2 * (c.delayS - c.jitterS));
            }
            f.reconnections = g.link->Accepted() - 1;
            f.reboots = g.Reboots();
            EXPECT_EQ(static_cast<int>(f.gets.size()), f.asked) << g.AgentOutput();
            EXPECT_EQ(f.reboots, 0);
        });
        table.emplace_back(&c, f);
    }

    std::printf("bad link to the broker, %s form: keep-alive + ping time-out %.0f + %.0f s",
                longForm ? "long" : "short", keepAlive, pingTimeout);
    if (!longForm)
        std::printf(" (%.0f + %.0f s for the black holes)", shortKeepAlive, shortPingTimeout);
    std::printf(", watchdog 300 s\n");
    std::printf("  %-24s %7s %15s %7s %8s %8s %9s %14s %8s\n", "case", "hole s", "online+sync s",
                "gets", "p50 ms", "p99 ms", "impaired", "reconnections", "reboots");
    for (const auto& [c, f] : table) {
        char hole[16] = "-", online[32], gets[16], impaired[24] = "-";
        if (c->holeS > 0) std::snprintf(hole, sizeof hole, "%.0f", c->holeS);
        std::snprintf(online, sizeof online, "%s%.1f", c->holeS > 0 && f.kept ? "kept, " : "",
                      f.onlineS);
        std::snprintf(gets, sizeof gets, "%zu/%d", f.gets.size(), f.asked);
        if (f.impaired >= 0) std::snprintf(impaired, sizeof impaired, "%ld", f.impaired);
        std::printf("  %-24s %7s %15s %7s %8.1f %8.1f %9s %14d %8d", c->name, hole, online, gets,
                    1000 * quantile(f.gets, 0.5), 1000 * quantile(f.gets, 0.99), impaired,
                    f.reconnections, f.reboots);
        if (f.noticedS >= 0) std::printf("   lost noticed after %.1f s", f.noticedS);
        std::printf("\n");
    }
    std::printf(
        "  (online+sync: from the agent's start; after a black hole, from its end, \"kept\" "
        "when the connection lived through it; impaired: packets dropped by the loss rule, or "
        "held back by the token bucket; reconnections: connections the agent opened after its "
        "first, attempts a black hole held included)\n");
}

}  // namespace
}  // namespace faults
