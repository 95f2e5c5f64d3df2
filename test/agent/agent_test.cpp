// The quorvan binary run as a process in the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "components/zkctask/zkctask.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

namespace {

TEST(AgentVersion, FirstArgumentExactlyVersionPrintsItAndTouchesNothing) {
    for (std::vector<std::string> extra :
         {std::vector<std::string>{"--version"}, {"--version", "more", "args"}}) {
        qt::Sandbox box;
        auto argv = qt::AgentCommand();
        argv.insert(argv.end(), extra.begin(), extra.end());
        // No settings file at all: --version must not need one.
        auto env = qt::AgentEnvironment(box);
        env["QUORVAN_SETTINGS"] = box.dir + "/absent.conf";
        qt::Process agent(argv, env, box.dir);
        int status = -2;
        ASSERT_TRUE(agent.Wait(10s, &status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(agent.Stdout(), "1.0.9\n");
        EXPECT_FALSE(qt::Exists(box.RootPath("/var")));
    }
}

TEST(AgentVersion, AnythingElseStartsTheAgent) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"--Version"}, {"--versio"}, {"start", "--version"}}) {
        qt::Sandbox box;
        auto argv = qt::AgentCommand();
        argv.insert(argv.end(), args.begin(), args.end());
        qt::Process agent(argv, qt::AgentEnvironment(box), box.dir);
        EXPECT_TRUE(qt::WaitFor([&] { return qt::Exists(box.RootPath("/var/config/log")); }, 10s))
            << (args.empty() ? "" : args[0]);
        EXPECT_TRUE(qt::Exists(box.RootPath("/var/config/cfg")));
        EXPECT_TRUE(agent.Running());
        EXPECT_EQ(agent.Stdout().find("1.0.9"), std::string::npos);
    }
}

