/*
 * Exercises a task group on real threads: starting, listing, system naming, stopping, waiting,
 * joining from inside and a body that throws. Bodies report back through promises and atomics
 * captured by reference, and the tests wait on a future or on WaitIdle before reading them. Long
 * sleeps run on the real clock, so a stop that fails to reach a task shows up as a missed time
 * bound.
 */
#include "components/zkctask/zkctask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "components/zkcclock/zkcclock.hpp"
#include "testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace qt = quorvan_testing;

bool listed(const std::string& owner, const std::string& name) {
    auto all = zkctask::List();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& t) { return t.Owner == owner && t.Name == name; });
}

// The name the operating system shows for each thread of this process.
std::vector<std::string> systemThreadNames() {
    std::vector<std::string> names;
    // Each thread has a directory here whose comm file holds its name and a newline, which getline
    // drops. A thread that ends during the walk may leave an empty name.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        std::getline(in, n);
        names.push_back(n);
    }
    return names;
}

TEST(TaskGroup, TasksAreListedNamedAndStoppedByTheirOwner) {
    std::promise<void> started;
    // Starts true so that the later false can only come from SleepFor returning early.
    std::atomic<bool> slept{true};
    {
        zkctask::TaskGroup group("test-owner");
        ASSERT_TRUE(group.Spawn("sleeper-with-a-long-name", [&](std::stop_token stop) {
            started.set_value();
            // An hour on the real clock: only the owner's stop ends it.
            slept = zkcclock::System().SleepFor(3600, stop);
        }));
        // Without this wait the stop could arrive before the body has begun its sleep.
        started.get_future().wait();
        EXPECT_TRUE(listed("test-owner", "sleeper-with-a-long-name"));
        auto names = systemThreadNames();
        // The system keeps 15 characters: "sleeper-with-a-" is 7 + 1 + 4 + 1 + 1 + 1.
        EXPECT_NE(std::find(names.begin(), names.end(), "sleeper-with-a-"), names.end());
        EXPECT_EQ(group.Running(), 1u);

        auto begin = std::chrono::steady_clock::now();
        group.StopAndJoin();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_FALSE(slept);
        EXPECT_FALSE(listed("test-owner", "sleeper-with-a-long-name"));
        // A stopped owner starts nothing more.
        EXPECT_FALSE(group.Spawn("late", [](std::stop_token) { ADD_FAILURE() << "ran"; }));
    }
}

TEST(TaskGroup, FinishedTasksAreReapedAndJoinFromATaskWaitsForTheOthers) {
    zkctask::TaskGroup group("reaper");
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        group.Spawn("short", [&](std::stop_token) { ++ran; });
    }
    ASSERT_TRUE(group.WaitIdle(5s));
    EXPECT_EQ(ran, 50);
    EXPECT_EQ(group.Running(), 0u);

    // A task that ends its group from inside must not wait for itself.
    std::promise<void> otherEnded;
    group.Spawn("other", [&](std::stop_token stop) {
        zkcclock::System().SleepFor(3600, stop);
        otherEnded.set_value();
    });
    std::promise<void> joined;
    group.Spawn("closer", [&](std::stop_token) {
        group.StopAndJoin();
        joined.set_value();
    });
    EXPECT_EQ(joined.get_future().wait_for(5s), std::future_status::ready);
    // A zero wait suffices: "closer" sets its promise after Join returns, and Join returns only
    // once "other" has ended.
    EXPECT_EQ(otherEnded.get_future().wait_for(0s), std::future_status::ready);
}

TEST(TaskGroup, AFailureEscapingABodyIsLoggedAndEndsOnlyThatTask) {
    qt::Sandbox box;
    box.Install();
    zkctask::TaskGroup group("failing");
    // Capture begins before the spawn, since the thrower may log at once on its own thread.
    testing::internal::CaptureStdout();
    group.Spawn("thrower", [](std::stop_token) { throw std::runtime_error("stray failure"); });
    ASSERT_TRUE(group.WaitIdle(5s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "stray failure\n");
    std::atomic<bool> ran{false};
    group.Spawn("after", [&](std::stop_token) { ran = true; });
    ASSERT_TRUE(group.WaitIdle(5s));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(box.Actions().empty());  // logged, no reboot
}

}  // namespace
