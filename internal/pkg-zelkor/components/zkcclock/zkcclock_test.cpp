/*
 * Tests the machine's clock with short real waits, and the fake clock with time that the test
 * moves by hand. The fake's sleepers run on threads of their own, so the test waits for a sleeper
 * to be registered before it moves the time or requests a stop.
 */
#include "components/zkcclock/zkcclock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/fakeclock.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepsAndEndsEarlyOnStop) {
    auto& clock = zkcclock::System();
    auto begin = clock.Now();
    EXPECT_TRUE(clock.SleepFor(0.05));
    EXPECT_GE(clock.Now() - begin, 50ms);
    EXPECT_TRUE(clock.SleepFor(-1));
    EXPECT_GE(clock.LocalYear(), 2024);

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    begin = clock.Now();
    EXPECT_FALSE(clock.SleepFor(3600, stop.get_token()));
    // Far below the hour asked for, yet generous enough for a slow machine.
    EXPECT_LT(clock.Now() - begin, 5s);
    stopper.join();
    EXPECT_FALSE(clock.SleepFor(1, stop.get_token()));  // already stopped: at once
}

TEST(FakeClock, SleepersWakeWhenTheTestMovesTheTime) {
    quorvan_testing::FakeClock clock;
    std::promise<bool> woke;
    std::thread sleeper([&] { woke.set_value(clock.SleepFor(60)); });
    ASSERT_TRUE(clock.WaitSleepers(1));
    EXPECT_EQ(clock.NextWake(), 60);
    clock.Advance(59.5);
    auto f = woke.get_future();
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    // 60 - 59.5 leaves 0.5; these values are exact in binary, so comparing for equality works.
    EXPECT_EQ(clock.AdvanceToNextWake(), 0.5);
    EXPECT_TRUE(f.get());
    sleeper.join();
    EXPECT_EQ(clock.Elapsed(), 60);
    EXPECT_EQ(clock.Sleeps(), std::vector<double>{60});
    EXPECT_EQ(clock.Sleepers(), 0u);

    std::stop_source stop;
    std::thread stopped([&] { EXPECT_FALSE(clock.SleepFor(10, stop.get_token())); });
    ASSERT_TRUE(clock.WaitSleepers(1));
    stop.request_stop();
    stopped.join();
    // A stopped sleep moves no time.
    EXPECT_EQ(clock.Elapsed(), 60);

    // In this mode a sleep advances the time itself: 10 + 2.5 gives 12.5.
    quorvan_testing::FakeClock automatic(true);
    EXPECT_TRUE(automatic.SleepFor(10));
    EXPECT_TRUE(automatic.SleepFor(2.5));
    EXPECT_EQ(automatic.Elapsed(), 12.5);
}

}  // namespace
