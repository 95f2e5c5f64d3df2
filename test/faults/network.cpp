/*
 * Gives tests a bad network in two independent ways. OwnNetwork moves a thread into a fresh
 * network namespace and uses ip, nft and tc to lose or slow the packets of a port there, while
 * Relay forwards TCP connections in user space and delays or holds their bytes. InOwnNetwork
 * supplies the thread that the first way needs. In the relay one thread owns the connections and
 * runs a poll loop; the public methods only change timing values under a mutex or read a counter,
 * and a pipe wakes the loop when it must notice at once.
 */
#include "network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace fs = std::filesystem;
namespace qt = quorvan_testing;

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// unshare moves only the calling thread, and nothing here moves it back, so create this on a
// thread that ends afterwards, as InOwnNetwork does. Threads and processes started from it later
// inherit the namespace; those already running stay outside.
OwnNetwork::OwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        throw std::runtime_error(std::string("a network namespace of the test's own "
                                             "(unshare CLONE_NEWNET, needs root): ") +
                                 std::strerror(errno));
    }
    std::string tmpl = (fs::temp_directory_path() / "quorvan-net-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Loopback starts out down in a new namespace. Its usual large packets would also distort the
    // tests: with 1500 bytes a drop costs one ordinary segment, and a packet fits into the 4kb
    // burst that Limit allows.
    run({qt::FindProgram("ip", "iproute2"), "link", "set", "dev", "lo", "up", "mtu", "1500",
         "gso_max_size", "1500"});
}

OwnNetwork::~OwnNetwork() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Returns the standard output. A command that fails or takes more than 20 seconds throws with its
// command line and error output, so callers need not check anything.
std::string OwnNetwork::run(const std::vector<std::string>& argv) {
    qt::Process p(argv, {}, dir_);
    int status = -1;
    if (!p.Wait(std::chrono::seconds(20), &status) || status != 0) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        throw std::runtime_error(line + " failed: " + p.Stderr());
    }
    return p.Stdout();
}

// The generator yields 0 to 99, so 20 percent drops the values 0 to 19. One rule matches packets
// to the port and one those from it, because loopback sends both directions through the output
// hook. The counter stands after the match and so counts dropped packets only. Another call adds
// its rules to the existing chain instead of replacing them.
void OwnNetwork::Lose(int port, int percent) {
    const std::string p = std::to_string(port), n = std::to_string(percent);
    const std::string rules = dir_ + "/loss.nft";
    qt::WriteFile(rules,
                  "table inet quorvan_faults {\n"
                  "  chain output {\n"
                  "    type filter hook output priority 0; policy accept;\n"
                  "    tcp dport " +
                      p + " numgen random mod 100 < " + n +
                      " counter drop\n"
                      "    tcp sport " +
                      p + " numgen random mod 100 < " + n +
                      " counter drop\n"
                      "  }\n"
                      "}\n");
    run({qt::FindProgram("nft", "nftables"), "-f", rules});
}

