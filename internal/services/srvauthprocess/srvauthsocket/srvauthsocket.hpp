// The authentication-hash service: other processes connect, send
// "first,second" ending with a NUL byte and get the 64-character hash back.
// One thread serves every connection: it accepts as long as clients come,
// answers each request as soon as it is complete, and holds at most
// auth_max_connections that are still sending theirs; at that cap a new
// connection takes a place of the local user holding the most (the oldest
// of them), so that one user's crowd cannot push out another user's
// request that arrives in pieces. Malformed, oversized or
// late requests (not complete auth_request_timeout_s after their accept) are
// closed without a reply, and so is a connection that loses its place. A
// connection that has sent nothing yet waits in the kernel, not accepted, for
// up to a second.
#pragma once

#include <cstdint>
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

    // Serves on the calling thread until Stop: accepts, reads and answers
    // every connection. Reads auth_request_timeout_s and
    // auth_max_connections once, when it starts.
    void Run();

    // Ends Run, which closes the connections it holds without a reply, and
    // waits for it to return. Idempotent; the destructor calls it.
    void Stop();

  private:
    int fd_ = -1;
    int wake_ = -1;   // eventfd: Stop wakes Run through it
    int epoll_ = -1;  // what Run waits on: the listener, the wake-up, the connections
    uint16_t port_ = 0;
    zkctask::Mutex mu_;
    zkctask::CondVar changed_;
    bool stopping_ GUARDED_BY(mu_) = false;
    bool running_ GUARDED_BY(mu_) = false;
};

// Opens the listener on the auth_listen setting and serves until `stop` is
// requested (the open connections are then closed without a reply). When
// the listener cannot be opened it returns quietly and the service is simply
// absent.
void StartListen(std::stop_token stop);

}  // namespace srvauthsocket