TEST(AgentSettings, BadSettingsStopBeforeAnythingStarts) {
    qt::Sandbox box;
    qt::WriteFile(box.settingsFile, "root = " + box.root + "\nno_such_key = 1\n");
    qt::Process agent(qt::AgentCommand(), qt::AgentEnvironment(box), box.dir);
    int status = 0;
    ASSERT_TRUE(agent.Wait(10s, &status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(agent.Stderr().find(box.settingsFile + ":2: unknown key 'no_such_key'"),
              std::string::npos)
        << agent.Stderr();
    EXPECT_FALSE(qt::Exists(box.RootPath("/var")));
}

TEST(AgentStartup, FolderFailureIsPrintedLoggedAndReboots) {
    qt::Sandbox box;
    // The log folder can be made, the storage folder cannot.
    box.AddScript("mkdir",
                  "case \"$2\" in *cfg) echo 'mkdir: no room' >&2; exit 1;; esac\n"
                  "exec /bin/mkdir \"$@\"\n");
    std::filesystem::create_directories(box.RootPath("/var/config/log"));
    const int authPort = qt::FreePort();
    box.WriteSettings({{"reboot_sync_pause_s", "0.2"},
                       {"reboot_retry_pause_s", "0.5"},
                       {"auth_listen", "127.0.0.1:" + std::to_string(authPort)}});
    qt::Process agent(qt::AgentCommand(), qt::AgentEnvironment(box), box.dir);

    ASSERT_TRUE(qt::WaitFor(
        [&] {
            int reboots = 0;
            for (const auto& a : box.Actions()) reboots += a.line == "reboot -f";
            return reboots >= 2;
        },
        20s));
    EXPECT_EQ(agent.Stdout().substr(0, 14), "exit status 1\n");
    // The authentication-hash service was started before the failing step.
    EXPECT_TRUE(qt::Listening(authPort));
    std::string log = qt::ReadFile(box.RootPath("/var/config/log/sys_error.log"));
    EXPECT_EQ(log.rfind("Error: exit status 1\r\n", 0), 0u) << log;
    EXPECT_NE(log.find("WriteSysErrorLog"), std::string::npos) << log;

    auto actions = box.Actions();
    ASSERT_GE(actions.size(), 7u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(actions[i].line, "sync") << i;
    // The pauses are kept at least; a loaded machine may only lengthen them
    // by the time it takes to start a stand-in.
    auto gap = [&](int i) { return actions[i].time - actions[i - 1].time; };
    for (int i = 1; i < 5; ++i) {
        EXPECT_GE(gap(i), 0.19) << i;
        EXPECT_LT(gap(i), 0.2 + 0.6) << i;
    }
    EXPECT_EQ(actions[5].line, "reboot -f");
    EXPECT_EQ(actions[6].line, "reboot -f");
    EXPECT_GE(gap(6), 0.49);
    EXPECT_LT(gap(6), 0.5 + 0.6);
}

// The names the system shows for the threads of a process.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        if (std::getline(in, n)) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AgentThreads, EachThreadIsNamedAfterItsWork) {
    qt::Sandbox box({{"internet_hosts", "nothing.invalid"}, {"internet_retry_pause_s", "3600"}});
    qt::Process agent(qt::AgentCommand(), qt::AgentEnvironment(box), box.dir);
    // Waiting for the Internet: the start-up task is the one at work.
    std::vector<std::string> names;
    EXPECT_TRUE(qt::WaitFor(
        [&] {
            names = threadNames(agent.pid());
            return std::find(names.begin(), names.end(), "startup") != names.end();
        },
        10s))
        << ::testing::PrintToString(names);
    EXPECT_TRUE(agent.Running());
}

// Each thread of the agent (the main thread aside) runs on a stack of the
// agent's own size, not the C library's default: found as the mapping that
// holds the stack pointer of the thread, asleep in a system call.
TEST(AgentThreads, EachThreadReservesTheAgentsStackSize) {
    if (qt::Emulated()) GTEST_SKIP() << "under the emulator /proc shows the emulator's threads";
    if (zkctask::kStackSize == 0) GTEST_SKIP() << "a sanitizer's build keeps the default stacks";
    qt::Sandbox box({{"internet_hosts", "nothing.invalid"}, {"internet_retry_pause_s", "3600"}});
    qt::Process agent(qt::AgentCommand(), qt::AgentEnvironment(box), box.dir);
    const std::string proc = "/proc/" + std::to_string(agent.pid());
    ASSERT_TRUE(qt::WaitFor(
        [&] {
            auto n = threadNames(agent.pid());
            return std::find(n.begin(), n.end(), "startup") != n.end();
        },
        10s));

    struct Range {
        unsigned long from, to;
    };
    std::map<std::string, unsigned long> sizes;  // thread name: its stack mapping's size
    // Read once every thread sleeps in a system call: "nr arg1 ... arg6 sp pc".
    auto readAll = [&] {
        sizes.clear();
        std::vector<Range> maps;
        std::ifstream in(proc + "/maps");
        for (std::string line; std::getline(in, line);) {
            maps.push_back({std::stoul(line, nullptr, 16),
                            std::stoul(line.substr(line.find('-') + 1), nullptr, 16)});
        }
        for (const auto& e : std::filesystem::directory_iterator(proc + "/task")) {
            if (e.path().filename() == std::to_string(agent.pid())) continue;  // the main thread
            std::string name, syscall;
            std::getline(std::ifstream(e.path() / "comm"), name);
            std::getline(std::ifstream(e.path() / "syscall"), syscall);
            std::istringstream words(syscall);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            if (w.size() != 9) return false;
            const unsigned long sp = std::stoul(w[7], nullptr, 16);
            for (const auto& r : maps) {
                if (sp >= r.from && sp < r.to) sizes[name] = r.to - r.from;
            }
        }
        return true;
    };
    ASSERT_TRUE(qt::WaitFor(readAll, 10s));
    EXPECT_GE(sizes.size(), 3u) << ::testing::PrintToString(sizes);  // startup, auth-listen, status
    for (const auto& [name, size] : sizes) {
        EXPECT_LE(size, zkctask::kStackSize) << name;
        EXPECT_GE(size, zkctask::kStackSize / 2) << name;
    }
}

}  // namespace
