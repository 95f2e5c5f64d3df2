// A clock for tests: time moves only when the test moves it.
//
// Sleepers block until the test advances the time past their wake-up (or
// their stop token fires), so a test can wait until the threads it expects
// are asleep, look at what they asked for, and step to the next wake-up.
// With auto-advance on, a sleep instead moves the time forward by itself and
// returns at once: for code that sleeps on one thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "components/zkcclock/zkcclock.hpp"

namespace quorvan_testing {

class FakeClock : public zkcclock::Clock {
  public:
    explicit FakeClock(bool autoAdvance = false, int year = 2026)
        : autoAdvance(autoAdvance), year(year) {}

    TimePoint Now() const override;
    bool SleepFor(double seconds, std::stop_token stop = {}) override;
    int LocalYear() const override;
    // The machine's wall clock until SetWallTime; then the time set, moved on
    // by every advance since.
    std::time_t WallTime() const override;

    void SetYear(int y);
    void SetWallTime(std::time_t t);
    // Moves the time forward and wakes the sleepers that are due.
    void Advance(double seconds);
    // Seconds since the clock was made.
    double Elapsed() const;
    // Every sleep asked for so far, in seconds, in the order asked.
    std::vector<double> Sleeps() const;
    // Threads asleep on this clock now.
    size_t Sleepers() const;
    // Waits, in real time up to `limit`, until at least `n` threads sleep.
    bool WaitSleepers(size_t n, std::chrono::duration<double> limit = std::chrono::seconds(30));
    // Seconds from now to the earliest wake-up of a sleeper, if any sleeps.
    std::optional<double> NextWake() const;
    // Advances to the earliest wake-up and returns the step taken.
    std::optional<double> AdvanceToNextWake();

  private:
    const bool autoAdvance;
    mutable std::mutex mu;
    std::condition_variable_any cv;
    Duration now{};  // since the start; guarded by mu
    int year;        // guarded by mu
    // The wall time at now == 0, once set; guarded by mu.
    std::optional<std::time_t> wallAtStart;
    std::vector<double> sleeps;
    // One per sleeper not yet due; a sleeper is taken off as soon as the time
    // reaches it, so WaitSleepers never counts one that is waking up.
    struct Wake {
        Duration at;
        uint64_t id;
    };
    std::vector<Wake> wakes;
    uint64_t nextId = 0;
    void dropDue();
    Duration earliest() const {
        Duration e = wakes.front().at;
        for (const auto& w : wakes) e = std::min(e, w.at);
        return e;
    }
};

}  // namespace quorvan_testing
