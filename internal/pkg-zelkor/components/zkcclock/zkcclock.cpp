#include "components/zkcclock/zkcclock.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace zkcclock {
namespace {

class SystemClock : public Clock {
  public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }

    bool SleepFor(double seconds, std::stop_token stop) override {
        if (!(seconds > 0)) return !stop.stop_requested();
        // Nothing ever notifies this variable but the stop request.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, stop, Seconds(seconds), [] { return false; });
        return !stop.stop_requested();
    }

    int LocalYear() const override {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year + 1900;
    }
};

}  // namespace

Clock& System() {
    static SystemClock* clock = new SystemClock;
    return *clock;
}

Clock::Duration Seconds(double seconds) {
    // About a century either way: longer spans would overflow the count.
    constexpr double kLimit = 3e9;
    if (!(seconds < kLimit)) seconds = kLimit;
    if (seconds < -kLimit) seconds = -kLimit;
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace zkcclock
