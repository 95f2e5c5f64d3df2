// The authentication-hash service: other processes connect, send
// "first,second" ending with a NUL byte and get the 64-character hash back.
// One task per connection, owned by the listener, at most
// auth_max_connections at once (further clients wait in the listen queue
// until one ends); malformed, oversized or late requests (not complete
// auth_request_timeout_s after their accept) are closed without a reply.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "components/zkctask/zkctask.hpp"

namespace srvauthsocket {

// The largest request accepted, its NUL included.
constexpr size_t kMaxRequest = 64 * 1024;

// What the bytes a connection has received so far call for.
struct Verdict {
    enum Kind {
        NeedMore,  // no NUL yet and room for more: read on
        Reply,     // write `reply` (64 characters), then close
        Close,     // close without a reply
    };
    Kind kind = NeedMore;
    std::string reply;
};

// The request parser of a connection, apart from its socket. `received` is
// everything the connection has sent from its first byte on; a caller that
// gets NeedMore appends what arrives next and asks again. The request is the
// bytes up to and including the first NUL; whatever follows it is ignored. It
// must hold exactly one comma and at least one character plus the NUL after
// it; otherwise, or when kMaxRequest bytes hold no NUL, the answer is Close.
// Pure: reads only the hash secrets of zkcsettings::Current() (install them
// first), keeps no state; no input makes it throw (only a failing allocation
// or digest could).
Verdict ParseRequest(std::string_view received);

// A listening socket of the service and the connections it accepted.
class Listener {
  public:
    // Opens the listener on "host:port"; an empty host means every local
    // address, port 0 any free port. Throws when it cannot be opened.
    explicit Listener(const std::string& address);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The bound port.
    uint16_t Port() const { return port_; }

    // Accepts connections until Stop, each handled on a task ("auth-conn")
    // of the listener's own.
    void Run();

    // Ends Run, closes the open connections without a reply and waits for
    // their tasks. Idempotent; the destructor calls it.
    void Stop();

    // The open connections, shared by Run, Stop and the connection tasks.
    struct Connections {
        zkctask::Mutex mu;
        zkctask::CondVar cv;
        std::set<int> fds GUARDED_BY(mu);
        bool stopping GUARDED_BY(mu) = false;
        bool running GUARDED_BY(mu) = false;
        bool full GUARDED_BY(mu) = false;  // Run stopped accepting at the cap
        int wake = -1;                     // eventfd that wakes Run: stop, or room again
    };

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::shared_ptr<Connections> conns_;
    // Declared last: destroyed first, after Stop has joined its tasks.
    zkctask::TaskGroup tasks_{"auth"};
};

// Opens the listener on the auth_listen setting and serves until `stop` is
// requested (the open connections are then closed without a reply). When
// the listener cannot be opened it returns quietly and the service is simply
// absent.
void StartListen(std::stop_token stop);

}  // namespace srvauthsocket
