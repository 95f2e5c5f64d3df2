// A model of a whole fleet reconnecting: every virtual gateway spaces its
// attempts with the agent's own back-off (zkcmqtt::NextReconnectWait) and
// is watched as the agent's reconnection watchdog watches it. Gateways are
// independent of each other, so each is played through on its own and its
// attempts are counted per second at the broker.
//
//   quorvan-storm [--gateways N] [--seed S]
//
// Three events, each starting with every gateway losing a connection that
// had held for long: a broker restart (down --down s, 10 by default), a node
// that accepts and drops every connection for 10 minutes, and an outage that
// ends 240 s after the loss. Prints for each the peak of connections per
// second, the series, the time until all are back and the reboots by the
// watch; exits 1 when a goal is missed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkcsettings/zkcsettings.hpp"

namespace {

struct Event {
    const char* name;
    double downFor;    // the broker takes no connection before this
    double dropUntil;  // it accepts and drops every connection before this
};

struct Outcome {
    std::vector<uint64_t> connections;  // reaching a broker that takes them, per second
    uint64_t refused = 0;               // attempts while it was down
    double lastBack = 0;                // when the last gateway held its connection again
    uint64_t reboots = 0;
    uint64_t notBack = 0;
};

// One gateway from the loss at 0 until its connection holds (or the watch
// reboots it); `until` ends the play of a gateway still trying.
void play(const Event& e, const zkcmqtt::ReconnectPolicy& policy, double watch,
          std::mt19937_64& rng, double until, Outcome& out) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double t = 0, held = 3600, watchFrom = 0;
    int attempt = 0;
    for (;;) {
        const zkcmqtt::ReconnectWait w =
            zkcmqtt::NextReconnectWait(policy, held, attempt, unit(rng));
        attempt = w.attempt;
        // The watch looks once a second; a connection made before its end,
        // even one dropped at once, ends it (the next loss has its own).
        if (t + w.seconds >= watchFrom + watch) {
            out.reboots++;
            return;
        }
        t += w.seconds;
        if (t >= until) {
            out.notBack++;
            return;
        }
        if (t < e.downFor) {
            out.refused++;
            held = -1;
            continue;
        }
        const auto second = static_cast<size_t>(t);
        if (second >= out.connections.size()) out.connections.resize(second + 1);
        out.connections[second]++;
        if (t < e.dropUntil) {
            held = 0;  // accepted and dropped
            watchFrom = t;
            continue;
        }
        out.lastBack = std::max(out.lastBack, t);
        return;
    }
}

std::string series(const std::vector<uint64_t>& v, size_t from) {
    std::string s;
    for (size_t i = from; i < v.size(); ++i) {
        if (!s.empty()) s += ' ';
        s += std::to_string(v[i]);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t gateways = 1000000;
    uint64_t seed = 33;
    double down = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gateways" && i + 1 < argc) {
            gateways = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--down" && i + 1 < argc) {
            down = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: %s [--gateways N] [--seed S] [--down SECONDS]\n", argv[0]);
            return 2;
        }
    }
    if (gateways == 0) {
        std::fprintf(stderr, "quorvan-storm: --gateways must be at least 1\n");
        return 2;
    }
    // The agent's defaults.
    const zkcsettings::Settings defaults;
    const zkcmqtt::ReconnectPolicy policy = zkcmqtt::ReconnectPolicyOf(defaults);
    const double watch = defaults.reconnect_watchdog_s;
    const Event events[] = {
        {"restart", down, 0},
        {"accept-then-drop", 0, 600},
        {"outage-240", 240, 0},
    };
    const double n = static_cast<double>(gateways);
    std::printf("%" PRIu64
                " gateways, back-off: first %.0f s, cap %.0f s, held %.0f s; "
                "watch %.0f s; seed %" PRIu64 "\n",
                gateways, policy.first, policy.cap, policy.held, watch, seed);
    bool met = true;
    for (const auto& e : events) {
        std::mt19937_64 rng(seed);
        Outcome out;
        // A gateway still trying 30 minutes on would be a fault of its own.
        for (uint64_t g = 0; g < gateways; ++g) play(e, policy, watch, rng, 1800, out);
        const double back = e.downFor > e.dropUntil ? e.downFor : e.dropUntil;
        uint64_t peak = 0;
        size_t peakAt = 0;
        for (size_t s = 0; s < out.connections.size(); ++s) {
            if (out.connections[s] > peak) {
                peak = out.connections[s];
                peakAt = s;
            }
        }
        std::printf("\n%s: broker down %.0f s, accepting and dropping %.0f s after the loss\n",
                    e.name, e.downFor, e.dropUntil);
        std::printf("  peak: %" PRIu64
                    " connections in one second (%.2f %% of the fleet), "
                    "second %zu after the loss\n",
                    peak, 100.0 * static_cast<double>(peak) / n, peakAt);
        std::printf("  refused attempts while down: %" PRIu64 "\n", out.refused);
        std::printf("  all back: %.1f s after the broker's return (%.1f s after the loss)\n",
                    out.lastBack - back, out.lastBack);
        std::printf("  reboots by the watch: %" PRIu64 ", still trying at 30 min: %" PRIu64 "\n",
                    out.reboots, out.notBack);
        std::printf("  connections per second from the loss: %s\n",
                    series(out.connections, 0).c_str());
        auto goal = [&](bool ok, const char* text) {
            std::printf("  goal %s: %s\n", text, ok ? "met" : "MISSED");
            met = met && ok;
        };
        if (std::strcmp(e.name, "restart") == 0) {
            goal(static_cast<double>(peak) <= 0.15 * n, "peak at most 15 % of the fleet");
            goal(out.lastBack - back <= 60, "all back within 60 s of the return");
            goal(out.reboots == 0, "no reboot");
        } else if (std::strcmp(e.name, "accept-then-drop") == 0) {
            uint64_t during = 0;
            for (size_t s = 0; s < out.connections.size() && s < 600; ++s) {
                during += out.connections[s];
            }
            const double rate = static_cast<double>(during) / 600 / n;
            std::printf(
                "  while dropping: %.4f of the fleet per second on average "
                "(one connection per %.1f s per gateway)\n",
                rate, 1 / rate);
            goal(rate <= 1.0 / 20, "at most 1/20 of the fleet per second on average");
            goal(out.reboots == 0, "no reboot");
        } else {
            goal(out.reboots == 0, "no reboot");
        }
    }
    return met ? 0 : 1;
}
