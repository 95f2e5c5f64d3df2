// The service over real TCP on an ephemeral loopback port.
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"
#include "srvauthprocess/srvauthsocket/peerowners.hpp"
#include "testing/crowd.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
    std::string reply;
    bool closed = false;  // the service closed the connection
};

// One client: connects, sends, optionally closes its sending side, then
// reads until the service closes (bounded by a receive time-out).
class Client {
  public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    void Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the service may close early; that is what some tests look for
            off += static_cast<size_t>(n);
        }
    }
    void HalfClose() { ::shutdown(fd_, SHUT_WR); }
    int Fd() const { return fd_; }
    Outcome Read() {
        Outcome o;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                o.reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            o.closed = n == 0 || errno == ECONNRESET;
            return o;
        }
    }

  private:
    int fd_ = -1;
};

zkcsettings::Settings testSettings() {
    zkcsettings::Settings s;
    s.auth_hash_table = "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0";
    s.auth_hash_second_suffix = "\xa1\xb2\xc3\xd4";
    s.auth_hash_first_suffix = "\xe5\xf6\x07";
    s.auth_request_timeout_s = 5;
    return s;
}

class AuthService : public ::testing::Test {
  protected:
    void SetUp() override {
        zkcsettings::Install(testSettings());
        Restart();
    }
    void TearDown() override {
        StopService();
        zkcsettings::Install(zkcsettings::Settings{});
    }
    void Restart() {
        StopService();
        listener_ = std::make_unique<srvauthsocket::Listener>("127.0.0.1:0");
        runner_ = std::thread([l = listener_.get()] { l->Run(); });
    }
    // Changes the settings and restarts the service, which reads them when it starts.
    template <typename Change>
    void Configure(Change change) {
        zkcsettings::Settings s = zkcsettings::Current();
        change(s);
        zkcsettings::Install(s);
        Restart();
    }
    void StopService() {
        if (!listener_) return;
        listener_->Stop();
        runner_.join();
        listener_.reset();
    }
    Outcome Exchange(const std::string& request, bool halfClose = false) {
        Client c(listener_->Port());
        c.Send(request);
        if (halfClose) c.HalfClose();
        return c.Read();
    }
    std::string Reply(const std::string& request) {
        Outcome o = Exchange(request);
        EXPECT_TRUE(o.closed);
        return o.reply;
    }

    std::unique_ptr<srvauthsocket::Listener> listener_;
    std::thread runner_;
};

TEST_F(AuthService, AnswersTheHashAndCloses) {
    const std::string request = "admin,xy00112233445566778899aabbccddeeff\0"s;
    Outcome o = Exchange(request);
    EXPECT_TRUE(o.closed);
    // Fixed vector computed independently with Python's hashlib (see the zkchashcust test).
    EXPECT_EQ(o.reply, "3403113d550069761a8aa7e6225808c0647343e593502c8bed5b3cdb1b842406");
    EXPECT_EQ(o.reply,
              zkchashcust::AuthProcHashCustom("admin", "xy00112233445566778899aabbccddeeff\0"s)
                  .HashString());
}

TEST_F(AuthService, SameReplyForEquivalentRequests) {
    const std::string base = Reply("login,xy0a1b2c3d4e5f60718293a4b5c6d7e8f9\0"s);
    ASSERT_EQ(base.size(), 64u);
    struct Case {
        std::string request, why;
    } cases[] = {
        {"login,xy0A1B2C3D4E5F60718293A4B5C6D7E8F9\0"s, "upper-case digits"},
        {"login,\x01\xff"
         "0a1b2c3d4e5f60718293a4b5c6d7e8f9\0"s,
         "other skipped characters"},
        {"login,xy0a1b2c3d4e5f60718293a4b5c6d7e8f97\0"s, "an odd digit count drops the last digit"},
        {"login,xy0a1b2c3d4e5f60718293a4b5c6d7e8f9g1b2\0"s, "a non-hex character ends the digits"},
        {"login,xy0a1b2c3d4e5f60718293a4b5c6d7e8f91g\0"s, "a non-hex character spoils its pair"},
        {"login,xy0a1b2c3d4e5f60718293a4b5c6d7e8f9\0,more,commas\0"s,
         "bytes after the NUL are ignored"},
    };
    for (const auto& c : cases) EXPECT_EQ(Reply(c.request), base) << c.why;
}

