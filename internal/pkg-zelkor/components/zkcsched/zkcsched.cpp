#include "components/zkcsched/zkcsched.hpp"

#include <thread>

#include "components/zkcerror/zkcerror.hpp"

namespace zkcsched {

void ScheduleContext::Schedule(ScheduleFunction callback, ScheduleErrorFunction onError,
                               std::chrono::duration<double> delay, uint16_t pollSeconds) const {
    if (!callback) throw zkcerror::TextError("Impossible to ScheduleGo with null callback");
    if (pollSeconds == 0) throw zkcerror::TextError("Impossible to ScheduleGo with 0 secs");
    std::thread([callback = std::move(callback), onError = std::move(onError), delay, pollSeconds] {
        zkcerror::CatchAll(
            [&] {
                const auto deadline = std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
                while (std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::seconds(pollSeconds));
                }
                callback();
            },
            [&](const std::exception_ptr& failure) {
                if (onError) onError(failure);
            });
    }).detach();
}

}  // namespace zkcsched
