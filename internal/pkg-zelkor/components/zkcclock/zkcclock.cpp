/*
 * Implements the machine's clock from two sources: the steady clock for deadlines, and
 * clock_gettime, read through wall(), for the year, the seconds and the time point of the wall
 * clock.
 */
#include "components/zkcclock/zkcclock.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace zkcclock {
namespace {

static_assert(sizeof(std::time_t) == 8, "the build asks for a 64-bit time_t on every target");

timespec wall() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

class SystemClock : public Clock {
  public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }

    bool SleepFor(double seconds, std::stop_token stop) override {
        // Written as a negation so that NaN counts as no wait too; a stop already requested is
        // still reported.
        if (!(seconds > 0)) return !stop.stop_requested();
        // Nothing ever notifies this variable but the stop request.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> g(mu);
        // The predicate is always false, so a spurious wakeup cannot end the sleep early.
        cv.wait_for(g, stop, Seconds(seconds), [] { return false; });
        return !stop.stop_requested();
    }

    int LocalYear() const override {
        const std::time_t now = WallSeconds();
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year + 1900;
    }
};

}  // namespace

std::time_t Clock::WallTime() const {
    return WallSeconds();
}

Clock& System() {
    // Never deleted, so threads still running at exit can keep using it.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

std::chrono::system_clock::time_point WallNow() {
    const timespec ts = wall();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::time_t WallSeconds() {
    return wall().tv_sec;
}

Clock::Duration Seconds(double seconds) {
    // About a century either way: longer spans would overflow the count.
    constexpr double kLimit = 3e9;
    // The negation also sends NaN to the limit. 3e9 seconds are 3e18 nanoseconds, below the 64-bit
    // maximum of about 9.2e18.
    if (!(seconds < kLimit)) seconds = kLimit;
    if (seconds < -kLimit) seconds = -kLimit;
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace zkcclock