TEST_F(AuthService, BytesSentAfterTheReplyStartedAreIgnored) {
    Client c(listener_->Port());
    c.Send("login,xy0a1b\0"s);
    std::this_thread::sleep_for(50ms);
    c.Send("trailing bytes,,,\0"s);
    Outcome o = c.Read();
    EXPECT_EQ(o.reply, Reply("login,xy0a1b\0"s));
}

TEST_F(AuthService, HalvesOfTheReplyFollowTheirParts) {
    std::string a = Reply("alice,xy0011\0"s), b = Reply("bob,xy0011\0"s),
                c = Reply("alice,xy0012\0"s);
    EXPECT_EQ(a.substr(0, 32), b.substr(0, 32));
    EXPECT_NE(a.substr(32), b.substr(32));
    EXPECT_NE(a.substr(0, 32), c.substr(0, 32));
    EXPECT_EQ(a.substr(32), c.substr(32));
}

TEST_F(AuthService, MalformedRequestsAreClosedWithoutReply) {
    struct Case {
        std::string request;
        bool halfClose;
        std::string why;
    } cases[] = {
        {"a,b,xy00\0"s, false, "three parts"},
        {"axy00\0"s, false, "no comma"},
        {"login,xy00"s, true, "no NUL, then the sending side closed"},
        {""s, true, "nothing at all"},
        {"login,\0"s, false, "empty second part"},
    };
    for (const auto& c : cases) {
        Outcome o = Exchange(c.request, c.halfClose);
        EXPECT_TRUE(o.closed) << c.why;
        EXPECT_EQ(o.reply, "") << c.why;
    }
    // The shortest second parts get the reply of an empty decoded part: the
    // NUL may be the second of the two skipped characters.
    const std::string empty = Reply("login,xy\0"s);
    EXPECT_EQ(empty.size(), 64u);
    EXPECT_EQ(Reply("login,x\0"s), empty);
}

// The deadline counts from the accept, whatever the client sends meanwhile:
// one byte now and then does not keep the connection.
TEST_F(AuthService, ARequestNotInByItsDeadlineIsClosedWithoutReply) {
    Configure([](zkcsettings::Settings& s) { s.auth_request_timeout_s = 0.3; });
    for (const bool drip : {false, true}) {
        Client c(listener_->Port());
        auto start = Clock::now();
        c.Send("login,xy00");  // no NUL, sending side left open
        Outcome o;
        if (drip) {
            pollfd p{c.Fd(), POLLIN, 0};
            while (::poll(&p, 1, 100) == 0 && Clock::now() - start < 5s) c.Send("0");
        }
        o = c.Read();
        auto took = Clock::now() - start;
        EXPECT_TRUE(o.closed) << drip;
        EXPECT_EQ(o.reply, "") << drip;
        EXPECT_GE(took, 250ms) << drip;
        EXPECT_LT(took, 3s) << drip;
    }
}

TEST_F(AuthService, RequestSizeLimit) {
    const std::string tail = ",xy00\0"s;
    // Exactly the limit, NUL included: answered.
    std::string fits = std::string(srvauthsocket::kMaxRequest - tail.size(), 'u') + tail;
    ASSERT_EQ(fits.size(), srvauthsocket::kMaxRequest);
    Outcome o = Exchange(fits);
    EXPECT_EQ(o.reply,
              zkchashcust::AuthProcHashCustom(fits.substr(0, fits.size() - tail.size()), "xy00\0"s)
                  .HashString());

    // One byte more, or a stream without a NUL: closed at once, long before
    // the deadline, without a reply.
    for (const std::string& request : {"u" + fits, std::string(200 * 1024, 'v')}) {
        auto start = Clock::now();
        Client c(listener_->Port());
        c.Send(request);
        Outcome big = c.Read();
        EXPECT_TRUE(big.closed);
        EXPECT_EQ(big.reply, "");
        EXPECT_LT(Clock::now() - start, 4s);
    }
}

