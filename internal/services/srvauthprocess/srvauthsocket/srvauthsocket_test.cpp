// The service over real TCP on an ephemeral loopback port.
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"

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
    zkcsettings::Settings s = zkcsettings::Current();
    s.auth_request_timeout_s = 0.3;
    zkcsettings::Install(s);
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

// Clients that hold every place by sending a byte now and then: a
// well-formed request waits in the listen queue and is answered once a place
// frees, by the holders' deadline, not closed unread.
TEST_F(AuthService, ARequestWaitsForAPlaceWhileDripClientsHoldEveryOne) {
    constexpr int kCap = 2;
    zkcsettings::Settings s = zkcsettings::Current();
    s.auth_max_connections = kCap;
    s.auth_request_timeout_s = 0.5;
    zkcsettings::Install(s);
    const int threadsBefore = threadCount();

    std::atomic<bool> dripping = true;
    std::atomic<int> dripsClosed = 0;
    std::vector<std::thread> drippers;
    for (int i = 0; i < kCap; ++i) {
        drippers.emplace_back([&, port = listener_->Port()] {
            // A fresh connection each time the service ends one, for as long
            // as the test lets them drip.
            while (dripping) {
                Client c(port);
                c.Send("login,");
                pollfd p{c.Fd(), POLLIN, 0};
                while (dripping && ::poll(&p, 1, 400) == 0) c.Send("0");
                dripsClosed += p.revents != 0;
            }
        });
    }
    std::this_thread::sleep_for(100ms);  // the drippers hold both places
    int maxThreads = threadCount();
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        Outcome o = Exchange("login,xy0a1b\0"s);
        took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        EXPECT_EQ(o.reply, zkchashcust::AuthProcHashCustom("login", "xy0a1b\0"s).HashString()) << i;
        maxThreads = std::max(maxThreads, threadCount());
    }
    dripping = false;
    for (auto& t : drippers) t.join();
    EXPECT_GT(dripsClosed, 0);
    EXPECT_LE(maxThreads, threadsBefore + kCap + kCap + 2);  // the drippers' own, and the cap
    std::printf("cap %d held by drip clients: 5 requests answered after %.2f..%.2f s\n", kCap,
                *std::min_element(took.begin(), took.end()),
                *std::max_element(took.begin(), took.end()));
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

// The service as the agent runs it, on a task of an owner: its connections
// are tasks of their own, listed, and the owner's stop ends them all.
TEST(AuthListen, TheOwnersStopEndsTheServiceAndItsConnections) {
    auto countListed = [] {
        int n = 0;
        for (const auto& t : zkctask::List()) n += t.Owner == "auth" && t.Name == "auth-conn";
        return n;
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
    for (auto until = Clock::now() + 5s; countListed() < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(countListed(), 1);

    const auto start = Clock::now();
    owner.reset();                        // stops and joins
    EXPECT_LT(Clock::now() - start, 3s);  // well before the deadline of 5 s
    Outcome o = idle->Read();
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.reply, "");
    EXPECT_EQ(countListed(), 0);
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
