#include "components/zkcsched/zkcsched.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "components/zkcerror/zkcerror.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Scheduler, ArgumentFailuresStartNothing) {
    zkcsched::ScheduleContext ctx;
    bool ran = false;
    struct Case {
        zkcsched::ScheduleFunction callback;
        uint16_t poll;
        const char* message;
    } cases[] = {
        {nullptr, 1, "Impossible to ScheduleGo with null callback"},
        {[&] { ran = true; }, 0, "Impossible to ScheduleGo with 0 secs"},
    };
    for (auto& c : cases) {
        try {
            ctx.Schedule(c.callback, [](const std::exception_ptr&) {}, 0s, c.poll);
            ADD_FAILURE() << "no failure";
        } catch (const zkcerror::TextError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran);
}

// Schedules a callback and returns how long it took to run, and on which thread.
std::pair<double, std::thread::id> timeRun(std::chrono::duration<double> delay, uint16_t poll) {
    std::promise<std::thread::id> ran;
    auto start = Clock::now();
    zkcsched::ScheduleContext{}.Schedule([&] { ran.set_value(std::this_thread::get_id()); },
                                         [](const std::exception_ptr&) {}, delay, poll);
    auto f = ran.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return {-1, {}};
    auto id = f.get();
    return {std::chrono::duration<double>(Clock::now() - start).count(), id};
}

TEST(Scheduler, RunsAtTheFirstPollAtOrAfterTheDelay) {
    auto [atOnce, thread] = timeRun(0s, 30);  // no sleep before the first check
    EXPECT_GE(atOnce, 0);
    EXPECT_LT(atOnce, 0.5);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_LT(timeRun(-5s, 30).first, 0.5);

    double later = timeRun(1.5s, 1).first;  // two polls of one second cover 1.5 s
    EXPECT_GE(later, 1.9);
    EXPECT_LT(later, 3.0);
}

TEST(Scheduler, FailuresGoToTheErrorCallbackOnly) {
    std::promise<std::string> failed;
    zkcsched::ScheduleContext{}.Schedule([] { throw zkcerror::SysError(1, "scheduled failure"); },
                                         [&](const std::exception_ptr& e) {
                                             failed.set_value(zkcerror::FailureText(e));
                                         },
                                         0s, 1);
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "scheduled failure");

    std::promise<void> done;
    bool errorCalled = false;
    zkcsched::ScheduleContext{}.Schedule([&] { done.set_value(); },
                                         [&](const std::exception_ptr&) { errorCalled = true; }, 0s,
                                         1);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(errorCalled);
}

}  // namespace
