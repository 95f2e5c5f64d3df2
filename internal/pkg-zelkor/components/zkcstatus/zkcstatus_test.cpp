/*
 * Tests the status channel as a client meets it, then the JSON document on its own. The status is
 * process-wide state, so each test resets it, sets a stage, a loss or a broker, and compares the
 * parsed result. The channel runs in a task group: the test waits for the socket file before
 * connecting and expects it gone once the group has stopped. The check of other users needs root,
 * since it forks children that give up their identity.
 */
#include "components/zkcstatus/zkcstatus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "components/zkctask/zkctask.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace qt = quorvan_testing;

// Connects to the channel and reads to the end; -errno when it cannot connect.
int ask(const std::string& path, std::string& body) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return -e;
    }
    char buf[4096];
    // The end of the answer is the server closing its side, so a document larger than the buffer
    // is still gathered whole.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        body.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return 0;
}

TEST(StatusChannel, AnswersTheAgentsUserAndNoOther) {
    qt::Sandbox box;
    box.Install();
    zkcstatus::Reset();
    zkcstatus::SetStage(zkcstatus::Stage::Reconnecting);
    zkcstatus::NoteLost("connection refused", 300);
    zkctask::TaskGroup owner("test");
    zkcstatus::Start(owner, "9.9.9");
    const std::string path = zkcstatus::SocketPath();
    ASSERT_TRUE(qt::WaitFor([&] { return qt::Exists(path); }, std::chrono::seconds(5)));

    std::string body;
    ASSERT_EQ(ask(path, body), 0);
    auto doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["version"], "9.9.9");
    EXPECT_EQ(doc["stage"], "reconnecting");
    // The loss started a countdown of 300 s; the margin of 10 s covers the time spent starting the
    // channel and asking.
    EXPECT_GT(doc["watchdog_left_s"].get<double>(), 290);
    EXPECT_EQ(doc["broker"]["last_loss"]["cause"], "connection refused");

    // Another user: stopped by the folder, by the socket's mode, and, should
    // both be opened up, by the check of the peer's user.
    if (::geteuid() == 0) {
        // Starts at 10 so that no outcome equals an ordinary exit code of 0 or 1, or the -1 for a
        // child that did not exit normally.
        enum { Answered = 10, Refused, Denied, Other };
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // The child makes system calls only: the parent has threads.
        auto asOtherUser = [&] {
            pid_t child = ::fork();
            if (child == 0) {
                // The group goes first: once the user is no longer root, setgid would be refused.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(Other);
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    ::_exit(errno == EACCES ? Denied : Other);
                }
                char byte;
                ::_exit(::read(fd, &byte, 1) == 1 ? Answered : Refused);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        const std::string folder = box.RootPath("/var/run/quorvan");
        // Opens the way down to the channel's folder. Otherwise a folder of the sandbox could
        // cause the first Denied, and the result would say nothing about the channel's own folder.
        for (const std::string& up :
             {box.dir, box.root, box.RootPath("/var"), box.RootPath("/var/run")}) {
            ASSERT_EQ(::chmod(up.c_str(), 0755), 0) << up;
        }
        EXPECT_EQ(asOtherUser(), Denied);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(asOtherUser(), Denied);
        // With folder and socket both open, connect succeeds and the peer check alone is left: the
        // child reads no byte, hence Refused rather than Denied.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        EXPECT_EQ(asOtherUser(), Refused);
    }

    owner.StopAndJoin();
    EXPECT_FALSE(qt::Exists(path)) << "the socket is removed when the channel stops";
}

// The broker as the status shows it is the broker the adapter dials: its
// default ports, an IPv6 address without brackets, the transport, and no
// host or port for a URI it refuses.
TEST(StatusDocument, TheBrokerAsTheAdapterReadsItsUri) {
    // A default-constructed json is null, the value expected for host, port and tls when the URI
    // is refused.
    const nlohmann::json none;
    const struct {
        std::string uri;
        nlohmann::json host, port, tls;
    } cases[] = {
        {"ssl://broker.example", "broker.example", 8883, true},
        {"ssl://[::1]", "::1", 8883, true},
        {"mqtts://[fd00::5]:18883/x", "fd00::5", 18883, true},
        {"tcp://10.0.0.7", "10.0.0.7", 1883, false},
        {"MQTT://broker.example:1884", "broker.example", 1884, false},
        {"wss://broker.example", none, none, none},
        {"broker.example:8883", none, none, none},
        {"ssl://broker.example:http", none, none, none},
    };
    for (const auto& c : cases) {
        zkcstatus::Reset();
        zkcstatus::SetBroker(c.uri, "", "login");
        // The object is const, and operator[] on a const json requires the key to exist, so a
        // refused URI must still yield its keys, holding null.
        const auto broker = nlohmann::json::parse(zkcstatus::Render())["broker"];
        EXPECT_EQ(broker["uri"], c.uri);
        EXPECT_EQ(broker["host"], c.host) << c.uri;
        EXPECT_EQ(broker["port"], c.port) << c.uri;
        EXPECT_EQ(broker["tls"], c.tls) << c.uri;
    }
    zkcstatus::Reset();
}

}  // namespace