// Call it once per network: a second root "add" on the same device is refused, and run throws.
void OwnNetwork::Limit(int port, const std::string& rate) {
    const std::string tc = qt::FindProgram("tc", "iproute2");
    // Everything in an unlimited class but the port's packets, which go
    // through the token bucket; loopback carries both ways.
    run({tc, "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "20"});
    // At 10gbit the classes do no shaping that matters; they only separate the traffic. The
    // quantum is given because htb would otherwise derive it from this very high rate.
    for (const char* cls : {"1:10", "1:20"})
        run({tc, "class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate",
             "10gbit", "quantum", "60000"});
    // A packet that would wait longer than 400 ms is dropped. At 256kbit, or 32000 bytes a second,
    // that is a backlog of about 12800 bytes besides the burst.
    run({tc, "qdisc", "add", "dev", "lo", "parent", "1:10", "handle", "10:", "tbf", "rate", rate,
         "burst", "4kb", "latency", "400ms"});
    // The mask compares all 16 bits of the port. The filter covers IPv4 only; IPv6 packets fall
    // into the unlimited default class.
    for (const char* dir : {"dport", "sport"})
        run({tc, "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
             "match", "ip", dir, std::to_string(port), "0xffff", "flowid", "1:10"});
}

// Adds up the counters of both directions. It needs the table that Lose creates; without it nft
// fails and this throws.
long OwnNetwork::Dropped() {
    const std::string rules =
        run({qt::FindProgram("nft", "nftables"), "list", "table", "inet", "quorvan_faults"});
    long n = 0;
    for (size_t at = rules.find("counter packets "); at != std::string::npos;
         at = rules.find("counter packets ", at + 1)) {
        // 16 is the length of "counter packets ", so parsing starts at the number.
        n += std::strtol(rules.c_str() + at + 16, nullptr, 10);
    }
    return n;
}

long OwnNetwork::Throttled() {
    const std::string stats =
        run({qt::FindProgram("tc", "iproute2"), "-s", "qdisc", "show", "dev", "lo"});
    const size_t tbf = stats.find("qdisc tbf");
    // The search starts at the tbf entry because the htb root prints an "overlimits" figure of its
    // own. 11 below is the length of that word and its space.
    const size_t at = stats.find("overlimits ", tbf);
    if (tbf == std::string::npos || at == std::string::npos) return 0;
    return std::strtol(stats.c_str() + at + 11, nullptr, 10);
}

// Runs `body` on a thread of its own, so the caller keeps its network. An exception leaving a
// thread would end the program, so it is carried over and thrown again here after the join.
void InOwnNetwork(const std::function<void(OwnNetwork&)>& body) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            OwnNetwork net;
            body(net);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

// One poll loop carries every connection: each way a queue of chunks with
// the time each may leave.
struct Relay::State {
    // `sent` marks how far a partial send got, so the rest goes out later without copying the
    // bytes.
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
        size_t sent = 0;
    };
    struct Way {
        std::deque<Chunk> queue;
        // Bytes read but not yet sent, over all chunks; the loop uses it to decide when to stop
        // reading.
        size_t queued = 0;
        Clock::time_point lastDue{};
        bool ended = false;  // the reading side closed
        bool shut = false;   // and the writing side was told
    };
    struct Link {
        int fd[2];   // client, target
        Way way[2];  // way[k] reads fd[k] and writes fd[1 - k]
    };

    int listenFd = -1;
    int wake[2] = {-1, -1};
    int target = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread loop;

    // Guards the timing values and the generator below, which the loop shares with Delay and
    // BlackHole. `links` needs no lock: only the loop touches it until the thread has been joined.
    std::mutex mu;
    Clock::duration delay{}, jitter{};
    Clock::time_point holeEnds{};
    std::mt19937_64 rng{std::random_device{}()};

    std::vector<Link> links;

    // With a delay of 100 ms and a jitter of 30 ms a chunk waits 70 to 130 ms, and a negative sum
    // counts as zero. If one chunk is due at 130 ms and the next, read at 10 ms, draws 70 ms, its
    // 80 ms is raised to 130 ms.
    Clock::time_point dueFor(Way& w, Clock::time_point now) {
        std::lock_guard<std::mutex> g(mu);
        Clock::duration d = delay;
        if (jitter.count() > 0) {
            std::uniform_int_distribution<Clock::rep> spread(-jitter.count(), jitter.count());
            d += Clock::duration(spread(rng));
        }
        // Never before the chunk ahead of it: TCP keeps the bytes in order.
        w.lastDue = std::max(w.lastDue, now + std::max(d, Clock::duration::zero()));
        return w.lastDue;
    }

    Clock::time_point holeEnd() {
        std::lock_guard<std::mutex> g(mu);
        return holeEnds;
    }

    void accept() {
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listening socket does not block, so a client that has gone again since poll ends up
        // here instead of stalling every connection.
        if (client < 0) return;
        int server = qt::ConnectToLoopback(target);
        // An unreachable target shows to the client as a closed connection, and is not counted as
        // accepted.
        if (server < 0) {
            ::close(client);
            return;
        }
        // A relay passes each chunk on at once, as a router would a packet.
        const int on = 1;
        for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        ++accepted;
        links.push_back(Link{{client, server}, {}});
    }

    // False when the link is done with.
    bool serve(Link& l, const pollfd* p, Clock::time_point now, bool hole) {
        // During a hole nothing is read, sent or closed; what is queued or still in the socket
        // waits for its end.
        if (hole) return true;
        for (int k = 0; k < 2; ++k) {
            Way& w = l.way[k];
            if (!w.ended && (p[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[16384];
                const ssize_t n = ::read(l.fd[k], buf, sizeof buf);
                if (n > 0) {
                    w.queue.push_back(
                        Chunk{dueFor(w, now), std::string(buf, static_cast<size_t>(n))});
                    w.queued += static_cast<size_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // An end or a read error stops only this direction's reading. Chunks already
                    // queued are still delivered.
                    w.ended = true;
                }
            }
        }
        for (int k = 0; k < 2; ++k) {
            Way& w = l.way[k];
            while (!w.queue.empty() && w.queue.front().due <= now) {
                Chunk& c = w.queue.front();
                const ssize_t n = ::send(l.fd[1 - k], c.bytes.data() + c.sent,
                                         c.bytes.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    // The receiver is gone, so the whole link is given up, along with what is
                    // queued in either direction.
                    return false;
                }
                c.sent += static_cast<size_t>(n);
                w.queued -= static_cast<size_t>(n);
                if (c.sent < c.bytes.size()) break;
                w.queue.pop_front();
            }
            // The end is passed on only after the last delayed byte, else the receiver would lose
            // the tail. The opposite direction may carry on, and the link is finished once both
            // are shut.
            if (w.ended && w.queue.empty() && !w.shut) {
                ::shutdown(l.fd[1 - k], SHUT_WR);
                w.shut = true;
            }
        }
        return !(l.way[0].shut && l.way[1].shut);
    }

    void run() {
        while (!stop) {
            const auto now = Clock::now();
            const auto holeEnd = this->holeEnd();
            const bool hole = now < holeEnd;
            // The next moment something is due: a chunk, or the black hole's end.
            auto next = now + std::chrono::milliseconds(200);
            if (hole) next = std::min(next, holeEnd);
            std::vector<pollfd> set = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            for (auto& l : links) {
                for (int k = 0; k < 2; ++k) {
                    // Becomes -1 in place of the socket when it stays zero, because poll reports a
                    // hang-up even if no event is asked for and would then return at once, again
                    // and again.
                    short events = 0;
                    // A full queue stops reading, as a full window would.
                    if (!hole && !l.way[k].ended && l.way[k].queued < (1u << 20)) events |= POLLIN;
                    const Way& out = l.way[1 - k];
                    if (!hole && !out.queue.empty()) {
                        if (out.queue.front().due <= now) {
                            events |= POLLOUT;
                        } else {
                            next = std::min(next, out.queue.front().due);
                        }
                    }
                    // Nothing asked, nothing heard: a hang-up waits its turn.
                    set.push_back({events ? l.fd[k] : -1, events, 0});
                }
            }
            // Rounded up: 0.4 ms left, cut to 0, would make the loop spin until the chunk is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            if (::poll(set.data(), set.size(), static_cast<int>(std::max<long>(wait.count(), 0))) <
                    0 &&
                errno != EINTR) {
                return;
            }
            if (stop) return;
            // Read again, since time passed in poll and chunks may have become due meanwhile.
            const auto after = Clock::now();
            const bool stillHole = after < holeEnd;
            std::vector<Link> kept;
            // Entries 0 and 1 are the listener and the pipe, so link i has entries 2 + 2i and 3 +
            // 2i. This holds only while `links` is unchanged since the set was built, which is why
            // new connections are accepted after this loop.
            for (size_t i = 0; i < links.size(); ++i) {
                if (serve(links[i], &set[2 + 2 * i], after, stillHole)) {
                    kept.push_back(std::move(links[i]));
                } else {
                    ::close(links[i].fd[0]);
                    ::close(links[i].fd[1]);
                }
            }
            links.swap(kept);
            if (set[0].revents & POLLIN) accept();
            if (set[1].revents & POLLIN) {
                char b[64];
                (void)::read(wake[0], b, sizeof b);
            }
        }
    }
};

Relay::Relay(int targetPort) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.target = targetPort;
    // Non-blocking, so that a wake never stalls its caller: a full pipe already wakes the loop.
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    s.listenFd = qt::ListenOnLoopback(&port_);
    ::fcntl(s.listenFd, F_SETFL, ::fcntl(s.listenFd, F_GETFL) | O_NONBLOCK);
    // Started last, when everything the loop reads is set. It keeps a reference to the state,
    // which therefore must outlive the join in the destructor.
    s.loop = std::thread([&s] { s.run(); });
}

Relay::~Relay() {
    State& s = *state_;
    // Set before the wake, so the loop finds it on waking. The descriptors may be closed only
    // after the join, as the loop uses them until then.
    s.stop = true;
    (void)::write(s.wake[1], "x", 1);
    s.loop.join();
    for (const auto& l : s.links) {
        ::close(l.fd[0]);
        ::close(l.fd[1]);
    }
    ::close(s.listenFd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
}

// Applies to chunks read from now on; those queued keep their time. After a change from 2 s to 0,
// new bytes still wait behind the older ones.
void Relay::Delay(Seconds delay, Seconds jitter) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->delay = std::chrono::duration_cast<Clock::duration>(delay);
    state_->jitter = std::chrono::duration_cast<Clock::duration>(jitter);
}

// Replaces any hole in progress, so a length of zero ends one early. Connections stay open and new
// ones are still accepted, but their bytes wait.
void Relay::BlackHole(Seconds length) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->holeEnds = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    // The loop sees the hole at its next wake, at most 200 ms away; wake it now.
    (void)::write(state_->wake[1], "x", 1);
}

// Counts since the start, closed connections included, so a rise shows that a client has connected
// again.
int Relay::Accepted() const {
    return state_->accepted.load();
}

}  // namespace faults
