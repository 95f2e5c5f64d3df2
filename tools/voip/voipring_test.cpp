#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"
#include "voip_test_support.hpp"

namespace {

using voip_testing::Join;
using voip_testing::Lines;
using voip_testing::Result;
using voip_testing::ToolPath;

class VoipringTest : public voip_testing::ToolTest {
  protected:
    // A bin folder holding only the reg stand-in, for PATH.
    std::string RegBin() {
        std::string bin = dir + "/bin";
        std::filesystem::create_directories(bin);
        // create_symlink throws if the link exists, so a test calls RegBin once and keeps the
        // path.
        std::filesystem::create_symlink(quorvan_testing::SourceDir() + "/sim/firmware/voip/reg",
                                        bin + "/reg");
        return bin;
    }
};

const std::vector<std::string> kStartLine0 = {
    "vdx_GetVoIPFeature() -> 32",
    "vdx_InitDsp(0)",
    "vdx_SetFlushFifo(0)",
    "vdx_SetDtmfMode(0, 2)",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(VoipringTest, UsageForMissingOrOutOfRangeMode) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"2"}, {"-1"}, {"2", "0"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        Result r = Run("voipring", args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "usage: " + ToolPath("voipring") +
                             " mode ring_delay\n"
                             "mode: pcm(0), slic(1)\n"
                             "ring_delay: 0~98, 99: disable\n");
        // The feature word is read before the arguments are checked, so that one call appears even
        // when only the usage is printed.
        EXPECT_EQ(r.trace, "vdx_GetVoIPFeature() -> 32\n");
    }
}

// Line 0 only, as shipped: the partner line is rung and stopped, never read.
TEST_F(VoipringTest, RingsThePartnerAfterOffHookAndStopsOnHangUp) {
    Script(
        "fxs 0 17\n"  // on-hook while idle: nothing
        "fxs 0 18\n"  // off-hook
        "fxs 0 18\n"  // off-hook again: nothing
        "fxs 0 0\n"   // delay passed: partner rings
        "fxs 0 0\n"   // already ringing: nothing
        "fxs 0 17\n"  // hang up: ringing stops, both lines idle
        "fxs 0 0\n"
        "fxs 0 18\n"  // a fresh call rings again
        "fxs 0 0\n");
    const std::vector<std::string> ringing = {
        "vdx_GetFxsEvent(0) -> 17",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_SetRingFxs(1, 1)",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_GetFxsEvent(0) -> 17",
        "vdx_SetRingFxs(1, 0)",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_SetRingFxs(1, 1)",
        "end of script",
    };
    // Ringing disabled: the partner counts as ringing at once, so nothing
    // rings, and hanging up still sends the stop.
    const std::vector<std::string> silent = {
        "vdx_GetFxsEvent(0) -> 17",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_GetFxsEvent(0) -> 17",
        "vdx_SetRingFxs(1, 0)",
        "vdx_GetFxsEvent(0) -> 0",
        "vdx_GetFxsEvent(0) -> 18",
        "vdx_GetFxsEvent(0) -> 0",
        "end of script",
    };
    struct Case {
        std::vector<std::string> args;
        // Refers to ringing or silent above, which must outlive the cases.
        const std::vector<std::string>& calls;
    };
    const std::vector<Case> cases = {
        {{"0", "0"}, ringing},       // delay 0
        {{"1"}, ringing},            // no delay given
        {{"0", "5", "7"}, ringing},  // a delay is read only with exactly two arguments
        {{"1", "0"}, ringing},       // slic mode: no connect without line 1
        {{"0", "99"}, silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Join(c.args));
        Result r = Run("voipring", c.args);
        ASSERT_TRUE(r.ended) << r.trace;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.trace, Join(concat(kStartLine0, c.calls)));
    }
}

TEST_F(VoipringTest, OneSecondDelayRingsAfterAFullSecond) {
    // 25 quiet polls of at least 100 ms each outlast the delay.
    Script("stamp\nfxs 0 18\nfxs 0 0 25\n");
    Result r = Run("voipring", {"0", "1"});
    ASSERT_TRUE(r.ended) << r.trace;
    double offHook = -1, ring = -1;
    int rings = 0;
    for (const auto& line : Lines(r.trace)) {
        // After stamp, a trace line is a time in seconds, a space and the call. The call itself
        // can hold more spaces, so only the first one splits.
        auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        double t = std::stod(line.substr(0, space));
        std::string call = line.substr(space + 1);
        if (call == "vdx_GetFxsEvent(0) -> 18") offHook = t;
        if (call.rfind("vdx_SetRingFxs(", 0) == 0) {
            EXPECT_EQ(call, "vdx_SetRingFxs(1, 1)");
            ring = t;
            ++rings;
        }
    }
    ASSERT_GE(offHook, 0) << r.trace;
    ASSERT_EQ(rings, 1) << r.trace;
    // The lower bound is exact, since the tool takes its start time after the poll that reports
    // the lift. The upper one leaves almost a second for slow polls.
    EXPECT_GE(ring - offHook, 1.0);
    EXPECT_LT(ring - offHook, 2.0);
}