TEST_F(AuthService, ConcurrentClientsEachGetTheirOwnReply) {
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::async(std::launch::async, [this, i] {
            for (int k = 0; k < 20; ++k) {
                std::string first = "user" + std::to_string(i) + "-" + std::to_string(k);
                std::string second = "xy" + std::to_string(1000 + i * 20 + k) + "\0"s;
                if (Exchange(first + "," + second).reply !=
                    zkchashcust::AuthProcHashCustom(first, second).HashString()) {
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& c : clients) EXPECT_TRUE(c.get());
}

TEST_F(AuthService, StopClosesOpenConnections) {
    Client c(listener_->Port());
    c.Send("login,xy");
    std::this_thread::sleep_for(50ms);
    auto start = Clock::now();
    StopService();
    EXPECT_LT(Clock::now() - start, 3s);
    Outcome o = c.Read();
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.reply, "");
}

// Threads of this process.
int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Several hundred local clients that never finish a request, each replaced
// as soon as the service ends it: a well-formed request asked meanwhile is
// answered at once, not after the crowd, and the crowd costs no thread per
// connection.
TEST_F(AuthService, ACrowdThatNeverFinishesARequestDelaysNoRequest) {
    constexpr int kCrowd = 300;
    if (!quorvan_testing::RaiseFileLimit(2 * kCrowd + 256))
        GTEST_SKIP() << "needs " << 2 * kCrowd + 256 << " open files, the hard limit is lower";
    Configure([](zkcsettings::Settings& s) {
        s.auth_request_timeout_s = 2;
        s.auth_max_connections = 64;
    });
    const int threadsBefore = threadCount();
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    auto crowd = std::async(std::launch::async, [&, port = listener_->Port()] {
        return quorvan_testing::HoldCrowd(port, kCrowd, stop);
    });
    std::this_thread::sleep_for(300ms);  // the crowd is in, and more than the cap
    int maxThreads = threadCount();
    const std::string request = "login,xy0a1b\0"s;
    const std::string expected = zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString();
    std::vector<double> took;
    for (int i = 0; i < 10; ++i) {
        auto asked = quorvan_testing::AskOnce(listener_->Port(), request, 5s);
        EXPECT_EQ(asked.reply, expected) << i;
        // Behind the crowd a request waits seconds (300 / 64 places x 2 s).
        // Answered at once it takes milliseconds, but the kernel alone can
        // add a second: a SYN resent on a loopback port the crowd just used.
        EXPECT_LT(asked.seconds, 3.0) << i;
        took.push_back(asked.seconds);
        maxThreads = std::max(maxThreads, threadCount());
        std::this_thread::sleep_for(50ms);
    }
    uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), 8);
    const auto f = crowd.get();
    ::close(stop);
    EXPECT_EQ(f.repliedTo, 0);
    EXPECT_GT(f.endedByService, kCrowd - 64);  // all but the places held at most
    EXPECT_LE(maxThreads, threadsBefore + 2);  // the crowd's own thread, and one to spare
    std::printf(
        "crowd of %d (%d idle, %d dripping, %d garbage opened in all, %d ended by the "
        "service): 10 requests answered in p50 %.3f s, max %.3f s; threads %d -> %d\n",
        kCrowd, f.idle, f.dripping, f.garbage, f.endedByService,
        quorvan_testing::Quantile(took, 0.5), quorvan_testing::Quantile(took, 1), threadsBefore,
        maxThreads);
}

