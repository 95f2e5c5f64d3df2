#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "srvauthprocess/srvauthsocket/peerowners.hpp"

namespace srvauthsocket {
namespace {

std::system_error sysError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Milliseconds left until `deadline` for epoll, rounded up; 0 once it passed.
int millisLeft(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 2147483647));
}

// A descriptor kept in reserve: given up for a moment when the process has
// no other, so that a pending connection can still be taken off the listen
// queue (and closed) instead of waking the loop again and again.
int openSpare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// What the service's epoll set reports: the wake-up, the listener, or the
// connection of that id.
constexpr uint64_t kWakeId = 0, kListenerId = 1;

bool watch(int epoll, int fd, uint64_t id) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

// Accepted connections taken off the listen queue in one go before the held
// ones are read again: a flood of new clients cannot keep the loop from the
// requests that are arriving.
constexpr int kAcceptBatch = 256;

// Everything the service's thread waits on, in one epoll set: the listener,
// the wake-up and every connection still sending its request. Connections
// are held in the order they were accepted; their deadlines all count the
// same time-out from the accept, so that is also the order in which they
// expire.
//
// When every place is taken, the user holding the most places gives one up:
// its oldest connection. Users are told apart by the owner of the peer's
// socket (every peer elsewhere counts as one user), so one local user's
// crowd of unfinished connections pushes out only its own, and another
// user's request that arrives in pieces keeps its place until its deadline.
// With one user alone this is the oldest connection, as it always was.
class Loop {
  public:
    // `epoll` already watches the listener and the wake-up.
    Loop(int epoll, int listener, int wake, SteadyClock::duration timeout, size_t cap)
        : epoll_(epoll), listener_(listener), wake_(wake), timeout_(timeout), cap_(cap) {
        spare_ = openSpare();
    }
    // Closes the connections still held, unanswered.
    ~Loop() {
        for (const Conn& c : held_) ::close(c.fd);
        zkcstatus::SetAuthOpen(0);
        if (paused_) resume();
        if (spare_ >= 0) ::close(spare_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Waits for the next events and deals with them all: requests read and
    // answered, new connections taken, late ones closed. False when the
    // wake-up was among them.
    bool Serve() {
        epoll_event events[64];
        int n = ::epoll_wait(epoll_, events, std::size(events), waitMillis());
        if (n < 0) {
            if (errno == EINTR) return true;
            throw sysError("epoll_wait");
        }
        bool woken = false, pending = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                uint64_t count;
                ssize_t ignored = ::read(wake_, &count, sizeof count);
                (void)ignored;
                woken = true;
            } else if (id == kListenerId) {
                pending = true;
            } else if (auto at = byId_.find(id); at != byId_.end()) {
                // Not found: closed earlier in this round.
                if (!readFrom(*at->second)) forget(at->second);
            }
        }
        if (paused_ && SteadyClock::now() >= resume_) resume();
        if (pending && !paused_) acceptPending();
        expire();
        zkcstatus::SetAuthOpen(static_cast<int>(held_.size()));
        return !woken;
    }

  private:
    // A connection that has not sent its whole request yet.
    struct Conn {
        uint64_t id;
        int fd;
        Deadline deadline;
        std::string received;
        uint32_t owner = PeerOwners::kUnknown;
        bool counted = false;  // its owner learnt and its place counted
    };
    using Held = std::list<Conn>;

    // Until the oldest connection's deadline, or the end of a pause.
    int waitMillis() const {
        int wait = held_.empty() ? -1 : millisLeft(held_.front().deadline);
        if (paused_) wait = wait < 0 ? millisLeft(resume_) : std::min(wait, millisLeft(resume_));
        return wait;
    }

    // Reads what the connection has sent so far. Once the request is
    // complete it is answered and the connection closed; a connection that
    // ends, fails or cannot hold a request is closed unanswered. True while
    // the connection waits for more.
    bool readFrom(Conn& c) {
        char buf[4096];
        for (;;) {
            // Never more than kMaxRequest in all, so the parser sees where
            // the limit falls.
            size_t room = std::min(sizeof buf, kMaxRequest - c.received.size());
            ssize_t n = ::recv(c.fd, buf, room, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) break;
            c.received.append(buf, static_cast<size_t>(n));
            // Only the new bytes are looked at until a NUL or the limit
            // arrives; the parser then sees the whole request once.
            if (!std::memchr(buf, '\0', static_cast<size_t>(n)) && c.received.size() < kMaxRequest)
                continue;
            Verdict v = ParseRequest(c.received);
            if (v.kind == Verdict::NeedMore) continue;  // not reached: a NUL or the limit is in
            if (v.kind == Verdict::Reply) {
                // One write into an empty send buffer; a failure is not
                // retried, and only a reply sent whole counts as answered.
                // MSG_NOSIGNAL keeps a peer that already left from killing
                // the process.
                ssize_t sent = ::send(c.fd, v.reply.data(), v.reply.size(), MSG_NOSIGNAL);
                if (sent == static_cast<ssize_t>(v.reply.size())) zkcstatus::NoteAuthAnswered();
            }
            break;
        }
        ::close(c.fd);
        return false;
    }

    void forget(Held::iterator at) {
        byId_.erase(at->id);
        if (auto n = places_.find(at->owner); at->counted && --n->second == 0) places_.erase(n);
        held_.erase(at);
    }

    // Gives up the oldest connection of the user holding the most places
    // (of two holding as many, the one whose oldest is older), unless what
    // it sent meanwhile completes its request, which is then answered.
    // False when none is held.
    bool giveWay() {
        if (held_.empty()) return false;
        countPlaces();
        size_t most = 0;
        for (const auto& [owner, n] : places_) most = std::max(most, n);
        auto at = std::find_if(held_.begin(), held_.end(),
                               [&](const Conn& c) { return places_[c.owner] == most; });
        if (readFrom(*at)) ::close(at->fd);
        forget(at);
        return true;
    }

