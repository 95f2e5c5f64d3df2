// The time-client stand-in, run through the agent's command layer in a sandbox.
#include <gtest/gtest.h>

#include "components/zkcsystem/zkcsystem.hpp"
#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

TEST(TimeClientStandIn, OutputAndStatusAreTheTestsChoice) {
    qt::Sandbox box;
    box.Link("vsntp", qt::SourceDir() + "/sim/firmware/vsntp");
    box.Install();

    EXPECT_EQ(zkcsystem::ShellExec("vsntp -s ntp.invalid", 0), "");

    qt::WriteFile(box.dir + "/vsntp.out", "no server\n");
    EXPECT_EQ(zkcsystem::ShellExec("vsntp -s ntp.invalid", 0), "no server\n");

    box.SetExitStatus("vsntp", 3);
    EXPECT_THROW(zkcsystem::ShellExec("vsntp -s other.invalid", 0), std::runtime_error);

    auto actions = box.Actions();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].line, "vsntp -s ntp.invalid");
    EXPECT_EQ(actions[2].line, "vsntp -s other.invalid");
    EXPECT_LE(actions[0].time, actions[2].time);
    zkcsettings::Install(zkcsettings::Settings{});
}

}  // namespace
