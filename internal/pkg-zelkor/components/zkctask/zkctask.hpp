// Tasks that run on threads of their own, each belonging to an owner.
//
// Every thread of the agent is started through a TaskGroup: the owner can
// ask its tasks to stop (they see it on the stop token they are given, and
// the clock's sleeps end early on it) and waits for them when it goes away,
// so nothing outlives what it uses. Each task has a short name, shown by the
// operating system (ps -T, /proc/<pid>/task/*/comm) and by List().
//
// The data tasks share is guarded by a Mutex, whose rules the compiler checks
// (the clang preset builds with -Wthread-safety): a field marked
// GUARDED_BY(mu) is touched only under mu, an operation marked REQUIRES(mu)
// is called only with mu held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#if defined(__clang__)
#define ZK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZK_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) ZK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZK_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ZK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zkctask {

// A mutex the thread-safety analysis knows about.
class CAPABILITY("mutex") Mutex {
  public:
    void Lock() ACQUIRE() { mu.lock(); }
    void Unlock() RELEASE() { mu.unlock(); }
    // Tells the analysis that the caller holds it (nothing is checked at run time).
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    friend class CondVar;
    std::mutex mu;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu(mu) { mu->Lock(); }
    ~MutexLock() RELEASE() { mu->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex* const mu;
};

// A condition variable for waits under a Mutex, which the waiter holds.
class CondVar {
  public:
    void NotifyAll() { cv.notify_all(); }
    // Waits until `pred` holds (checked with `mu` held).
    template <typename Pred>
    void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
        std::unique_lock<std::mutex> g(mu.mu, std::adopt_lock);
        cv.wait(g, pred);
        g.release();
    }
    // As Wait, at most `limit`; the last value of `pred`.
    template <typename Pred>
    bool WaitFor(Mutex& mu, std::chrono::duration<double> limit, Pred pred) REQUIRES(mu) {
        std::unique_lock<std::mutex> g(mu.mu, std::adopt_lock);
        bool ok = cv.wait_for(g, limit, pred);
        g.release();
        return ok;
    }

  private:
    std::condition_variable cv;
};

// A task's body. It should begin with its own catch-all; a failure that
// still escapes is logged by the group and ends only that task.
using Body = std::function<void(std::stop_token stop)>;

class TaskGroup {
  public:
    // `owner` names the group in List().
    explicit TaskGroup(std::string owner);
    // Asks every task to stop and waits for them.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `body` on a new thread named `name` (the system shows the first
    // 15 characters) and returns at once. Once a stop was requested nothing
    // is started and false is returned. Throws std::system_error when the
    // system cannot make a thread.
    bool Spawn(const std::string& name, Body body);

    // Tasks see the request on their stop token; later Spawns are refused.
    void RequestStop();
    // Waits for every task to end. From a task of this group it waits for
    // the others only.
    void Join();
    // Joins the threads of tasks whose bodies have returned; waits for no
    // running task.
    void Reap();
    void StopAndJoin() {
        RequestStop();
        Join();
    }

    bool StopRequested() const { return stop.stop_requested(); }
    std::stop_token StopToken() const { return stop.get_token(); }
    const std::string& Owner() const { return owner; }
    // Tasks started and not yet ended.
    size_t Running() const;
    // Waits until no task of the group runs, at most `limit`; true when none does.
    bool WaitIdle(std::chrono::duration<double> limit) const;

  private:
    struct Task {
        std::thread thread;
        bool done = false;
    };
    void reapLocked() REQUIRES(mu);
    bool idleLocked() const REQUIRES(mu);

    const std::string owner;
    std::stop_source stop;
    mutable Mutex mu;
    mutable CondVar changed;
    std::list<Task> tasks GUARDED_BY(mu);
};

// The stack each thread reserves when nothing else is asked for it.
// kStackSize without a sanitizer; a sanitizer's build keeps the C library's
// default, as its instrumented frames are several times larger.
extern const size_t kStackSize;

// Makes kStackSize the stack of every thread the process starts from now on
// (the agent's tasks and any a library starts). Called once by main before
// any thread exists; false when the C library refuses it.
bool UseTaskStacks();

// One live task: the owner's and the task's names.
struct TaskInfo {
    std::string Owner;
    std::string Name;
};

// Every task of the process that has started and not ended, in start order.
std::vector<TaskInfo> List();

}  // namespace zkctask