    // Learns the owners of the connections held since the last time, all at
    // once: where the kernel's diagnostics are missing that is one reading
    // of its tables for a whole batch of accepts.
    void countPlaces() {
        owners_.NewRound();
        for (auto at = held_.rbegin(); at != held_.rend() && !at->counted; ++at) {
            at->owner = owners_.Of(at->fd);
            at->counted = true;
            ++places_[at->owner];
        }
    }

    // A connection just accepted. Most clients send their request with the
    // connection, so it is read at once; one still sending is held. Places
    // past the cap are given up once the batch of accepts is in.
    void admit(int fd) {
        Conn c{nextId_++, fd, SteadyClock::now() + timeout_, {}};
        if (!readFrom(c)) return;
        if (!watch(epoll_, fd, c.id)) {
            ::close(fd);  // the system cannot watch one more: not held
            return;
        }
        held_.push_back(std::move(c));
        byId_.emplace(held_.back().id, std::prev(held_.end()));
    }

    void acceptPending() {
        acceptBatch();
        while (held_.size() > cap_) giveWay();
    }

    void acceptBatch() {
        for (int i = 0; i < kAcceptBatch; ++i) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                admit(fd);
                continue;
            }
            switch (errno) {
                case EAGAIN:
                    return;
                case EMFILE:
                case ENFILE:
                    // Out of descriptors: a held connection gives its place
                    // to the newer one (see giveWay); with none held, the spare lets the
                    // newer one be taken and closed. Either way the queue
                    // moves and the loop does not spin on it.
                    if (giveWay()) continue;
                    if (refuseOne()) continue;
                    pause(std::chrono::milliseconds(100));
                    return;
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                case EPERM:
                case ENETDOWN:
                case ENOPROTOOPT:
                case EHOSTDOWN:
                case ENONET:
                case EHOSTUNREACH:
                case EOPNOTSUPP:
                case ENETUNREACH:
                    continue;  // that one connection failed: try again at once
                default:
                    // Out of memory, or a failure that would only repeat.
                    pause(std::chrono::milliseconds(10));
                    return;
            }
        }
    }

    // Takes one pending connection with the spare descriptor and closes it.
    bool refuseOne() {
        if (spare_ < 0) return false;
        ::close(spare_);
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare_ = openSpare();
        return fd >= 0;
    }

    // The listener leaves the wait for a while; the held connections stay.
    void pause(std::chrono::milliseconds pause) {
        epoll_event e{};
        e.data.u64 = kListenerId;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e);
        paused_ = true;
        resume_ = SteadyClock::now() + pause;
    }
    void resume() {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kListenerId;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e);
        paused_ = false;
        if (spare_ < 0) spare_ = openSpare();
    }

    // Closes, unanswered, the connections whose deadline has passed.
    void expire() {
        const Deadline now = SteadyClock::now();
        while (!held_.empty() && held_.front().deadline <= now) {
            ::close(held_.front().fd);
            forget(held_.begin());
        }
    }

    const int epoll_, listener_, wake_;
    const SteadyClock::duration timeout_;
    const size_t cap_;
    int spare_ = -1;
    bool paused_ = false;
    Deadline resume_;
    Held held_;
    std::unordered_map<uint64_t, Held::iterator> byId_;
    std::map<uint32_t, size_t> places_;  // held connections by peer owner
    PeerOwners owners_;
    uint64_t nextId_ = kListenerId + 1;
};

std::chrono::steady_clock::duration requestTimeout() {
    double s = std::clamp(zkcsettings::Current().auth_request_timeout_s, 0.0, 1e6);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

size_t maxConnections() {
    return static_cast<size_t>(std::max(1, zkcsettings::Current().auth_max_connections));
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

Listener::Listener(const std::string& address) {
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
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6 && host.empty())
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            // A connection is handed to accept once its first bytes are in
            // (or, without any, a second after its handshake). A client that
            // connects and then waits a moment to send would otherwise be
            // accepted empty and, in a flood of new connections, lose its
            // place before its request arrives; a connection still in the
            // kernel holds no place and no descriptor.
            int deferSeconds = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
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
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0 || epoll_ < 0 || !watch(epoll_, wake_, kWakeId) ||
        !watch(epoll_, fd_, kListenerId)) {
        auto e = sysError("listen " + address);
        for (int fd : {fd_, wake_, epoll_})
            if (fd >= 0) ::close(fd);
        throw e;
    }
}

Listener::~Listener() {
    Stop();
    ::close(fd_);
    ::close(wake_);
    ::close(epoll_);
}

void Listener::Run() {
    {
        zkctask::MutexLock lock(&mu_);
        if (stopping_) return;
        running_ = true;
    }
    // However Run ends, Stop's wait ends with it; the loop, declared after,
    // has closed its connections by then.
    struct Ended {
        Listener& l;
        ~Ended() {
            zkctask::MutexLock lock(&l.mu_);
            l.running_ = false;
            l.changed_.NotifyAll();
        }
    } ended{*this};
    Loop loop(epoll_, fd_, wake_, requestTimeout(), maxConnections());
    for (;;) {
        if (loop.Serve()) continue;
        zkctask::MutexLock lock(&mu_);
        if (stopping_) return;
    }
}

void Listener::Stop() {
    {
        zkctask::MutexLock lock(&mu_);
        stopping_ = true;
    }
    // After the flag: Run reads it when woken.
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    zkctask::MutexLock lock(&mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return !running_; });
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