// Every place is held by a connection without its whole request: the next
// one that is still sending takes the place of the oldest, which is closed
// unanswered long before its deadline; the younger one keeps its place and
// is answered when its request is complete. A request complete on arrival
// is answered at once.
TEST_F(AuthService, AtTheCapTheOldestUnfinishedConnectionMakesRoom) {
    Configure([](zkcsettings::Settings& s) {
        s.auth_max_connections = 2;
        s.auth_request_timeout_s = 5;
    });
    Client oldest(listener_->Port());
    oldest.Send("login,");
    std::this_thread::sleep_for(50ms);
    Client younger(listener_->Port());
    younger.Send("login,xy0a");
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    Client newest(listener_->Port());
    newest.Send("login,xy");
    Outcome dropped = oldest.Read();
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.reply, "");
    EXPECT_LT(Clock::now() - start, 2s);  // the deadline is 5 s away
    younger.Send("1b\0"s);
    EXPECT_EQ(younger.Read().reply,
              zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString());

    const auto asked = quorvan_testing::AskOnce(listener_->Port(), "login,xy0a1b\0"s, 5s);
    EXPECT_EQ(asked.reply.size(), 64u);
    EXPECT_LT(asked.seconds, 1.0);
}

// Places are shared by user: a crowd of one local user (nobody), more than
// the places and each member replaced as soon as the service ends it, pushes
// out only its own connections. Another user's request that arrives in two
// writes, 5 ms apart, keeps its place and is answered every time.
TEST_F(AuthService, AnotherUsersCrowdCannotPushOutARequestSentInPieces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the crowd as another user";
    constexpr int kCrowd = 300, kAsked = 100;
    if (!quorvan_testing::RaiseFileLimit(2 * kCrowd + 256))
        GTEST_SKIP() << "needs " << 2 * kCrowd + 256 << " open files, the hard limit is lower";
    zkcsettings::Settings settings = zkcsettings::Current();
    settings.auth_request_timeout_s = 2;
    settings.auth_max_connections = 64;
    zkcsettings::Install(settings);
    // The crowd's process is forked before the service's thread starts: a
    // fork beside a running thread can copy a lock that thread holds (the
    // sanitizers' allocator's), on which the child would then wait for ever.
    StopService();
    listener_ = std::make_unique<srvauthsocket::Listener>("127.0.0.1:0");
    const uint16_t port = listener_->Port();
    quorvan_testing::ChildJob crowd([port](int stopFd) {
        return std::to_string(quorvan_testing::HoldCrowd(port, kCrowd, stopFd).endedByService);
    });
    runner_ = std::thread([l = listener_.get()] { l->Run(); });
    std::this_thread::sleep_for(300ms);  // the crowd is in, and more than the places
    const std::string expected = zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString();
    int answered = 0;
    std::string missed;
    for (int i = 0; i < kAsked; ++i) {
        const auto start = Clock::now();
        Client c(port);
        c.Send("login,");
        std::this_thread::sleep_for(5ms);
        c.Send("xy0a1b\0"s);
        const Outcome o = c.Read();
        if (o.reply == expected) {
            ++answered;
        } else {
            missed +=
                " #" + std::to_string(i) + " (" + std::to_string(o.reply.size()) + " bytes after " +
                std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) + " s)";
        }
    }
    std::istringstream figures(crowd.Finish());
    std::string user;
    int ended = -1;
    figures >> user >> ended;
    ASSERT_EQ(user, "nobody") << "the crowd must be another user";
    // The crowd did crowd the service: far more of its connections were
    // ended than there are places.
    EXPECT_GT(ended, kCrowd) << figures.str();
    EXPECT_EQ(answered, kAsked) << "not answered:" << missed;
    std::printf(
        "requests in two pieces amid a crowd of %d from nobody: %d of %d answered; %d of "
        "the crowd's connections ended by the service\n",
        kCrowd, answered, kAsked, ended);
}

