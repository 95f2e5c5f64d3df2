#include "components/zkctask/zkctask.hpp"

#include <pthread.h>

#include <atomic>

#include "components/zkcerror/zkcerror.hpp"

namespace zkctask {
namespace {

// The live tasks of the process. Made once and never freed: a task of a
// process-wide owner may still end while the process exits.
struct Registry {
    std::mutex mu;
    std::list<TaskInfo> tasks;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Lists the calling thread under its owner and name while it lives.
class Listed {
  public:
    Listed(const std::string& owner, const std::string& name) {
        auto& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        it = r.tasks.insert(r.tasks.end(), TaskInfo{owner, name});
    }
    ~Listed() {
        auto& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.tasks.erase(it);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

  private:
    std::list<TaskInfo>::iterator it;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZK_SANITIZED 1
#endif
#endif

// Each thread otherwise reserves the C library's default: 8 MiB with glibc
// (the stack limit of the shell that started the agent), which on a gateway
// without overcommit is memory set aside, and 128 KiB with musl. The deepest
// use is decoding the most deeply nested JSON a request may bring (1,000
// levels: 229 KB on amd64, 247 KB on aarch64, 382 KB on s390x, whose frames
// are the largest; zkcser_test holds it under half of this); the TLS
// handshakes, name look-ups and the rest of a request stay under 40 KB.
#if defined(ZK_SANITIZED)
const size_t kStackSize = 0;
#else
const size_t kStackSize = 1024 * 1024;
#endif

bool UseTaskStacks() {
    if (kStackSize == 0) return true;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    bool ok = ::pthread_attr_setstacksize(&attr, kStackSize) == 0 &&
              ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    return ok;
}

TaskGroup::TaskGroup(std::string owner) : owner(std::move(owner)) {}

TaskGroup::~TaskGroup() {
    StopAndJoin();
}

void TaskGroup::reapLocked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done && it->thread.joinable()) {
            // Its body has returned; only the thread's own exit is left.
            it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskGroup::Spawn(const std::string& name, Body body) {
    MutexLock g(&mu);
    if (stop.stop_requested()) return false;
    reapLocked();
    auto it = tasks.emplace(tasks.end());
    try {
        it->thread =
            std::thread([this, it, name, body = std::move(body), token = stop.get_token()] {
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                {
                    Listed listed(owner, name);
                    // Bodies arm their own catch-all; this one keeps a stray
                    // failure from ending the process.
                    zkcerror::CatchAll([&] { body(token); }, zkcerror::LogError);
                }
                MutexLock g(&mu);
                it->done = true;
                changed.NotifyAll();
            });
    } catch (...) {
        // No thread was made: forget the entry and let the caller see why.
        tasks.erase(it);
        throw;
    }
    return true;
}

void TaskGroup::Reap() {
    MutexLock g(&mu);
    reapLocked();
}

void TaskGroup::RequestStop() {
    stop.request_stop();
}

void TaskGroup::Join() {
    const auto self = std::this_thread::get_id();
    for (;;) {
        std::list<Task> ending;
        {
            MutexLock g(&mu);
            for (auto it = tasks.begin(); it != tasks.end();) {
                auto next = std::next(it);
                if (it->thread.get_id() != self) ending.splice(ending.end(), tasks, it);
                it = next;
            }
        }
        if (ending.empty()) return;
        for (auto& t : ending) {
            if (t.thread.joinable()) t.thread.join();
        }
    }
}

size_t TaskGroup::Running() const {
    MutexLock g(&mu);
    size_t n = 0;
    for (const auto& t : tasks) n += t.done ? 0 : 1;
    return n;
}

bool TaskGroup::idleLocked() const {
    for (const auto& t : tasks) {
        if (!t.done) return false;
    }
    return true;
}

bool TaskGroup::WaitIdle(std::chrono::duration<double> limit) const {
    MutexLock g(&mu);
    return changed.WaitFor(mu, limit, [&]() REQUIRES(mu) { return idleLocked(); });
}

std::vector<TaskInfo> List() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    return {r.tasks.begin(), r.tasks.end()};
}

}  // namespace zkctask
