// The delayed-task scheduler: run an operation once, after a delay, on a
// thread of its own, checking the deadline every poll interval.
//
// The scheduled threads belong to a task group (the caller's, or one of the
// process): when the group is stopped a waiting task ends at once without
// running its operation. The delay is measured on a clock (the system's
// unless one is given).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "components/zkcclock/zkcclock.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcsched {

using ScheduleFunction = std::function<void()>;
using ScheduleErrorFunction = std::function<void(const std::exception_ptr&)>;

struct ScheduleContext {
    zkctask::TaskGroup* tasks = nullptr;  // owner of the threads; none: ProcessTasks()
    zkcclock::Clock* clock = nullptr;     // none: the system clock

    // Throws TextError for a missing callback or a zero poll interval, before
    // anything starts. A failure of the callback goes to `onError`.
    void Schedule(ScheduleFunction callback, ScheduleErrorFunction onError,
                  std::chrono::duration<double> delay, uint16_t pollSeconds) const;
};

// The owner of the threads scheduled without one; it lives as long as the process.
zkctask::TaskGroup& ProcessTasks();

}  // namespace zkcsched
