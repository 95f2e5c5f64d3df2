// The time-client and flash stand-ins, run through the agent's command layer
// in a sandbox.
#include <gtest/gtest.h>

#include <cstdio>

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

TEST(FlashStandIn, AnswersTheFirstLineOfItsKeyOrTheStatusOfTheFailFile) {
    qt::Sandbox box;
    box.Install();
    // A key is matched whole, literally, at the start of a line; a value
    // may hold "=" and the last line may lack its line end.
    qt::WriteFile(box.dir + "/flash.store",
                  "A_B=2\nA=1\nA=second\nB=x=y\nC=\nD*=star\n E=sp\nLAST=end");
    qt::WriteFile(box.dir + "/flash.fail", "F=3\nG=\nH=300=x\nI=4\nI=5\nJ=x1\n");
    const struct {
        const char* key;
        const char* out;  // nullptr: the stand-in fails
    } cases[] = {{"A", "A=1\n"},      {"A_B", "A_B=2\n"}, {"B", "B=x=y\n"}, {"C", "C=\n"},
                 {"D*", "D*=star\n"}, {"D", nullptr},     {"E", nullptr},   {"LAST", "LAST=end\n"},
                 {"F", nullptr},      {"G", nullptr},     {"Z", nullptr},   {"", nullptr}};
    for (const auto& c : cases) {
        if (c.out) {
            EXPECT_EQ(zkcsystem::ShellExec(std::string("flash get ") + c.key, 0), c.out) << c.key;
        } else {
            EXPECT_THROW(zkcsystem::ShellExec(std::string("flash get ") + c.key, 0),
                         std::runtime_error)
                << c.key;
        }
    }
    // The fail file's status is the exit status (its first line of the
    // key, modulo 256, up to a further "="); a key without one falls
    // through to the store; a status that is no number fails with 2.
    EXPECT_EQ(zkcsystem::ShellExec("flash get F", 3), "");
    EXPECT_EQ(zkcsystem::ShellExec("flash get H", 44), "");
    EXPECT_EQ(zkcsystem::ShellExec("flash get I", 4), "");
    EXPECT_EQ(zkcsystem::ShellExec("flash get J", 2), "");
    box.SetFlash("G", "kept");
    EXPECT_EQ(zkcsystem::ShellExec("flash get G", 0), "G=kept\n");
    EXPECT_EQ(zkcsystem::ShellExec("flash get Z", 1), "");
    // Usage errors: status 2.
    EXPECT_EQ(zkcsystem::ShellExec("flash put A", 2), "");
    EXPECT_EQ(zkcsystem::ShellExec("flash get", 2), "");
    EXPECT_EQ(zkcsystem::ShellExec("flash get A B", 2), "");
    // Without a store every key is missing.
    std::remove((box.dir + "/flash.store").c_str());
    EXPECT_EQ(zkcsystem::ShellExec("flash get A", 1), "");
    zkcsettings::Install(zkcsettings::Settings{});
}

}  // namespace
