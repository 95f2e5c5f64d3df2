// The agent makes its broker-access calls itself, through the HTTP library of
// its HTTP module: no child process, and no gRPC, protobuf or Abseil code in
// the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "gateway.hpp"

namespace faults {
namespace {

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

std::string exe(const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).string();
}

// The children of a process that run its own program (forks of it, not the
// commands it runs), from every one of its threads. A command being started
// shows the parent's program too, until its exec a moment later.
std::vector<std::string> forks(pid_t pid) {
    std::vector<std::string> found;
    const std::string self = exe(std::to_string(pid));
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream list(qt::ReadFile((task.path() / "children").string()));
        for (std::string child; list >> child;) {
            if (exe(child) == self) found.push_back(child);
        }
    }
    return found;
}

// The forks of a process that are still forks of it a while later: a helper
// process making a call, not a command on its way to its exec.
std::vector<std::string> lastingForks(pid_t pid) {
    const std::vector<std::string> before = forks(pid);
    if (before.empty()) return before;
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> still;
    for (const std::string& child : forks(pid)) {
        if (std::find(before.begin(), before.end(), child) != before.end()) still.push_back(child);
    }
    return still;
}

// The shared objects a process has mapped whose file names contain `part`.
std::vector<std::string> mapped(pid_t pid, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream maps(qt::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string file = line.substr(slash);
        const std::string name = file.substr(file.rfind('/') + 1);
        if (name.find(part) != std::string::npos &&
            std::find(found.begin(), found.end(), name) == found.end()) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(AccessCalls, TheAgentMakesTheStartUpCallsItselfWithoutAnRpcFramework) {
    Gateway g;
    // Long enough a remote-information call to see who makes it.
    g.access->Control("remote.delay_s=2\n");
    g.StartAgent();
    const pid_t pid = g.AgentPid();
    EXPECT_TRUE(qt::WaitFor([&] { return g.access->Calls("RequestAccess").size() == 1; }, 30s));
    const bool emulated = qt::Emulated();  // the emulator's program and mappings
    // The call of the remote information is under way: no fork of the agent
    // makes it.
    if (!emulated) {
        const std::vector<std::string> helpers = lastingForks(pid);
        EXPECT_TRUE(helpers.empty()) << ::testing::PrintToString(helpers);
    }
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    EXPECT_EQ(g.access->Calls("GetRemoteInfo").size(), 1u);
    if (emulated) GTEST_SKIP() << "an emulated agent's program and mappings are the emulator's";
    EXPECT_FALSE(mapped(pid, "libcurl").empty()) << "the calls went through the HTTP library";
    for (const char* framework : {"libgrpc", "libprotobuf", "libabsl", "libgpr"}) {
        EXPECT_TRUE(mapped(pid, framework).empty())
            << ::testing::PrintToString(mapped(pid, framework));
    }
}

}  // namespace
}  // namespace faults
