// The systemd unit's limits against what the agent really does: the agent
// runs its scenarios under strace, and every system call made by it and by
// the programs it starts must be one the unit's SystemCallFilter allows, as
// systemd-analyze expands it. The unit's exposure rating is checked too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gateway.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;
namespace qt = quorvan_testing;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Standard output of a shell command; fails the test when it does not end
// with status 0.
std::string output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// The system calls of a group or a name, as systemd-analyze lists them, with
// the groups it names expanded in turn.
std::set<std::string> expand(const std::string& item,
                             std::map<std::string, std::set<std::string>>& memo) {
    if (item.empty() || item[0] != '@') return {item};
    if (auto hit = memo.find(item); hit != memo.end()) return hit->second;
    std::set<std::string> calls;
    std::istringstream in(output("systemd-analyze syscall-filter " + item + " 2>&1"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != ' ') continue;  // the group's own name
        std::string name = line.substr(line.find_first_not_of(' '));
        if (name.empty() || name[0] == '#') continue;
        for (const auto& c : expand(name, memo)) calls.insert(c);
    }
    memo[item] = calls;
    return calls;
}

// The calls the unit allows, read from its SystemCallFilter lines in order:
// the first line is the allow list, "~" lines take away, later lines add.
std::set<std::string> allowedByUnit(const std::string& unit) {
    std::map<std::string, std::set<std::string>> memo;
    std::set<std::string> allowed;
    bool first = true;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SystemCallFilter=", 0) != 0) continue;
        std::string value = line.substr(17);
        const bool deny = !value.empty() && value[0] == '~';
        if (deny) value.erase(0, 1);
        EXPECT_FALSE(first && deny) << "the unit's first SystemCallFilter must be an allow list";
        std::istringstream items(value);
        for (std::string item; items >> item;) {
            for (const auto& c : expand(item, memo)) {
                if (deny) {
                    allowed.erase(c);
                } else {
                    allowed.insert(c);
                }
            }
        }
        first = false;
    }
    return allowed;
}

// Every system call named in strace's output, with the processes that made it.
std::map<std::string, int> callsIn(const std::string& trace) {
    static const std::regex call(R"(^\d+\s+([a-z_][a-z0-9_]*)\()");
    std::map<std::string, int> calls;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) ++calls[m[1]];
    }
    return calls;
}

// The processes below `pid`, children first.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream children(qt::ReadFile(task.path().string() + "/children"));
        for (pid_t child; children >> child;) {
            for (pid_t d : descendants(child)) out.push_back(d);
            out.push_back(child);
        }
    }
    return out;
}

bool askAuth(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = std::string("admin,xy0011aabb") + '\0';
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[128];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply.size() == 64;
}

std::string unitText() {
    return qt::ReadFile(qt::BinaryDir() + "/dist/quorvan.service");
}

TEST(Unit, ItsExposureIsRatedAtMost2point5) {
    const std::string unit = unitText();
    ASSERT_FALSE(unit.empty());
    const std::string copy = testing::TempDir() + "/quorvan.service";
    std::ofstream(copy) << unit;
    const std::string rating =
        output("systemd-analyze security --offline=true --no-pager " + copy + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(rating, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
        << rating;
    std::printf("systemd-analyze security rates the unit %s\n", m[1].str().c_str());
    EXPECT_LE(std::stod(m[1]), 2.5) << rating;
    fs::remove(copy);
}

// The agent's scenarios under strace: it comes online (the Internet wait, the
// broker-access calls, the MQTT connection), answers a get and a put (the
// web form client's module, the HTTP library, the flash tool), an
// authentication-hash request, a broker restart, then the broker gone past
// the reconnection watchdog (sync and reboot).
TEST(Unit, EverySystemCallOfTheAgentAndItsProgramsIsInTheFilter) {
    if (qt::Emulated()) GTEST_SKIP() << "strace sees the emulator's calls, not the agent's";
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' run-times make calls the shipped agent does not";
    const std::set<std::string> allowed = allowedByUnit(unitText());
    ASSERT_GT(allowed.size(), 100u) << "systemd-analyze expanded too little";

    Gateway g(Overrides{{"reconnect_watchdog_s", "4"}});
    g.box->SetExitStatus("reboot", 2);  // one reboot attempt, then the routine returns
    const std::string trace = g.box->dir + "/strace.out";
    g.StartAgent({"/usr/bin/strace", "-f", "-qq", "-o", trace});
    ASSERT_TRUE(g.ComeOnline(90s)) << g.AgentOutput();
    EXPECT_TRUE(g.Get("/device/info", 30s));
    auto put = g.Put("/device/wlan2g", R"({"SSID":"traced"})", 30s);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    const std::string listen = g.settings.at("auth_listen");
    EXPECT_TRUE(askAuth(std::stoi(listen.substr(listen.rfind(':') + 1))));
    const size_t from = g.Count();
    g.broker->Stop();
    g.broker->Start();
    EXPECT_TRUE(g.ComeOnline(90s, from)) << g.AgentOutput();
    g.broker->Stop();
    EXPECT_TRUE(qt::WaitFor([&] { return g.Reboots() >= 1; }, 60s)) << g.AgentOutput();

    // The agent and its children end first; strace then ends by itself.
    for (pid_t p : descendants(g.AgentPid())) ::kill(p, SIGKILL);
    g.KillAgent();

    const auto calls = callsIn(qt::ReadFile(trace));
    ASSERT_GT(calls.size(), 20u) << "strace recorded too little";
    std::string outside;
    for (const auto& [name, count] : calls) {
        if (!allowed.count(name)) outside += " " + name + " (" + std::to_string(count) + ")";
    }
    std::printf("%zu different system calls made, %zu allowed by the unit\n", calls.size(),
                allowed.size());
    EXPECT_EQ(outside, "") << "system calls outside the unit's filter:" << outside;
}

}  // namespace
}  // namespace faults
