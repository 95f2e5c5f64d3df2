/*
 * Runs the event bus with real handler threads and checks what a caller may rely on: firing does
 * not wait for handlers, an unbound name throws, a handler's contained failure leaves the others
 * running, and destroying a bus waits for its threads. The first three tests each build their own
 * bus, so their bindings stay apart; the last looks at the process-wide one. Handlers report back
 * through a mutex-guarded gate, or through an atomic flag where the bus's destructor is the thing
 * waited on.
 */
#include "components/zkccbevent/zkccbevent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "components/zkcerror/zkcerror.hpp"
#include "testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

// A gate the test opens; handlers wait on it so the test can see that the
// firing call returned before they finished.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int finished = 0;
    // The predicate is tested before sleeping, so a handler that arrives after release() passes
    // straight through.
    void wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard lk(m);
        open = true;
        // Handlers and the test wait on the same cv for different conditions; notify_one could
        // wake the wrong one.
        cv.notify_all();
    }
    void done() {
        std::lock_guard lk(m);
        ++finished;
        cv.notify_all();
    }
    // The match is exact: with n = 1, a count already at 2 would run into the 5 s limit and return
    // false.
    bool waitFinished(int n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 5s, [&] { return finished == n; });
    }
};

TEST(EventBus, HandlersRunOnTheirOwnThreadsAndNotifyDoesNotWait) {
    zkccbevent::zelkorCallbackEvent bus;
    Gate gate;
    std::mutex m;
    std::vector<std::thread::id> threads;
    std::vector<std::string> payloads;
    auto handler = [&](const std::string& name, const std::any& payload) {
        {
            std::lock_guard lk(m);
            threads.push_back(std::this_thread::get_id());
            payloads.push_back(name + ":" + std::any_cast<std::string>(payload));
        }
        gate.wait();
        gate.done();
    };
    bus.RegisterCallbackEvent("CBE_TEST", handler);
    // Registering the same callable twice binds two entries, hence two threads from one firing.
    bus.RegisterCallbackEvent("CBE_TEST", handler);
    bus.NotifyCallbackEvent("CBE_TEST", std::string("data"));
    EXPECT_EQ(gate.finished, 0);  // returned while both handlers are held
    // A task is listed once its thread runs: both have when both are held.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lk(m);
            if (threads.size() == 2) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the handlers did not start";
        std::this_thread::sleep_for(1ms);
    }
    int listed = 0;
    for (const auto& t : zkctask::List()) listed += t.Owner == "event-bus" && t.Name == "CBE_TEST";
    EXPECT_EQ(listed, 2);
    gate.release();
    // Both handlers filled the vectors before calling done(), and the gate's mutex orders those
    // writes before this return, so the reads below need no lock on m.
    ASSERT_TRUE(gate.waitFinished(2));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(payloads, (std::vector<std::string>{"CBE_TEST:data", "CBE_TEST:data"}));
}

TEST(EventBus, UnknownEventRaisesAndAFailingHandlerStopsNoOther) {
    zkccbevent::zelkorCallbackEvent bus;
    try {
        bus.NotifyCallbackEvent("CBE_SML_RESTART_SCHEDULED_ACCESS", {});
        FAIL() << "no failure";
    } catch (const zkcerror::TextError& e) {
        EXPECT_STREQ(e.what(),
                     "Event not found, impossible to notify 'CBE_SML_RESTART_SCHEDULED_ACCESS'");
    }

    // The failing handler has its own catch-all, as every handler of the agent does.
    Gate gate;
    // Bound first, so its thread is also started first.
    bus.RegisterCallbackEvent("CBE_TEST", [](const std::string&, const std::any&) {
        zkcerror::CatchAll([] { throw zkcerror::TextError("handler failed"); },
                           [](const std::exception_ptr&) {});
    });
    bus.RegisterCallbackEvent("CBE_TEST", [&](const std::string&, const std::any& payload) {
        EXPECT_FALSE(payload.has_value());
        gate.done();
    });
    bus.NotifyCallbackEvent("CBE_TEST", {});
    // Only the second handler calls done(), so one finish is the full count.
    EXPECT_TRUE(gate.waitFinished(1));
}

TEST(EventBus, DestroyingABusWaitsForItsHandlers) {
    // Declared outside the bus's scope, because the handler writes it while the bus is being
    // destroyed.
    std::atomic<bool> finished{false};
    {
        zkccbevent::zelkorCallbackEvent bus;
        bus.RegisterCallbackEvent("CBE_SLOW", [&](const std::string&, const std::any&) {
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        bus.NotifyCallbackEvent("CBE_SLOW", {});
    }
    // Without the wait in the destructor, this would be read while the handler still sleeps.
    EXPECT_TRUE(finished);
}

TEST(EventBus, OneProcessWideBus) {
    EXPECT_EQ(&zkccbevent::GetCallbackEvent(), &zkccbevent::GetCallbackEvent());
}

}  // namespace
