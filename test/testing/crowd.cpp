#include "testing/crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quorvan_testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket connecting to the port, not waiting for the connection; -1 when
// even that fails.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A hang-up counts as well, so closing the writing end of a pipe is enough to stop a loop that
// watches the reading end.
bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Never a complete well-formed request: no NUL, or a NUL after no comma or
// after two.
const std::string kGarbage[] = {"no comma here", std::string("\xff\xfe\x01garbage", 10),
                                std::string(3000, 'g'), std::string("a,b,c\0", 6),
                                std::string("only one part\0", 14)};

}  // namespace

CrowdFigures HoldCrowd(uint16_t port, int size, int stopFd, std::chrono::milliseconds drip) {
    enum Kind { Idle, Dripping, Garbage };
    struct Member {
        int fd;
        Kind kind;
        std::string pending;  // still to send, once the connection takes it
        Clock::time_point nextDrip;
        bool answered = false;
    };
    CrowdFigures f;
    std::vector<Member> crowd;
    // Counts a connection as opened while it may still be under way; a refusal can come to light
    // later in the loop. One that fails at once is counted as failed and gets no replacement.
    auto open = [&](Kind kind) {
        int fd = connectTo(port);
        if (fd < 0) {
            ++f.failed;
            return;
        }
        ++f.opened;
        Member m{fd, kind, "", Clock::now() + drip};
        if (kind == Idle) ++f.idle;
        if (kind == Dripping) m.pending = "login,", ++f.dripping;
        if (kind == Garbage) m.pending = kGarbage[f.garbage++ % std::size(kGarbage)];
        crowd.push_back(std::move(m));
    };
    // The kinds take turns: a size of 7 gives three idle, two dripping and two garbage
    // connections.
    for (int i = 0; i < size; ++i) open(static_cast<Kind>(i % 3));

    std::vector<pollfd> set;
    for (;;) {
        // Entry 0 is stopFd and member i sits at i + 1, so crowd must keep its order during the
        // walk: survivors go to `still`, and replacements are opened after the swap.
        set.assign(1, pollfd{stopFd, POLLIN, 0});
        for (const auto& m : crowd) set.push_back({m.fd, POLLIN, 0});
        // The 20 ms timeout keeps drips and unsent bytes moving when no descriptor is ready.
        if (::poll(set.data(), set.size(), 20) < 0 && errno != EINTR) break;
        if (set[0].revents) break;
        const auto now = Clock::now();
        std::vector<Kind> replace;
        std::vector<Member> still;
        for (size_t i = 0; i < crowd.size(); ++i) {
            Member& m = crowd[i];
            if (set[i + 1].revents) {
                char buf[256];
                ssize_t n = ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && !m.answered) m.answered = true, ++f.repliedTo;
                // A refused non-blocking connect shows up here as a receive error, so the count
                // made in `open` moves from opened to failed.
                if (n < 0 && errno == ECONNREFUSED) {
                    --f.opened, ++f.failed;
                } else if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    still.push_back(std::move(m));
                    continue;
                } else {
                    ++f.endedByService;
                }
                ::close(m.fd);
                replace.push_back(m.kind);
                continue;
            }
            // A byte is queued only once the previous text has been sent, so no backlog builds up.
            // With no NUL ever sent, the request stays incomplete.
            if (m.kind == Dripping && m.pending.empty() && now >= m.nextDrip) {
                m.pending = "0";
                m.nextDrip = now + drip;
            }
            if (!m.pending.empty()) {
                ssize_t n = ::send(m.fd, m.pending.data(), m.pending.size(), MSG_NOSIGNAL);
                if (n > 0) m.pending.erase(0, static_cast<size_t>(n));
            }
            still.push_back(std::move(m));
        }
        crowd.swap(still);
        for (Kind k : replace) open(k);
    }
    for (const auto& m : crowd) ::close(m.fd);
    return f;
}

long Churn(uint16_t port, int stopFd) {
    long made = 0;
    const sockaddr_in a = loopback(port);
    while (!readable(stopFd, 0)) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        timeval limit{1, 0};  // bounds the connect when the listen queue is full
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        made += ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
    }
    return made;
}

Asked AskOnce(uint16_t port, const std::string& request, std::chrono::duration<double> limit,
              size_t firstPiece, std::chrono::milliseconds pause) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(limit);
    Asked asked;
    int fd = connectTo(port);
    if (fd < 0) return asked;
    size_t sent = 0;
    for (auto now = start; now < end; now = Clock::now()) {
        // Rounded up: with 0.4 ms left poll waits 1 ms, where a wait of 0 would make the loop
        // spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < request.size()) {
            // With a 10-byte request and a firstPiece of 4, bytes 0 to 3 go first, then comes the
            // pause, then bytes 4 to 9. firstPiece must not exceed the request's size.
            const size_t upTo = sent < firstPiece ? firstPiece : request.size();
            ssize_t n = ::send(fd, request.data() + sent, upTo - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += static_cast<size_t>(n);
            if (sent == firstPiece) std::this_thread::sleep_for(pause);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            asked.reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    asked.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return asked;
}

// Changes only the soft limit, within the hard one, and leaves a limit that is already higher
// alone.
bool RaiseFileLimit(rlim_t want) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur >= want) return true;
    if (files.rlim_max < want) return false;
    files.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Takes the nearest rank and leaves the caller's vector sorted. Ten values at 0.95 give ceil(9.5)
// = 10, the largest; a fraction of 0 gives rank 0, clamped to 1, the smallest. Empty input gives
// -1.
double Quantile(std::vector<double>& values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

ChildJob::ChildJob(const Job& job) {
    // Looked up before the fork.
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    const uid_t uid = nobody ? nobody->pw_uid : ::geteuid();
    const gid_t gid = nobody ? nobody->pw_gid : ::getegid();
    int stop[2], result[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Each process closes the ends it does not use: a child holding stop[1] would never see the
    // stop, and a parent holding result[1] would never reach the end of the output in Finish.
    if (pid_ == 0) {
        ::close(stop[1]);
        ::close(result[0]);
        // The groups are changed while still root, because after setuid the process may no longer
        // do so.
        const bool dropped =
            nobody && ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        std::string out = (dropped ? "nobody " : "self ") + job(stop[0]);
        ssize_t ignored = ::write(result[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
}

ChildJob::~ChildJob() {
    if (pid_ > 0) Finish();
}

// Reads to the end before waitpid, since a child with more output than the pipe holds cannot exit
// until it is read. Setting pid_ to -1 keeps the destructor from finishing a second time.
std::string ChildJob::Finish() {
    ::close(stop_);  // the child's end turns readable
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(result_, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(result_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return out;
}

}  // namespace quorvan_testing
