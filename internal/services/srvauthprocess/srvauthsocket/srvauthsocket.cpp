#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"

namespace srvauthsocket {
namespace {

std::system_error sysError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

using Deadline = std::chrono::steady_clock::time_point;

// Removes the connection from the open set and closes it; only once. A
// listener that stopped accepting at the cap is woken: there is room again.
void release(Listener::Connections& conns, int fd) {
    zkctask::MutexLock lock(&conns.mu);
    if (conns.fds.erase(fd) == 0) return;
    zkcstatus::SetAuthOpen(static_cast<int>(conns.fds.size()));
    ::close(fd);
    if (conns.full) {
        conns.full = false;
        uint64_t one = 1;
        ssize_t ignored = ::write(conns.wake, &one, sizeof one);
        (void)ignored;
    }
    conns.cv.NotifyAll();
}

// Milliseconds left until `deadline` for poll, rounded up; 0 once it passed.
int millisLeft(Deadline deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 2147483647));
}

// Reads until the request is complete and answers it. Nothing is written
// when the peer ends or fails first, or when the whole request is not in by
// `deadline`: one bound for the connection, not one per read, so a client
// that sends a byte now and then cannot keep its place for long.
void handleConnection(int fd, Deadline deadline) {
    std::string received;
    char buf[4096];
    for (;;) {
        // Never more than kMaxRequest in all, so the parser sees where the
        // limit falls. Most requests are already there when the thread
        // starts: read first, wait only when nothing is ready.
        size_t room = std::min(sizeof buf, kMaxRequest - received.size());
        ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            int left = millisLeft(deadline);
            if (left == 0) return;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, left);
            if (r == 0) return;
            if (r < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;
        received.append(buf, static_cast<size_t>(n));
        // Only the new bytes are looked at until a NUL or the limit arrives;
        // the parser then sees the whole request once.
        if (!std::memchr(buf, '\0', static_cast<size_t>(n)) && received.size() < kMaxRequest)
            continue;
        Verdict v = ParseRequest(received);
        if (v.kind == Verdict::NeedMore) continue;  // not reached: a NUL or the limit is in
        if (v.kind == Verdict::Reply) {
            // A failed write is not retried; only a reply sent whole counts
            // as answered. MSG_NOSIGNAL keeps a peer that already left from
            // killing the process.
            ssize_t sent = ::send(fd, v.reply.data(), v.reply.size(), MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(v.reply.size())) zkcstatus::NoteAuthAnswered();
        }
        return;
    }
}

std::chrono::steady_clock::duration requestTimeout() {
    double s = std::clamp(zkcsettings::Current().auth_request_timeout_s, 0.0, 1e6);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

size_t maxConnections() {
    return static_cast<size_t>(std::max(1, zkcsettings::Current().auth_max_connections));
}

bool resourceShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Verdict ParseRequest(std::string_view received) {
    const std::string_view window = received.substr(0, kMaxRequest);
    const size_t nul = window.find('\0');
    if (nul == std::string_view::npos) {
        return {window.size() == kMaxRequest ? Verdict::Close : Verdict::NeedMore, {}};
    }
    const std::string_view request = window.substr(0, nul + 1);
    const size_t comma = request.find(',');
    if (comma == std::string_view::npos || request.find(',', comma + 1) != std::string_view::npos)
        return {Verdict::Close, {}};
    // The second text keeps its NUL. The hash skips its first two characters
    // whatever they are, the NUL included ("x" and the NUL hash as an empty
    // part); only a second text that is the NUL alone has nothing to skip.
    const std::string_view second = request.substr(comma + 1);
    if (second.size() < 2) return {Verdict::Close, {}};
    const zkchashcust::AuthProcHashCustom hash(std::string(request.substr(0, comma)),
                                               std::string(second));
    return {Verdict::Reply, hash.HashString()};
}

Listener::Listener(const std::string& address) : conns_(std::make_shared<Connections>()) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("listen address without a port: " + address);
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("listen " + address + ": " + ::gai_strerror(rc));

    int err = 0;
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6 && host.empty())
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            fd_ = fd;
        } else {
            err = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        errno = err;
        throw sysError("listen " + address);
    }

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    conns_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (conns_->wake < 0) {
        auto e = sysError("eventfd");
        ::close(fd_);
        throw e;
    }
}

