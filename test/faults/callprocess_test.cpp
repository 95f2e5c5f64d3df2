// The agent's broker-access calls are made in a child process: it is there
// while the agent starts and gone once the agent is online.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "gateway.hpp"

namespace faults {
namespace {

namespace qt = quorvan_testing;
using namespace std::chrono_literals;

// The names of a process's children, from every one of its threads.
std::vector<std::string> childNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream children(qt::ReadFile((task.path() / "children").string()));
        for (std::string child; children >> child;) {
            std::string name = qt::ReadFile("/proc/" + child + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
    }
    return names;
}

bool hasChild(pid_t pid, const std::string& name) {
    auto names = childNames(pid);
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(AccessCallProcess, TheStartUpCallsAreMadeInAChildThatIsGoneOnceOnline) {
    Gateway g;
    // Long enough a remote-information call to see who makes it.
    g.access->Control("remote.delay_s=2\n");
    g.StartAgent();
    const pid_t pid = g.AgentPid();
    EXPECT_TRUE(qt::WaitFor([&] { return g.access->Calls("RequestAccess").size() == 1; }, 30s));
    EXPECT_TRUE(hasChild(pid, "quorvan-access")) << ::testing::PrintToString(childNames(pid));
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    EXPECT_EQ(g.access->Calls("GetRemoteInfo").size(), 1u);
    EXPECT_TRUE(qt::WaitFor([&] { return !hasChild(pid, "quorvan-access"); }, 5s))
        << ::testing::PrintToString(childNames(pid));
}

}  // namespace
}  // namespace faults
