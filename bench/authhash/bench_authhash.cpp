// The authentication-hash service under load on loopback, beside a minimal
// server written only for this comparison (accept, read to the NUL, the same
// hash, write, close; one thread per connection, as the service was before it
// served every connection from one epoll thread). Every request is a
// connection of its own. Prints requests per second and p99 latency for 1 and
// 16 concurrent clients, and the ratio to the baseline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: nothing but what the job needs.
class Baseline {
  public:
    Baseline() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, SOMAXCONN) != 0) {
            std::perror("baseline listen");
            std::exit(1);
        }
        // bind was given port 0, so the kernel chose a free one; getsockname writes it back into
        // a, in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Baseline() {
        // Setting stop_ does not wake a thread blocked in accept4; the shutdown does, and the loop
        // then sees stop_ and ends. After the join active_ can no longer rise, so the wait for
        // zero covers every connection thread, none of which can be joined once detached.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return active_ == 0; });
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                // Counted here and not in the new thread: otherwise the destructor could see zero
                // while a thread just started has yet to count itself, and destroy the members it
                // uses.
                std::lock_guard<std::mutex> lock(mu_);
                ++active_;
            }
            std::thread([this, c] {
                serve(c);
                ::close(c);
                // The lock is held through the notify, so the destructor cannot leave its wait and
                // destroy cv_ while this thread still uses it.
                std::lock_guard<std::mutex> lock(mu_);
                --active_;
                cv_.notify_all();
            }).detach();
        }
    }
    static void serve(int c) {
        std::string req;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            const char* nul = static_cast<const char*>(std::memchr(buf, 0, static_cast<size_t>(n)));
            // The NUL is kept, so the text after the comma goes to the hash with its terminator;
            // bytes behind the NUL in the same read are dropped. For "a,b" and a NUL, req has four
            // bytes and the second argument two.
            req.append(buf, nul ? static_cast<size_t>(nul - buf) + 1 : static_cast<size_t>(n));
            if (nul) break;
        }
        auto comma = req.find(',');
        if (comma == std::string::npos) return;
        std::string reply =
            zkchashcust::AuthProcHashCustom(req.substr(0, comma), req.substr(comma + 1))
                .HashString();
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Accepted connections whose thread has not finished yet; read and written under mu_.
    int active_ = 0;
};

// One request on a new connection; the latency in microseconds, or -1.
double request(uint16_t port, const std::string& req) {
    auto start = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that stays silent for 10 s makes recv fail, which ends the read loop with a short
    // reply instead of hanging the run.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[128];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A refused connection, a partial send and a reply cut short all arrive here with a length
    // other than 64, so this one test covers them.
    if (reply.size() != 64) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
    double rps = 0;
    double p99ms = 0;
    int errors = 0;
};

// Each client thread sends its next request only when the last one has finished, so at most
// `clients` requests run at a time. 4000 over 16 clients is 250 each; a remainder of the division
// would not be sent.
Figures load(uint16_t port, int clients, int total) {
    const std::string req = std::string("bench-user,xy0a1b2c3d4e5f60718293a4b5c6d7e8f9") + '\0';
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<int> errors{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < total / clients; ++i) {
                double us = request(port, req);
                if (us < 0) {
                    ++errors;
                } else {
                    // Each thread appends to its own vector, so no lock is needed; the vectors are
                    // merged once the threads have been joined.
                    lat[static_cast<size_t>(c)].push_back(us);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.errors = errors;
    // Answered requests over the time of the whole run, so failures lower the rate.
    f.rps = static_cast<double>(all.size()) / secs;
    // With 1000 samples this is index 990, with 4000 index 3960; the division turns microseconds
    // into milliseconds.
    if (!all.empty()) f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    return f;
}

}  // namespace

int main() {
    // Stand-in secrets: the figures do not depend on their values.
    zkcsettings::Settings s;
    s.auth_hash_table =
        std::string("\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 16);
    s.auth_hash_second_suffix = "\x01\x02\x03\x04";
    s.auth_hash_first_suffix = "\x05\x06\x07";
    zkcsettings::Install(s);

    srvauthsocket::Listener service("127.0.0.1:0");
    std::thread runner([&] { service.Run(); });
    Baseline baseline;

    std::printf("authentication-hash service, loopback, one connection per request\n");
    std::printf("%-8s %-9s %9s %10s %9s\n", "clients", "server", "requests", "req/s", "p99 ms");
    int errors = 0;
    double ratio16 = 0;
    for (int clients : {1, 16}) {
        const int total = clients == 1 ? 1000 : 4000;
        load(baseline.Port(), clients, total / 10);  // warm-up
        load(service.Port(), clients, total / 10);
        // Three interleaved rounds; the best round of each counts, as noise
        // on a shared machine only ever slows a round down.
        Figures best[2];
        for (int round = 0; round < 3; ++round) {
            for (int which = 0; which < 2; ++which) {
                Figures f = load(which == 0 ? baseline.Port() : service.Port(), clients, total);
                errors += f.errors;
                // The p99 comes along from the round with the best rate; it is not the lowest p99
                // of the three. A round without a single answer has a rate of zero and replaces
                // nothing.
                if (f.rps > best[which].rps) best[which] = f;
            }
        }
        for (int which = 0; which < 2; ++which) {
            std::printf("%-8d %-9s %9d %10.0f %9.3f\n", clients,
                        which == 0 ? "baseline" : "service", total, best[which].rps,
                        best[which].p99ms);
        }
        double ratio = best[0].rps > 0 ? best[1].rps / best[0].rps : 0;
        std::printf("ratio service/baseline at %d client%s: %.2fx req/s\n", clients,
                    clients == 1 ? "" : "s", ratio);
        if (clients == 16) ratio16 = ratio;
    }
    std::printf("goal at 16 clients: at least 0.80x the baseline's req/s: %s\n",
                ratio16 >= 0.8 ? "met" : "MISSED");
    if (errors) std::printf("failed requests: %d\n", errors);

    service.Stop();
    runner.join();
    // A missed goal is only printed; the status returned here depends on failed requests alone.
    return errors ? 1 : 0;
}
