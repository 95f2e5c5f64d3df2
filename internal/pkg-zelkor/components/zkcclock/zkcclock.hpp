// The agent's clock: the time it measures waits with, its sleeps, and the
// year of the wall clock.
//
// Everything that waits or checks a deadline takes a Clock, so tests can run
// those waits on a fake clock (test/testing/fakeclock.hpp) and say exactly
// when the next thing happens. Sleeps end early when the stop token given to
// them is triggered, which is how an owner stops a sleeping task.
#pragma once

#include <chrono>
#include <ctime>
#include <stop_token>

namespace zkcclock {

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // A monotonic time point, for deadlines.
    virtual TimePoint Now() const = 0;
    // Sleeps `seconds` (nothing when not positive) or until `stop` is
    // requested; true when the whole time passed.
    virtual bool SleepFor(double seconds, std::stop_token stop = {}) = 0;
    // The year of the local wall clock.
    virtual int LocalYear() const = 0;
    // Seconds since 1970 of the wall clock; the machine's (WallSeconds())
    // unless the clock says otherwise.
    virtual std::time_t WallTime() const;
};

// The machine's clock.
Clock& System();

// The wall clock, read with a 64-bit time on every target. The standard
// library's system_clock::now() is no substitute: on the 32-bit targets the
// distribution's libstdc++ reads the clock with a 32-bit time_t, which from
// 2038-01-19 03:14:08 UTC on fails and leaves the result undefined.
std::chrono::system_clock::time_point WallNow();

// The same in whole seconds since 1970 (64 bits wide: the build asks for it).
std::time_t WallSeconds();

// `seconds` as a clock duration (negative stays negative).
Clock::Duration Seconds(double seconds);

// Now() + seconds.
inline Clock::TimePoint Deadline(const Clock& clock, double seconds) {
    return clock.Now() + Seconds(seconds);
}

}  // namespace zkcclock