// A client that connects and only then, a moment later, sends its request
// is not accepted empty: connections that arrive meanwhile, more than the
// places, cannot take its place before its request is in.
TEST_F(AuthService, AClientSlowToStartKeepsItsChanceAtTheCap) {
    Configure([](zkcsettings::Settings& s) {
        s.auth_max_connections = 1;
        s.auth_request_timeout_s = 5;
    });
    Client slow(listener_->Port());
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(std::make_unique<Client>(listener_->Port()));
        crowd.back()->Send("login,");
        std::this_thread::sleep_for(20ms);
    }
    slow.Send("login,xy0a1b\0"s);
    EXPECT_EQ(slow.Read().reply,
              zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString());
}

// Out of descriptors, a pending connection can be neither held nor served:
// the service must not spin on it, and serves again once descriptors free.
TEST_F(AuthService, OutOfDescriptorsTheServiceNeitherSpinsNorStops) {
    const std::string request = "login,xy0a1b\0"s;
    ASSERT_EQ(Reply(request).size(), 64u);  // the service is up
    std::vector<int> unconnected;
    for (int i = 0; i < 4; ++i) unconnected.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = files;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor can be made now
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener_->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each sends the start of a request, so that it is ready to be accepted.
    for (int fd : unconnected) {
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::send(fd, "login,", 6, MSG_NOSIGNAL), 6);
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    std::this_thread::sleep_for(500ms);
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    auto cpu = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(cpu(after) - cpu(before), wall / 2) << "the service spins";
    for (int fd : unconnected) {
        char c;
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // no reply, whatever became of it
        ::close(fd);
    }
    const auto asked = quorvan_testing::AskOnce(listener_->Port(), request, 5s);
    EXPECT_EQ(asked.reply, zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString());
    EXPECT_LT(asked.seconds, 1.0);
}

// The owner of a local peer, from the kernel's socket diagnostics and from
// the tables alone (a kernel without the diagnostics, an emulator): the
// connection of another user (nobody) and one of this process's user.
TEST(PeerOwners, TheUserOfALocalPeer) {
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (!nobody) GTEST_SKIP() << "needs root and a user nobody";
    const uint32_t nobodyUid = nobody->pw_uid;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);
    quorvan_testing::ChildJob other([port](int stopFd) {
        Client c(port);
        pollfd p{stopFd, POLLIN, 0};
        ::poll(&p, 1, 10000);
        return std::string();
    });
    const int fromOther = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Client mine(port);
    const int fromMine = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fromOther, 0);
    ASSERT_GE(fromMine, 0);
    for (const bool diagnostics : {true, false}) {
        srvauthsocket::PeerOwners owners("/proc/net", diagnostics);
        EXPECT_EQ(owners.Of(fromOther), nobodyUid) << diagnostics;
        EXPECT_EQ(owners.Of(fromMine), ::geteuid()) << diagnostics;
    }
    // Neither way: nothing is known.
    srvauthsocket::PeerOwners none("", false);
    EXPECT_EQ(none.Of(fromOther), srvauthsocket::PeerOwners::kUnknown);
    EXPECT_EQ(other.Finish().rfind("nobody", 0), 0u);
    for (int fd : {fromOther, fromMine, listener}) ::close(fd);
}

