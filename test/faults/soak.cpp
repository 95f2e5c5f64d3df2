// The soak: the whole agent online for a bounded time on the simulated
// gateway and cloud, with gets, puts, broker restarts and the announcements
// and full syncs that follow them at a shortened rhythm. Samples the agent's
// resident memory, private dirty memory, threads and open descriptors and
// prints the first, peak and last values and the growth after warm-up.
//
//   faults_soak [SECONDS [SAMPLE_EVERY_S [RESTART_EVERY_S]]]   (600 5 60)
//
// Exit status 0 when the agent stayed flat after warm-up (resident memory
// grew less than 1 %, no new threads or descriptors) and answered every
// request, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"

using namespace faults;

namespace {

// Drives one simulated gateway from a single thread and then judges the agent by comparing two of
// the samples taken on the way. Once the agent is online, each tick of the loop may restart the
// broker, sends a get, sometimes a put, and takes a sample when one is due, so a slow answer or
// recovery holds back the rest. The samples collect in time order, which the search for the
// warm-up sample relies on. Missed requests are counted and reported without ending the run, while
// an agent that never comes online or can no longer be sampled ends it at once with status 1.
struct Point {
    double at;
    Usage usage;
};

// Text that is not a number reads as 0, as strtod gives it; with SECONDS at 0 the loop never runs
// and the result is 1 for want of samples.
double arg(int argc, char** argv, int i, double def) {
    return argc > i ? std::strtod(argv[i], nullptr) : def;
}

void row(const char* what, const Point& p) {
    std::printf("  %-7s %7.0f s  rss %7ld kB  private dirty %7ld kB  threads %3d  fds %3d\n", what,
                p.at, p.usage.rssKb, p.usage.privateDirtyKb, p.usage.threads, p.usage.fds);
}

int soak(double seconds, double sampleEvery, double restartEvery) {
    // Past the two-minute warm-up, or half of a shorter run.
    const double warmup = std::min(120.0, seconds / 2);
    Gateway g(Overrides{
        {"reconnect_watchdog_s", "60"}, {"online_pause_min_s", "1"}, {"online_pause_max_s", "3"}});
    g.StartAgent();
    if (!g.ComeOnline(Seconds(60))) {
        std::fprintf(stderr, "soak: the agent did not come online\n%s", g.AgentOutput().c_str());
        return 1;
    }
    std::printf(
        "soak: %.0f s, a sample every %.0f s, a broker restart every %.0f s, warm-up "
        "%.0f s (agent pid %d)\n",
        seconds, sampleEvery, restartEvery, warmup, static_cast<int>(g.AgentPid()));
    // Into a pipe or file stdout is buffered, so without the flush this line would appear only
    // much later, after messages on stderr.
    std::fflush(stdout);

    const auto start = Clock::now();
    auto now = [&] { return Seconds(Clock::now() - start).count(); };
    std::vector<Point> points;
    int gets = 0, getsAnswered = 0, puts = 0, putsDone = 0, restarts = 0, recoveries = 0;
    // The first sample falls in the first tick, the first restart only after a full interval.
    double nextSample = 0, nextRestart = restartEvery;
    const char* paths[] = {"/device/info", "/device/wlan2g", "/device/wlan5g", "/broker/config"};
    for (int tick = 0; now() < seconds; ++tick) {
        if (now() >= nextRestart) {
            // The deadline moves by the interval, not from the present time, so delays do not add
            // up. Samples work alike: one due at 65 s but held until 72 s is followed by the one
            // for 70 s in the next tick.
            nextRestart += restartEvery;
            ++restarts;
            // Taken before the broker stops, so that ComeOnline judges the return from this mark
            // on.
            const size_t from = g.Count();
            g.broker->Stop();
            g.broker->Start();
            recoveries += g.ComeOnline(Seconds(60), from);
        }
        ++gets;
        if (g.Get(paths[tick % 4])) {
            ++getsAnswered;
        } else {
            std::fprintf(stderr, "soak: at %.0f s a get of %s got no answer\n", now(),
                         paths[tick % 4]);
        }
        // Five is odd, so the name alternates from put to put: ticks 0, 5 and 10 send soak-0,
        // soak-1 and soak-0.
        if (tick % 5 == 0) {
            ++puts;
            auto a =
                g.Put("/device/wlan2g", R"({"SSID":"soak-)" + std::to_string(tick % 2) + R"("})");
            if (a && a->suffix == "/device/put/done") {
                ++putsDone;
            } else {
                std::fprintf(stderr, "soak: at %.0f s a put got %s\n", now(),
                             a ? (a->suffix + " " + a->body.substr(0, 300)).c_str() : "no answer");
            }
        }
        if (now() >= nextSample) {
            nextSample += sampleEvery;
            if (auto u = Sample(g.AgentPid())) {
                points.push_back({now(), *u});
            } else {
                std::fprintf(stderr, "soak: the agent is gone\n%s", g.AgentOutput().c_str());
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (points.empty()) return 1;

    // Each figure peaks on its own, so the peak row may mix several samples and is printed without
    // a time.
    Point peak = points.front();
    // The last sample doubles as the mark for "not found yet"; the first one at or past the
    // warm-up replaces it, and later ones then leave it alone.
    const Point* warm = &points.back();
    for (const auto& p : points) {
        peak.usage.rssKb = std::max(peak.usage.rssKb, p.usage.rssKb);
        peak.usage.privateDirtyKb = std::max(peak.usage.privateDirtyKb, p.usage.privateDirtyKb);
        peak.usage.threads = std::max(peak.usage.threads, p.usage.threads);
        peak.usage.fds = std::max(peak.usage.fds, p.usage.fds);
        if (p.at >= warmup && warm == &points.back()) warm = &p;
    }
    const Point& last = points.back();
    std::printf("samples %zu\n", points.size());
    row("first", points.front());
    std::printf("  %-7s %9s  rss %7ld kB  private dirty %7ld kB  threads %3d  fds %3d\n", "peak",
                "", peak.usage.rssKb, peak.usage.privateDirtyKb, peak.usage.threads,
                peak.usage.fds);
    row("warm", *warm);
    row("last", last);
    // From 20000 kB to 20150 kB is 0.75 %, which passes; 20200 kB is 1 %, which does not. A peak
    // in between does not count.
    const double growth = 100.0 * static_cast<double>(last.usage.rssKb - warm->usage.rssKb) /
                          static_cast<double>(warm->usage.rssKb);
    const int newThreads = last.usage.threads - warm->usage.threads;
    const int newFds = last.usage.fds - warm->usage.fds;
    std::printf(
        "after warm-up: resident %+ld kB (%+.2f %%), private dirty %+ld kB, threads %+d, "
        "fds %+d\n",
        last.usage.rssKb - warm->usage.rssKb, growth,
        last.usage.privateDirtyKb - warm->usage.privateDirtyKb, newThreads, newFds);
    std::printf(
        "requests: gets %d answered %d, puts %d done %d, broker restarts %d recovered %d, "
        "reboots requested %d\n",
        gets, getsAnswered, puts, putsDone, restarts, recoveries, g.Reboots());
    const bool flat = growth < 1.0 && newThreads <= 0 && newFds <= 0;
    // A single unanswered get, failed put, missed recovery or requested reboot is enough to fail
    // the run.
    const bool served =
        getsAnswered == gets && putsDone == puts && recoveries == restarts && g.Reboots() == 0;
    std::printf("%s\n", flat && served ? "flat after warm-up, every request served"
                                       : (flat ? "flat after warm-up, but requests were missed"
                                               : "NOT flat after warm-up"));
    return flat && served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return soak(arg(argc, argv, 1, 600), arg(argc, argv, 2, 5), arg(argc, argv, 3, 60));
    } catch (const std::exception& e) {
        // Catching here also makes sure the stack unwinds, so the Gateway in soak is destroyed
        // before the program exits.
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