Listener::~Listener() {
    Stop();
    ::close(fd_);
    ::close(conns_->wake);
}

void Listener::Run() {
    {
        zkctask::MutexLock lock(&conns_->mu);
        if (conns_->stopping) return;
        conns_->running = true;
    }
    const std::shared_ptr<Connections> conns = conns_;
    bool accepting = true;
    for (;;) {
        // At the cap the listener stops accepting until a connection ends:
        // new clients wait in the kernel's listen queue, in order, instead
        // of being closed unread. A place is free once its connection is
        // closed and its task has returned; the release wakes the listener,
        // the task's return is looked for every 10 ms.
        pollfd p[2] = {{conns->wake, POLLIN, 0}, {accepting ? fd_ : -1, POLLIN, 0}};
        if (::poll(p, 2, accepting ? -1 : 10) < 0 && errno != EINTR) {
            // Only a broken poll set gets here; try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (p[0].revents) {
            uint64_t count;
            ssize_t ignored = ::read(conns->wake, &count, sizeof count);
            (void)ignored;
        }
        {
            zkctask::MutexLock lock(&conns->mu);
            if (conns->stopping) break;
            accepting = conns->fds.size() < maxConnections();
            conns->full = !accepting;
        }
        // A task past its release still holds a thread: the next Spawn
        // joins it, but until it returns its place is taken.
        if (accepting && tasks_.Running() >= maxConnections()) accepting = false;
        if (!accepting || !(p[1].revents & POLLIN)) continue;

        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Accept is retried at once, except when out of descriptors or
            // memory, where an instant retry would only spin.
            if (resourceShortage(errno)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The whole request must be in by this time, counted from now.
        const Deadline deadline = std::chrono::steady_clock::now() + requestTimeout();
        {
            zkctask::MutexLock lock(&conns->mu);
            conns->fds.insert(conn);
            zkcstatus::SetAuthOpen(static_cast<int>(conns->fds.size()));
        }
        bool started = false;
        try {
            started = tasks_.Spawn("auth-conn", [conns, conn, deadline](std::stop_token) {
                zkcerror::CatchAll(
                    [&] {
                        handleConnection(conn, deadline);
                        release(*conns, conn);
                    },
                    [&](const std::exception_ptr& failure) {
                        release(*conns, conn);
                        zkcerror::HandleError(failure);
                    });
            });
        } catch (const std::system_error& e) {
            // No thread to serve it: this connection is dropped, the service
            // goes on rather than taking the agent down with it.
            std::fprintf(stderr, "auth: a connection dropped, no task to serve it: %s\n", e.what());
        }
        // Not started (no thread, or the listener is stopping): closed unread.
        if (!started) release(*conns, conn);
    }
    zkctask::MutexLock lock(&conns->mu);
    conns->running = false;
    conns->cv.NotifyAll();
}

void Listener::Stop() {
    Connections& c = *conns_;
    {
        zkctask::MutexLock lock(&c.mu);
        c.stopping = true;
    }
    // After the flag: Run reads it when woken.
    uint64_t one = 1;
    ssize_t ignored = ::write(c.wake, &one, sizeof one);
    (void)ignored;
    {
        zkctask::MutexLock lock(&c.mu);
        c.cv.Wait(c.mu, [&]() REQUIRES(c.mu) { return !c.running; });
        for (int fd : c.fds) ::shutdown(fd, SHUT_RDWR);
        c.cv.Wait(c.mu, [&]() REQUIRES(c.mu) { return c.fds.empty(); });
    }
    // Every connection is released; what is left of their tasks is their end.
    tasks_.StopAndJoin();
}

void StartListen(std::stop_token stop) {
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(zkcsettings::Current().auth_listen);
    } catch (const std::exception&) {
        return;
    }
    // Runs on the thread that asks to stop, or here when that already happened.
    std::stop_callback onStop(stop, [&] { listener->Stop(); });
    zkcstatus::SetAuthCap(static_cast<int>(maxConnections()));
    listener->Run();
}

}  // namespace srvauthsocket
