/*
 * Checks the scheduler's argument errors, polling times, early stop and failure routing. Timing
 * cases run on a fake clock that the test advances itself, so long delays cost no real time; the
 * others use the system clock with a zero delay. Promises and joined task groups carry results
 * from the scheduled thread to the test.
 */
#include "components/zkcsched/zkcsched.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "components/zkcerror/zkcerror.hpp"
#include "testing/fakeclock.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Scheduler, ArgumentFailuresStartNothing) {
    zkctask::TaskGroup tasks("test");
    zkcsched::ScheduleContext ctx{&tasks};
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
            ctx.Schedule(
                c.callback, [](const std::exception_ptr&) {}, 0s, c.poll);
            ADD_FAILURE() << "no failure";
        } catch (const zkcerror::TextError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    tasks.StopAndJoin();  // a started task with no delay would have run by now
    EXPECT_FALSE(ran);
}

// The delay is rounded up to whole polls: 45 s with a poll of 30 s sleeps twice and runs at 60 s,
// and so does a delay of exactly 60 s. Zero and negative delays are already due at the first
// check.
TEST(Scheduler, RunsAtTheFirstPollAtOrAfterTheDelay) {
    struct Case {
        double delay;
        uint16_t poll;
        std::vector<double> sleeps;  // the polls slept before the run
    } cases[] = {
        {0, 30, {}},                                            // no sleep before the first check
        {-5, 30, {}},       {1, 30, {30}}, {45, 30, {30, 30}},  // two polls cover 45 s
        {60, 30, {30, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        quorvan_testing::FakeClock clock;
        zkctask::TaskGroup tasks("test");
        std::promise<std::thread::id> ran;
        zkcsched::ScheduleContext{&tasks, &clock}.Schedule(
            [&] { ran.set_value(std::this_thread::get_id()); }, [](const std::exception_ptr&) {},
            std::chrono::duration<double>(c.delay), c.poll);
        auto f = ran.get_future();
        for (size_t i = 0; i < c.sleeps.size(); ++i) {
            // The task must be asleep before time moves; otherwise the advance could come before
            // the sleep it is meant to end.
            ASSERT_TRUE(clock.WaitSleepers(1));
            EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
            clock.AdvanceToNextWake();
        }
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        // The callback reported its own thread id, which shows that it did not run inside the call
        // to Schedule.
        EXPECT_NE(f.get(), std::this_thread::get_id());
        EXPECT_EQ(clock.Sleeps(), c.sleeps);
        EXPECT_EQ(clock.Elapsed(), c.poll * c.sleeps.size());
    }
}

TEST(Scheduler, AStoppedOwnerEndsAWaitingTaskWithoutRunningIt) {
    quorvan_testing::FakeClock clock;
    std::atomic<bool> ran{false}, failed{false};
    // Declared after the clock and the flags, so it is destroyed before them and its task cannot
    // outlive what it refers to.
    zkctask::TaskGroup tasks("test");
    zkcsched::ScheduleContext{&tasks, &clock}.Schedule(
        [&] { ran = true; }, [&](const std::exception_ptr&) { failed = true; }, 3600s, 30);
    // Makes sure that the stop interrupts a real wait, not a task that has yet to begin.
    ASSERT_TRUE(clock.WaitSleepers(1));
    tasks.StopAndJoin();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(failed);
}

TEST(Scheduler, OnTheRealClockADelayOfZeroRunsAtOnce) {
    std::promise<void> ran;
    auto start = Clock::now();
    zkcsched::ScheduleContext{}.Schedule([&] { ran.set_value(); }, [](const std::exception_ptr&) {},
                                         0s, 30);
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(Scheduler, FailuresGoToTheErrorCallbackOnly) {
    std::promise<std::string> failed;
    // With no group given, the task belongs to ProcessTasks(), which the test does not join, so
    // the future is the only signal that the callback ran.
    zkcsched::ScheduleContext{}.Schedule(
        [] { throw zkcerror::SysError(1, "scheduled failure"); },
        [&](const std::exception_ptr& e) { failed.set_value(zkcerror::FailureText(e)); }, 0s, 1);
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "scheduled failure");

    bool done = false, errorCalled = false;
    {
        // The inner scope ends the group before the plain bool flags are read.
        zkctask::TaskGroup tasks("test");
        zkcsched::ScheduleContext{&tasks}.Schedule(
            [&] { done = true; }, [&](const std::exception_ptr&) { errorCalled = true; }, 0s, 1);
        ASSERT_TRUE(tasks.WaitIdle(5s));
    }  // joined: both flags are final
    EXPECT_TRUE(done);
    EXPECT_FALSE(errorCalled);
}

}  // namespace
