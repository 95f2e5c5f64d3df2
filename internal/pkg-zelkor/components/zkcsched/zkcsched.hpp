// The delayed-task scheduler: run an operation once, after a delay, on a
// thread of its own, checking the deadline every poll interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

namespace zkcsched {

using ScheduleFunction = std::function<void()>;
using ScheduleErrorFunction = std::function<void(const std::exception_ptr&)>;

struct ScheduleContext {
    // Throws TextError for a missing callback or a zero poll interval, before
    // anything starts. A failure of the callback goes to `onError`.
    void Schedule(ScheduleFunction callback, ScheduleErrorFunction onError,
                  std::chrono::duration<double> delay, uint16_t pollSeconds) const;
};

}  // namespace zkcsched