TEST_F(VoipringTest, ShippedBuildServesOnlyLineZeroAndOnlyFxsLines) {
    // Line 1's events are never read, so the lines are never joined.
    Script("fxs 0 18\nfxs 1 18\n");
    // Long enough for seven calls also under an emulator on a busy machine.
    Result r = Run("voipring", {"1", "0"}, {{"PATH", RegBin()}}, 1.5);
    EXPECT_FALSE(r.ended);
    auto lines = Lines(r.trace);
    ASSERT_GE(lines.size(), 7u) << r.trace;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              concat(kStartLine0, {"vdx_GetFxsEvent(0) -> 18", "vdx_GetFxsEvent(0) -> 0",
                                   "vdx_SetRingFxs(1, 1)"}));
    for (size_t i = 7; i < lines.size(); ++i) EXPECT_EQ(lines[i], "vdx_GetFxsEvent(0) -> 0");
    // In mode 1 a join would run the register commands and print status lines, so an empty error
    // stream shows that none ran.
    EXPECT_EQ(r.err, "");

    // Line 0 is not an FXS line (only line 1 is): nothing is set up or polled.
    Script("feature 0x210\nfxs 0 18\n");
    r = Run("voipring", {"0", "0"}, {}, 0.4);
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.trace, "vdx_GetVoIPFeature() -> 528\n");
}

TEST_F(VoipringTest, TwoLinesAnswerConnectsAndHangUpDisconnects) {
    Script(
        "fxs 0 18\n"
        "fxs 0 0\n"
        "fxs 0 0\n"
        "fxs 0 17\n"
        "fxs 1 0\n"
        "fxs 1 18\n"
        "fxs 1 0\n"
        "fxs 1 0\n");
    const std::string bin = RegBin();
    const std::string empty = dir + "/empty";
    std::filesystem::create_directories(empty);
    const std::vector<std::string> regConnect = {"reg 0 12 1", "reg 0 14 17", "reg 1 12 17",
                                                 "reg 1 14 1"};
    const std::vector<std::string> regDisconnect = {"reg 0 12 1", "reg 0 14 1", "reg 1 12 17",
                                                    "reg 1 14 17"};
    struct Case {
        const char* what;
        // path is where the shell looks for reg, and regStatus is the exit code reg is told to
        // return.
        std::string mode, path, regStatus;
        std::vector<std::string> connect, disconnect;
        std::string statusLines;  // the "status:" lines of the error stream
    };
    const std::string st3 = "status: 3\n";
    // A shell exits with 127 when it can't find the command.
    const std::string st127 = "status: 127\n";
    // A call that is joined and then ended runs four commands twice, hence eight status lines in
    // mode 1. With no reg on the path the trace holds no commands, but the states advance as
    // usual.
    const std::vector<Case> cases = {
        {"pcm loop",
         "0",
         bin,
         "3",
         {"vdx_SetPcmLoopMode(0, 1, 0, 1)"},
         {"vdx_SetPcmLoopMode(0, 0, 0, 1)"},
         ""},
        {"slic registers", "1", bin, "3", regConnect, regDisconnect,
         st3 + st3 + st3 + st3 + st3 + st3 + st3 + st3},
        {"slic, reg exits 0", "1", bin, "0", regConnect, regDisconnect,
         std::string("status: 0\n") + "status: 0\n" + "status: 0\n" + "status: 0\n" +
             "status: 0\n" + "status: 0\n" + "status: 0\n" + "status: 0\n"},
        {"slic, no reg command",
         "1",
         empty,
         "0",
         {},
         {},
         st127 + st127 + st127 + st127 + st127 + st127 + st127 + st127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Run("voipring_two_lines", {c.mode, "0"},
                       {{"PATH", c.path}, {"VOIP_SIM_REG_STATUS", c.regStatus}});
        ASSERT_TRUE(r.ended) << r.trace;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        std::string statusLines;
        // The shell's own message about a command not found lands in the same stream, so only the
        // tool's lines are compared.
        for (const auto& l : Lines(r.err)) {
            if (l.rfind("status:", 0) == 0) statusLines += l + "\n";
        }
        EXPECT_EQ(statusLines, c.statusLines);

        std::vector<std::string> expected = {
            "vdx_GetVoIPFeature() -> 32", "vdx_InitDsp(0)",           "vdx_SetFlushFifo(0)",
            "vdx_SetDtmfMode(0, 2)",      "vdx_InitDsp(1)",           "vdx_SetFlushFifo(1)",
            "vdx_SetDtmfMode(1, 2)",      "vdx_GetFxsEvent(0) -> 18", "vdx_GetFxsEvent(1) -> 0",
            "vdx_GetFxsEvent(0) -> 0",    "vdx_SetRingFxs(1, 1)",
            "vdx_GetFxsEvent(1) -> 18",  // line 1 answers
            "vdx_SetRingFxs(1, 0)",
        };
        expected = concat(expected, c.connect);
        expected = concat(expected, {"vdx_GetFxsEvent(0) -> 0", "vdx_GetFxsEvent(1) -> 0",
                                     "vdx_GetFxsEvent(0) -> 17"});
        expected = concat(expected, c.disconnect);
        expected = concat(expected, {"vdx_GetFxsEvent(1) -> 0", "end of script"});
        EXPECT_EQ(r.trace, Join(expected));
    }
}

TEST_F(VoipringTest, TwoLinesServeOnlyTheFxsLine) {
    // Only line 1 is FXS: its partner is line 0.
    Script("feature 0x210\nfxs 1 18\nfxs 1 0\n");
    Result r = Run("voipring_two_lines", {"0", "0"});
    ASSERT_TRUE(r.ended) << r.trace;
    EXPECT_EQ(r.trace, Join({
                           "vdx_GetVoIPFeature() -> 528",
                           "vdx_InitDsp(1)",
                           "vdx_SetFlushFifo(1)",
                           "vdx_SetDtmfMode(1, 2)",
                           "vdx_GetFxsEvent(1) -> 18",
                           "vdx_GetFxsEvent(1) -> 0",
                           "vdx_SetRingFxs(0, 1)",
                           "end of script",
                       }));
}

}  // namespace
