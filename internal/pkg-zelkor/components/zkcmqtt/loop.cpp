// The loop: epoll over the broker's socket, the eventfd and the timers.
#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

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
