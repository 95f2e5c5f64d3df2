// Runs the built pktclass as a process and compares its whole output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace {

using quorvan_testing::Process;

// The status starts at -2, a value that no row of the case table expects, so a status that was
// never filled in cannot pass as a real one.
struct Outcome {
    std::string out, err;
    int status = -2;
};

// Gives every test its own temporary folder, which is handed to the process runner and removed
// with its contents afterwards.
class PktclassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and can be
        // copied to dir_ only after the call.
        char pattern[] = "/tmp/pktclass-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome Run(const std::vector<std::string>& args) {
        // The binary's path goes first and becomes argv[0], so args[0] reaches the tool as the
        // field name and args[1] as the value.
        std::vector<std::string> argv{PKTCLASS_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, {}, dir_);
        Outcome o;
        // EXPECT is used because ASSERT would need a function returning void. A run that passes
        // the ten seconds is reported, and its output is still collected and returned for the
        // comparisons.
        EXPECT_TRUE(p.Wait(std::chrono::seconds(10), &o.status)) << "pktclass did not end";
        o.out = p.Stdout();
        o.err = p.Stderr();
        return o;
    }

    std::string dir_;
};

const char kHelp[] =
    " usage: [name] [val]\n"
    "output: {mark/mark2},{MARK}:{MASK}\n"
    "  name: \n"
    "       8021P_EN \n"
    "       8021P \n"
    "       QOS_QID \n"
    "       QOS_ENTRY \n"
    "       WAN_INDEX \n"
    "       SKIP_FC \n"
    "       EXT_SWITCH_EN \n"
    "       EXT_SWITCH_ID \n";

// One run: the arguments after the program name, then the complete stdout, stderr and exit status.
// The texts are compared whole, so an empty string demands that the stream stayed silent.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

TEST_F(PktclassTest, OutputsAndStatuses) {
    // Each row is value, shift, then mask. For EXT_SWITCH_ID with 17, 0x11 << 56 is
    // 0x1100000000000000, and the four-bit mask leaves 0x100000000000000. For 8021P with
    // -18446744073709551621, the digits reduce to 5 modulo 2^32, negation gives 0xfffffffb, and
    // the low three bits are 3.
    const std::vector<Case> cases = {
        {{}, kHelp, "", 1},
        {{"QOS_QID", "5"}, "mark,0x50:0x70\n", "", 0},
        // Only the bits that fit the field survive.
        {{"8021P_EN", "2"}, "mark,0x0:0x8\n", "", 0},
        {{"8021P_EN", "3"}, "mark,0x8:0x8\n", "", 0},
        {{"8021P", "-1"}, "mark,0x7:0x7\n", "", 0},
        {{"QOS_ENTRY", "63"}, "mark,0x1f80:0x1f80\n", "", 0},
        {{"WAN_INDEX", "1"}, "mark,0x2000:0x7e000\n", "", 0},
        {{"WAN_INDEX", "-1"}, "mark,0x7e000:0x7e000\n", "", 0},
        // The two fields left out of the help text still work.
        {{"STREAM_ID", "512"}, "mark2,0x0:0x7fc00\n", "", 0},
        {{"STREAM_ID", "511"}, "mark2,0x7fc00:0x7fc00\n", "", 0},
        {{"EXT_GEMPORT_EN", "1"}, "mark2,0x40000000000000:0x40000000000000\n", "", 0},
        {{"SKIP_FC", "3"}, "mark2,0x8000000000000000:0x8000000000000000\n", "", 0},
        {{"EXT_SWITCH_EN", "1"}, "mark2,0x80000000000000:0x80000000000000\n", "", 0},
        {{"EXT_SWITCH_ID", "17"}, "mark2,0x100000000000000:0xf00000000000000\n", "", 0},
        // A negative value is its 32-bit pattern, not sign-extended into bit 63.
        {{"EXT_SWITCH_ID", "-1"}, "mark2,0xf00000000000000:0xf00000000000000\n", "", 0},
        // Only a name: val is 0.
        {{"QOS_QID"}, "mark,0x0:0x70\n", "", 0},
        {{"SKIP_FC"}, "mark2,0x0:0x8000000000000000\n", "", 0},
        // Decimal only, leading digits only, extra arguments ignored.
        {{"QOS_QID", "0x5"}, "mark,0x0:0x70\n", "", 0},
        {{"QOS_QID", "6abc"}, "mark,0x60:0x70\n", "", 0},
        {{"QOS_QID", "abc"}, "mark,0x0:0x70\n", "", 0},
        {{"QOS_QID", "+2", "9"}, "mark,0x20:0x70\n", "", 0},
        // Past 32 bits only the low 32 bits count (4294967298 is 2^32 + 2).
        {{"QOS_QID", "4294967298"}, "mark,0x20:0x70\n", "", 0},
        // ... whatever the length: 18446744073709551621 is 2^64 + 5.
        {{"8021P", "18446744073709551621"}, "mark,0x5:0x7\n", "", 0},
        {{"8021P", "-18446744073709551621"}, "mark,0x3:0x7\n", "", 0},
        {{"EXT_SWITCH_ID", "18446744073709551619"},
         "mark2,0x300000000000000:0xf00000000000000\n",
         "",
         0},
        // Names match exactly and whole.
        {{"qos_qid", "5"}, "", "==> No found name qos_qid !!\n", 1},
        {{"QOS"}, "", "==> No found name QOS !!\n", 1},
        {{"QOS_QID_"}, "", "==> No found name QOS_QID_ !!\n", 1},
        {{""}, "", "==> No found name  !!\n", 1},
    };
    for (const Case& c : cases) {
        // Brackets keep the arguments apart in a failure message: an empty argument shows as [],
        // while a run without arguments adds nothing.
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        // The trace lasts for one turn of the loop and names the failing row, since every row
        // shares the same three checks below.
        SCOPED_TRACE("args " + label);
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

}  // namespace