// The parser alone, as a connection feeds it.
TEST(AuthParse, VerdictOnTheBytesSoFar) {
    zkcsettings::Install(testSettings());
    using V = srvauthsocket::Verdict;
    const std::string full = "login,xy0a1b\0"s;
    // Every proper prefix of a request waits for more; the whole one answers.
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(srvauthsocket::ParseRequest(full.substr(0, n)).kind, V::NeedMore) << n;
    V whole = srvauthsocket::ParseRequest(full);
    EXPECT_EQ(whole.kind, V::Reply);
    EXPECT_EQ(whole.reply, zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString());
    EXPECT_EQ(srvauthsocket::ParseRequest(full + "more,,bytes"s).reply, whole.reply);

    struct Case {
        std::string received;
        V::Kind kind;
        std::string why;
    } cases[] = {
        {"a,b,xy00\0"s, V::Close, "three parts"},
        {"axy00\0"s, V::Close, "no comma"},
        {",\0"s, V::Close, "both parts empty"},
        {"login,\0"s, V::Close, "empty second part"},
        {"login,x\0"s, V::Reply, "one character and the NUL"},
        {",xy\0"s, V::Reply, "empty first part"},
        {std::string(srvauthsocket::kMaxRequest - 1, 'u'), V::NeedMore, "one byte below the limit"},
        {std::string(srvauthsocket::kMaxRequest, 'u'), V::Close, "the limit without a NUL"},
        {std::string(srvauthsocket::kMaxRequest - 1, 'u') + "\0"s, V::Close,
         "the limit with a NUL but no comma"},
        {std::string(srvauthsocket::kMaxRequest, 'u') + ",xy\0"s, V::Close, "a NUL past the limit"},
    };
    for (const auto& c : cases) {
        V v = srvauthsocket::ParseRequest(c.received);
        EXPECT_EQ(v.kind, c.kind) << c.why;
        EXPECT_EQ(v.reply.size(), c.kind == V::Reply ? 64u : 0u) << c.why;
    }
    // "x" and the NUL are the two skipped characters: the empty part's hash.
    EXPECT_EQ(srvauthsocket::ParseRequest("login,x\0"s).reply,
              srvauthsocket::ParseRequest("login,xy\0"s).reply);
    zkcsettings::Install(zkcsettings::Settings{});
}

// The service as the agent runs it, on a task of an owner: that one task
// holds its connections, and the owner's stop ends it and closes them.
TEST(AuthListen, TheOwnersStopEndsTheServiceAndItsConnections) {
    auto listed = [] {
        std::vector<std::string> names;
        for (const auto& t : zkctask::List())
            if (t.Owner == "test") names.push_back(t.Name);
        return names;
    };
    zkcsettings::Settings s = testSettings();
    {
        srvauthsocket::Listener probe("127.0.0.1:0");  // a port free a moment ago
        s.auth_listen = "127.0.0.1:" + std::to_string(probe.Port());
    }
    zkcsettings::Install(s);
    auto owner = std::make_unique<zkctask::TaskGroup>("test");
    owner->Spawn("auth-listen", [](std::stop_token stop) { srvauthsocket::StartListen(stop); });
    const uint16_t port = static_cast<uint16_t>(std::stoi(s.auth_listen.substr(10)));
    std::unique_ptr<Client> idle;
    for (auto until = Clock::now() + 5s; !idle && Clock::now() < until;) {
        try {
            idle = std::make_unique<Client>(port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(idle) << "the service did not listen";
    idle->Send("login,");  // no NUL: the connection waits for more
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listed(), std::vector<std::string>{"auth-listen"});

    const auto start = Clock::now();
    owner.reset();                        // stops and joins
    EXPECT_LT(Clock::now() - start, 3s);  // well before the deadline of 5 s
    Outcome o = idle->Read();
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.reply, "");
    EXPECT_TRUE(listed().empty());
    zkcsettings::Install(zkcsettings::Settings{});
}

TEST(AuthListen, UnopenableAddressEndsQuietly) {
    srvauthsocket::Listener taken("127.0.0.1:0");
    for (const std::string& address : std::vector<std::string>{
             "127.0.0.1:" + std::to_string(taken.Port()), "no-port", "256.1.1.1:1"}) {
        zkcsettings::Settings s;
        s.auth_listen = address;
        zkcsettings::Install(s);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto done = std::async(std::launch::async, [] { srvauthsocket::StartListen({}); });
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << address;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    zkcsettings::Install(zkcsettings::Settings{});
}

}  // namespace
