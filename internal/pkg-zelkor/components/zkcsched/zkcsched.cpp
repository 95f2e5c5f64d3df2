/*
 * Runs an operation on a task of its own once a delay has passed, by polling a clock. Bad
 * arguments throw on the calling thread, while later failures happen inside the task, where
 * CatchAll passes them to the error callback. Stopping the owning group ends the wait early.
 */
#include "components/zkcsched/zkcsched.hpp"

#include "components/zkcerror/zkcerror.hpp"

namespace zkcsched {

void ScheduleContext::Schedule(ScheduleFunction callback, ScheduleErrorFunction onError,
                               std::chrono::duration<double> delay, uint16_t pollSeconds) const {
    if (!callback) throw zkcerror::TextError("Impossible to ScheduleGo with null callback");
    if (pollSeconds == 0) throw zkcerror::TextError("Impossible to ScheduleGo with 0 secs");
    zkcclock::Clock* c = clock ? clock : &zkcclock::System();
    zkctask::TaskGroup& owner = tasks ? *tasks : ProcessTasks();
    owner.Spawn("scheduled", [callback = std::move(callback), onError = std::move(onError), delay,
                              pollSeconds, c](std::stop_token stop) {
        zkcerror::CatchAll(
            [&] {
                // Taken inside the task, so the delay counts from when the task starts running,
                // not from the call to Schedule.
                const auto deadline = zkcclock::Deadline(*c, delay.count());
                while (c->Now() < deadline) {
                    // The owner is going: the operation is not run.
                    if (!c->SleepFor(pollSeconds, stop)) return;
                }
                callback();
            },
            [&](const std::exception_ptr& failure) {
                if (onError) onError(failure);
            });
    });
}

zkctask::TaskGroup& ProcessTasks() {
    // Never deleted, so no destructor runs on the group at process exit.
    static zkctask::TaskGroup* group = new zkctask::TaskGroup("scheduler");
    return *group;
}

}  // namespace zkcsched
