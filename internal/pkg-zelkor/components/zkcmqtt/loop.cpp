// The loop: epoll over the broker's socket, the eventfd and the timers.
#include <dirent.h>
#include <sys/un.h>

#include <cstddef>

#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

// The process's open descriptors, in ascending order.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Each client of the library makes a socket pair through which its own loop
// would be woken, and writes a byte into it for every packet it queues. This
// loop never runs the library's loop, so nothing reads the pair: its bytes
// pile up in the kernel for the life of the link (up to the socket's buffer,
// some 200 kB). The pair is the one unnamed, connected pair of Unix sockets
// that appeared while the client was made (nothing else in the agent makes
// one); both ends are pointed at /dev/null, which takes the bytes and keeps
// nothing, and is not inherited by the commands the agent runs. When the
// pair cannot be told for certain, it is left as it is.
void muteWakePair(const std::vector<int>& before) {
    std::vector<int> pair;
    for (int fd : openDescriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd)) continue;
        int domain = 0, type = 0;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
            continue;
        }
        len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
            continue;
        }
        sockaddr_un peer{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            len > offsetof(sockaddr_un, sun_path)) {
            continue;  // not connected, or connected to a named socket
        }
        pair.push_back(fd);
    }
    if (pair.size() != 2) return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd : pair) ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
}

void MqttMosquittoHandler::Impl::open() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    {
        std::lock_guard<std::mutex> g(lookups->mu);
        lookups->wake = wake;
    }
    watch(wake, kWake);
    for (uint32_t s = kKeepAlive; s <= kConnectTimeout; ++s) {
        timers[s] = timerFd();
        watch(timers[s], static_cast<Source>(s));
    }
}

void MqttMosquittoHandler::Impl::watch(int fd, Source tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

void MqttMosquittoHandler::Impl::closeFds() {
    for (int& fd : timers) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
    wake = ep = -1;
}

void MqttMosquittoHandler::Impl::post(Command c) {
    {
        std::lock_guard<std::mutex> g(queueMu);
        if (loopEnded) {
            if (c.reply)
                c.reply->Finish(c.kind == Command::Disconnect || c.kind == Command::Stop
                                    ? ""
                                    : "not connected");
            return;
        }
        queue.push_back(std::move(c));
    }
    const uint64_t one = 1;
    if (wake >= 0) [[maybe_unused]]
        auto n = ::write(wake, &one, sizeof one);
}

void MqttMosquittoHandler::Impl::run() {
    loopThread = std::this_thread::get_id();
    startAttempt();
    epoll_event events[8];
    while (phase != Phase::Ended) {
        const int n = ::epoll_wait(ep, events, 8, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            logLine(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n && phase != Phase::Ended; ++i) {
            const uint32_t tag = events[i].data.u32;
            if (tag == kSocket) {
                onSocket(events[i].events);
            } else if (tag == kWake) {
                drainFd(wake);
                takeCommands();
                takeResolved();
            } else {
                drainFd(timers[tag]);
                onTimer(static_cast<Source>(tag));
            }
            settle();
        }
    }
    dropClient();
    online = false;
    failPending("the adapter was closed");
    if (first) first->Finish("the adapter was closed");
    std::deque<Command> left;
    {
        std::lock_guard<std::mutex> g(queueMu);
        loopEnded = true;
        left.swap(queue);
    }
    for (auto& c : left) {
        if (c.reply)
            c.reply->Finish(
                c.kind == Command::Disconnect || c.kind == Command::Stop ? "" : "not connected");
    }
    if (disconnectReply) disconnectReply->Finish();
}

}  // namespace zkcmqtt
