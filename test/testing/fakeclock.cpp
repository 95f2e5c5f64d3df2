/*
 * Keeps a time that only calls move and parks sleepers on one condition variable. A sleep of
 * positive length records its wake-up, notifies those counting sleepers and blocks until an
 * advance reaches that point or its stop token fires. Advances move the time and drop the due
 * entries under one lock, so other threads see the two agree.
 */
#include "testing/fakeclock.hpp"

#include <algorithm>

namespace quorvan_testing {

using zkcclock::Seconds;

zkcclock::Clock::TimePoint FakeClock::Now() const {
    std::lock_guard<std::mutex> g(mu);
    return TimePoint{} + now;
}

int FakeClock::LocalYear() const {
    std::lock_guard<std::mutex> g(mu);
    return year;
}

std::time_t FakeClock::WallTime() const {
    std::lock_guard<std::mutex> g(mu);
    if (!wallAtStart) return zkcclock::WallSeconds();
    return *wallAtStart + std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

void FakeClock::SetWallTime(std::time_t t) {
    std::lock_guard<std::mutex> g(mu);
    // Stores the wall time as it was at time zero: setting 1000 after 5 s stores 995, and WallTime
    // then gives 1003 after 8 s.
    wallAtStart = t - std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

void FakeClock::SetYear(int y) {
    std::lock_guard<std::mutex> g(mu);
    year = y;
}

bool FakeClock::SleepFor(double seconds, std::stop_token stop) {
    std::unique_lock<std::mutex> g(mu);
    sleeps.push_back(seconds);
    // Zero, negative and NaN lengths return here without blocking, though already recorded in
    // sleeps.
    if (!(seconds > 0)) return !stop.stop_requested();
    if (autoAdvance) {
        now += Seconds(seconds);
        cv.notify_all();
        return !stop.stop_requested();
    }
    const Duration wake = now + Seconds(seconds);
    // Two sleepers may share a wake-up time, so the id tells which entry to take off.
    const uint64_t id = nextId++;
    wakes.push_back({wake, id});
    cv.notify_all();  // WaitSleepers looks at the count
    cv.wait(g, stop, [&] { return now >= wake; });
    // Taken off by the advance that made it due, or here when stopped.
    wakes.erase(
        std::remove_if(wakes.begin(), wakes.end(), [&](const Wake& w) { return w.id == id; }),
        wakes.end());
    cv.notify_all();
    // The time decides, not the token: a sleeper that came due returns true even if a stop was
    // requested too.
    return now >= wake;
}

void FakeClock::dropDue() {
    wakes.erase(
        std::remove_if(wakes.begin(), wakes.end(), [&](const Wake& w) { return w.at <= now; }),
        wakes.end());
}

void FakeClock::Advance(double seconds) {
    std::lock_guard<std::mutex> g(mu);
    now += Seconds(seconds);
    dropDue();
    cv.notify_all();
}

double FakeClock::Elapsed() const {
    std::lock_guard<std::mutex> g(mu);
    return std::chrono::duration<double>(now).count();
}

std::vector<double> FakeClock::Sleeps() const {
    std::lock_guard<std::mutex> g(mu);
    return sleeps;
}

size_t FakeClock::Sleepers() const {
    std::lock_guard<std::mutex> g(mu);
    return wakes.size();
}

bool FakeClock::WaitSleepers(size_t n, std::chrono::duration<double> limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return wakes.size() >= n; });
}

std::optional<double> FakeClock::NextWake() const {
    std::lock_guard<std::mutex> g(mu);
    // earliest reads the front entry, so an empty list must leave first.
    if (wakes.empty()) return std::nullopt;
    return std::chrono::duration<double>(earliest() - now).count();
}

std::optional<double> FakeClock::AdvanceToNextWake() {
    std::lock_guard<std::mutex> g(mu);
    if (wakes.empty()) return std::nullopt;
    const Duration step = std::max(Duration{}, earliest() - now);
    now += step;
    dropDue();
    cv.notify_all();
    return std::chrono::duration<double>(step).count();
}

}  // namespace quorvan_testing
