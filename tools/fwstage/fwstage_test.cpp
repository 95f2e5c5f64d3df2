// Runs fwstage as a process. Only the sandboxed build goes past the point
// where a device is opened: its physical memory is a sparse file in a
// temporary folder (file offset = physical address), its reset attributes
// and device-tree cells are plain files beside it. The shipped build is run
// only on command lines that end before any device is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using quorvan_testing::Process;
using quorvan_testing::ReadFile;
using quorvan_testing::WriteFile;

constexpr uint64_t kMemSize = 0x100000000ULL;  // covers every register block
constexpr uint64_t kAtuBase = 0x90300000;
// Byte offsets, where fwstage.cpp counts 32-bit words: its indices 0x40 and 0x140 become 0x100 and
// 0x500. The two tables must change together.
constexpr uint64_t kAtuEntryOffset[] = {0, 0x100, 0x500};
constexpr uint64_t kResetRegister = 0xF4320000 + 0xA0;
constexpr uint32_t kResetBit[] = {1u << 20, 1u << 21, 1u << 9};
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Aligned to 64 KiB, as the tool demands; its upper half, 0x1000, is the target word expected in
// the ATU entry.
constexpr uint64_t kLoad = 0x10000000;

const char kUsage[] =
    "fwstage\n"
    " -c --cpu <0/1/2>\n"
    " -f --fw <firmware name>\n"
    " -a --addr <fw load address>\n"
    " -s --size <reserved memory size>, default 8MB\n"
    " -n --node <dts/reg node>\n"
    " -l --load-only\n"
    " -d --debug\n";

// No test expects status -2, so an outcome whose status was not filled in cannot pass for a real
// exit.
struct Outcome {
    std::string out, err;
    int status = -2;
};

// Neighbouring bytes differ by 31 modulo 256 and the pattern repeats only after 256 bytes, so a
// copy shifted by less than that shows up. Another seed gives different contents at each position:
// seed 7 starts 7, 38, 69, seed 1 starts 1, 32, 63.
std::string Image(size_t size, unsigned seed = 7) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

// Builds the 16 bytes that readNode expects: two 64-bit values, most significant byte first. The
// address 0x20000000 becomes 00 00 00 00 20 00 00 00, followed by the size in the same form.
std::string Cells(uint64_t addr, uint64_t size) {
    std::string s;
    for (uint64_t v : {addr, size})
        for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// Gives each test its own temporary folder with a fake device tree under root_ and a 4 KiB
// firmware file beside it. Run() starts the sandboxed tool on that tree, and the tests then read
// the memory file and control files back to see what it wrote. Control files and nodes are absent
// until a test adds them.
class FwstageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/fwstage-test-XXXXXX";
        // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable
        // array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        root_ = dir_ + "/devices";
        fs::create_directories(root_ + "/dev");
        memFile_ = root_ + "/dev/mem";
        int fd = ::open(memFile_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending the file leaves a hole that reads as zeros, so 4 GiB takes hardly any disk
        // space and an address nobody loaded can be recognised by its zeros.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMemSize)), 0);
        ::close(fd);
        // Sentinels show which register words the tool wrote.
        for (uint64_t entry : kAtuEntryOffset)
            for (int w = 0; w < 5; ++w) PutWord(kAtuBase + entry + 4 * w, kUntouched);
        // With all bits set, a release through the register shows as exactly one cleared bit.
        PutWord(kResetRegister, 0xFFFFFFFF);
        fw_ = dir_ + "/fw.bin";
        WriteFile(fw_, Image(0x1000));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string ControlFile(int cpu) const {
        return root_ + "/sys/devices/platform/pe_reset/cpu" + std::to_string(cpu) + "/control";
    }
    // The tool opens a control file without O_CREAT, so the files must exist beforehand. A test
    // that leaves them out sends the tool to the reset register instead.
    void AddControlFiles() {
        for (int cpu = 0; cpu < 3; ++cpu) {
            fs::create_directories(fs::path(ControlFile(cpu)).parent_path());
            WriteFile(ControlFile(cpu), "");
        }
    }
    std::string NodeFile(const std::string& node) const {
        return root_ + "/proc/device-tree/reserved-memory/" + node + "/reg";
    }
    void AddNode(const std::string& node, const std::string& cells) {
        fs::create_directories(fs::path(NodeFile(node)).parent_path());
        WriteFile(NodeFile(node), cells);
    }

    // Returns a value, so it can only use EXPECT: gtest's ASSERT macros need a function returning
    // void. After a failed read the caller still gets n bytes, zeros where nothing was read.
    std::string Mem(uint64_t addr, size_t n) const {
        std::string s(n, '\0');
        int fd = ::open(memFile_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, s.data(), n, static_cast<off_t>(addr)), static_cast<ssize_t>(n));
        ::close(fd);
        return s;
    }
    // Uses the host's byte order, as do PutWord and the tool's own writes through its mapping, so
    // the three agree.
    uint32_t Word(uint64_t addr) const {
        std::string s = Mem(addr, 4);
        uint32_t v;
        std::memcpy(&v, s.data(), 4);
        return v;
    }
    void PutWord(uint64_t addr, uint32_t v) const {
        int fd = ::open(memFile_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(addr)), 4);
        ::close(fd);
    }
    std::vector<uint32_t> AtuEntry(int cpu) const {
        std::vector<uint32_t> words;
        for (int w = 0; w < 5; ++w) words.push_back(Word(kAtuBase + kAtuEntryOffset[cpu] + 4 * w));
        return words;
    }
    // The end state of an ATU entry after both windows were written: the second window's words
    // replace the first's, and word 0 ends as 0x81000003. This compares the final contents only
    // and cannot see the order of the writes. For kLoad, word 3 is 0x10000000 >> 16 = 0x1000.
    static std::vector<uint32_t> Programmed(uint64_t addr, uint32_t windowWord) {
        return {0x81000003, 0, windowWord, static_cast<uint32_t>(addr >> 16), 0};
    }
    static std::vector<uint32_t> Untouched() { return std::vector<uint32_t>(5, kUntouched); }

    // Puts the binary's path first as argv[0], then the arguments. Output is collected after the
    // wait, so it covers the whole run; a run longer than 20 s is recorded as a failure.
    Outcome RunBinary(const std::string& bin, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, env, dir_);
        Outcome o;
        EXPECT_TRUE(p.Wait(std::chrono::seconds(20), &o.status)) << "fwstage did not end";
        o.out = p.Stdout();
        o.err = p.Stderr();
        return o;
    }
    // Starts only the sandboxed binary, because these command lines may go on to open devices. The
    // shipped one must be named explicitly through RunBinary.
    Outcome Run(const std::vector<std::string>& args) {
        return RunBinary(FWSTAGE_SANDBOXED_BIN, args, {{"FWSTAGE_DEVICE_ROOT", root_}});
    }

    std::string dir_, root_, memFile_, fw_;
};

// Command lines that end before a device is opened behave the same in the
// shipped build and the sandboxed one. No -a is given, so even a fault that
// went further would stop at the alignment check.
TEST_F(FwstageTest, EarlyExitsOfBothBuilds) {
    const std::string missing = dir_ + "/missing.bin";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // A missing -f ends with 255 even when other options are valid, while a request for help ends
    // with 0. In the --help case parsing stops at that option, so the missing file after it is
    // never opened and leaves no error.
    const std::vector<Case> cases = {
        {{}, kUsage, "", 255},
        {{"-c", "1", "-d"}, kUsage, "", 255},
        {{"-h"}, kUsage, "", 0},
        {{"--help", "-f", missing}, kUsage, "", 0},
        {{"-f", missing}, "", "Fail to open " + missing + "\nNo such file or directory\n", 255},
        {{"--fw=" + missing, "-c", "0"},
         "",
         "Fail to open " + missing + "\nNo such file or directory\n",
         255},
    };
    for (const std::string bin : {FWSTAGE_BIN, FWSTAGE_SANDBOXED_BIN}) {
        for (const Case& c : cases) {
            std::string label = bin;
            for (const auto& a : c.args) label += " [" + a + "]";
            SCOPED_TRACE(label);
            // The sandboxed build checks its device root before it parses options; without this
            // variable its cases would end with status 2.
            Outcome o = RunBinary(bin, c.args, {{"FWSTAGE_DEVICE_ROOT", root_}});
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.out, c.out);
            EXPECT_EQ(o.err, c.err);
        }
        // An unknown option: the parser's complaint, then the usage text, status 0.
        Outcome o = RunBinary(bin, {"-x", "-f", missing}, {{"FWSTAGE_DEVICE_ROOT", root_}});
        EXPECT_EQ(o.status, 0) << bin;
        EXPECT_EQ(o.out, kUsage) << bin;
        // The wording of the complaint belongs to the C library, so only the quoted option letter
        // is looked for.
        EXPECT_NE(o.err.find("'x'"), std::string::npos) << o.err;
    }
}

// The command line itself is valid, so the root is the sole reason to stop. An empty value, the
// real root and a folder that does not exist are each refused with status 2 before the options are
// read.
TEST_F(FwstageTest, SandboxedBuildNeedsItsOwnDeviceRoot) {
    for (const std::string& root : std::vector<std::string>{"", "/", dir_ + "/nowhere"}) {
        SCOPED_TRACE("root [" + root + "]");
        Outcome o = RunBinary(FWSTAGE_SANDBOXED_BIN, {"-c", "0", "-f", fw_, "-a", "0x10000000"},
                              {{"FWSTAGE_DEVICE_ROOT", root}});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "FWSTAGE_DEVICE_ROOT must name an existing folder other than /\n");
    }
    // The fixture's memory still holds zeros at the load address; a loaded image would begin with
    // byte 7.
    EXPECT_EQ(Mem(kLoad, 16), std::string(16, '\0'));
}

// With control files present, both reset steps go through them and the register stays as it was.
// The debug lines also pin the derived end address: 0x10000000 + 0x1000 + 0xFFFF = 0x10010FFF,
// which is 0x10010000 once the low 16 bits are cleared.
TEST_F(FwstageTest, BootsWithTheResetController) {
    AddControlFiles();
    const std::string image = Image(0x1000);
    PutWord(kLoad + 0x1000, kUntouched);  // just past the image
    // A repeated -f replaces the earlier one.
    Outcome o = Run({"-c", "1", "-f", dir_ + "/missing.bin", "--fw", fw_, "-a", "0x10000000", "-s",
                     "0x800000", "-d"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "fw-size:     4096\n"
              "Fwstage\n"
              " cpu_id: 1\n"
              "     fw: 10000000,800000,1000\n"
              "     bl: 10010000\n"
              "Load to DRAM...Copy 4096 bytes to DRAM, expected 4096\n"
              "done\n"
              "Booting...CPU1 changed to assert\n"
              "CPU1 changed to deassert\n"
              "Succeed\n");
    EXPECT_EQ(Mem(kLoad, image.size()), image);
    EXPECT_EQ(Word(kLoad + 0x1000), kUntouched);
    // The attribute takes the word with its terminating zero; deassert came last.
    EXPECT_EQ(ReadFile(ControlFile(1)), std::string("deassert\0", 9));
    EXPECT_EQ(ReadFile(ControlFile(0)), "");
    EXPECT_EQ(ReadFile(ControlFile(2)), "");
    // A release through the register would have cleared bit 21, so the unchanged value shows that
    // the fallback was not taken.
    EXPECT_EQ(Word(kResetRegister), 0xFFFFFFFFu);
    // A reserved size of 8 MiB opens an 8 MiB window: 0x10000 - 0x80 = 0xFF80.
    EXPECT_EQ(AtuEntry(1), Programmed(kLoad, 0xFF80));
    EXPECT_EQ(AtuEntry(0), Untouched());
    EXPECT_EQ(AtuEntry(2), Untouched());
}

// The number given to -c is kept in 8 bits, so 256 selects core 0 and 0x101 (257) selects core 1.
// The marker -1 stands for a number that is rejected, and -2 for a command line without -c, where
// the initial value 255 is rejected at boot.
TEST_F(FwstageTest, CoreSelection) {
    struct Case {
        std::string arg;
        int cpu;  // -1: invalid
    };
    for (const Case& c : std::vector<Case>{
             {"0", 0}, {"1", 1}, {"2", 2}, {"256", 0}, {"0x101", 1}, {"3", -1}, {"", -2}}) {
        SCOPED_TRACE("-c [" + c.arg + "]");
        // Rebuilds the sandbox for each case. Otherwise the image and ATU words left by one case
        // would satisfy or spoil the checks of the next. The framework's own TearDown then removes
        // the last folder.
        TearDown();
        SetUp();
        AddControlFiles();
        std::vector<std::string> args{"-f", fw_, "-a", "0x10000000"};
        if (c.cpu != -2) args.insert(args.begin(), {"-c", c.arg});
        Outcome o = Run(args);
        // The core number is checked only after the load, and the exit status is 0 in both
        // outcomes; the printed text tells them apart.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(Mem(kLoad, 0x1000), Image(0x1000));  // the load runs either way
        if (c.cpu < 0) {
            // Without a valid -c nothing but the image is written.
            EXPECT_EQ(o.out, "Load to DRAM...done\nBooting...Failed\n");
            EXPECT_EQ(o.err, c.cpu == -2 ? "Invalid cpu id 255\n" : "Invalid cpu id 3\n");
            for (int cpu = 0; cpu < 3; ++cpu) {
                EXPECT_EQ(AtuEntry(cpu), Untouched());
                EXPECT_EQ(ReadFile(ControlFile(cpu)), "");
            }
            continue;
        }
        EXPECT_EQ(o.out, "Load to DRAM...done\nBooting...Succeed\n");
        EXPECT_EQ(o.err, "");
        for (int cpu = 0; cpu < 3; ++cpu) {
            SCOPED_TRACE("core " + std::to_string(cpu));
            if (cpu == c.cpu) {
                EXPECT_EQ(AtuEntry(cpu), Programmed(kLoad, 0xFF80));
                EXPECT_EQ(ReadFile(ControlFile(cpu)), std::string("deassert\0", 9));
            } else {
                EXPECT_EQ(AtuEntry(cpu), Untouched());
                EXPECT_EQ(ReadFile(ControlFile(cpu)), "");
            }
        }
    }
}

// The check looks at the low 16 bits of address and size together. 0x10008000 and 0x808000 each
// leave 0x8000 there, and the initial address 0xFFFFFFFF leaves 0xFFFF. The reason goes to the
// error stream, the usage text to standard output.
TEST_F(FwstageTest, AlignmentCheck) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-c", "0", "-f", fw_, "-a", "0x10008000"},
             {"-c", "0", "-f", fw_, "-a", "0x10000000", "-s", "0x808000"},
             {"-c", "0", "-f", fw_},  // no -a: the initial address is not aligned
         }) {
        std::string label;
        for (const auto& a : args) label += " [" + a + "]";
        SCOPED_TRACE(label);
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Addr/size not 64KB aligned\n");
        EXPECT_EQ(o.out, kUsage);
    }
    // The second case names kLoad itself with a bad size, so a copy made before the check would be
    // visible here.
    EXPECT_EQ(Mem(kLoad, 16), std::string(16, '\0'));
    EXPECT_EQ(AtuEntry(0), Untouched());
}

TEST_F(FwstageTest, ReservedRegionFromTheDeviceTree) {
    AddControlFiles();
    const std::string full = dir_ + "/cells";
    WriteFile(full, Cells(0x20000000, 0x1000000));
    // The low halves are 0x10000000, which is kLoad, and 0x800000, which gives the window 0xFF80.
    // Both differ from the -a and -s values used with this node, so the result shows which source
    // won.
    AddNode("wide", Cells(0x0000000110000000ULL, 0x0000000100800000ULL));
    AddNode("short", std::string(8, '\x10'));
    // For a run that succeeds, out is only the beginning of the expected output; for one that
    // fails it is the whole of it, and addr and window are not looked at.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
        uint64_t addr;
        uint32_t window;
    };
    const std::string loaded = "Load to DRAM...done\nBooting...Succeed\n";
    // The node is read after option parsing has finished, so it wins over -a and -s wherever they
    // stand. For the second case, a size of 0x1000000 gives the window word 0x10000 - 0x100 =
    // 0xFF00. The two failing cases end before the memory device is opened.
    const std::vector<Case> cases = {
        // Cells of more than 32 bits keep their low 32 bits; -n overrides -a and -s.
        {{"-d", "-a", "0x30000000", "-s", "0x20000", "-n", "wide"},
         "Opening " + NodeFile("wide") + "\nDT:110000000 100800000\n",
         "",
         0,
         kLoad,
         0xFF80},
        // A path beginning with "/" is the cell file itself; a region below 4 GiB is exact.
        {{"--node", full}, loaded, "", 0, 0x20000000, 0xFF00},
        {{"-n", "short"}, "", "Read error, expected 16b, got 8b\n", 255, 0, 0},
        {{"-n", "absent"},
         "",
         "Fail to open " + NodeFile("absent") + "\nNo such file or directory\n",
         255,
         0,
         0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += " [" + a + "]";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-c", "0", "-f", fw_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(o.out, c.out);
            continue;
        }
        // Debug output goes on past the cell lines; compare what the case pins down.
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out);
        EXPECT_NE(o.out.find("Succeed\n"), std::string::npos) << o.out;
        // The two successful cases load at different addresses, so neither can pass on an image
        // left by the other.
        EXPECT_EQ(Mem(c.addr, 0x1000), Image(0x1000));
        EXPECT_EQ(AtuEntry(0), Programmed(c.addr, c.window));
    }
    // -d shows the values in force after the cells were read.
    Outcome o = Run({"-c", "0", "-f", fw_, "-d", "-n", "wide"});
    EXPECT_NE(o.out.find("     fw: 10000000,800000,1000\n"), std::string::npos) << o.out;
}

// The window word is the upper half of the negated, rounded size. 0x600000 rounds up to 0x800000
// and shares its word 0xFF80; 0x810000 is just past that and rounds to 0x1000000, giving 0xFF00. A
// size that is already a power of two is kept: 0x10000000 gives 0xF000.
TEST_F(FwstageTest, WindowIsTheReservedSizeRoundedUpToAPowerOfTwo) {
    AddControlFiles();
    struct Case {
        const char* size;
        uint32_t window;
    };
    for (const Case& c : std::vector<Case>{{"0x800000", 0xFF80},
                                           {"0x600000", 0xFF80},
                                           {"0x810000", 0xFF00},
                                           {"0x10000000", 0xF000}}) {
        SCOPED_TRACE(c.size);
        Outcome o = Run({"-c", "2", "-f", fw_, "-a", "0x10000000", "-s", c.size});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(AtuEntry(2), Programmed(kLoad, c.window));
    }
}

// The warning appears when image size plus 0x10000 reaches the reserved size. 0xFFFF + 0x10000 =
// 0x1FFFF stays below 0x20000, while 0x10000 + 0x10000 equals it and warns.
TEST_F(FwstageTest, ImageWithoutHeadroomWarnsAndStillLoads) {
    AddControlFiles();
    // 0x20000 reserved: an image of 0x10000 bytes leaves no headroom, one
    // byte less does.
    const std::string fit = dir_ + "/fit.bin", full = dir_ + "/full.bin";
    // Both images are loaded at the same address in turn, so the different seeds are needed to
    // show that the second load replaced the first.
    WriteFile(fit, Image(0xFFFF, 1));
    WriteFile(full, Image(0x10000, 2));

    Outcome o = Run({"-c", "0", "-f", fit, "-a", "0x10000000", "-s", "0x20000"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Load to DRAM...done\nBooting...Succeed\n");
    EXPECT_EQ(Mem(kLoad, 0xFFFF), Image(0xFFFF, 1));

    o = Run({"-c", "0", "-f", full, "-a", "0x10000000", "-s", "0x20000"});
    EXPECT_EQ(o.status, 0);
    // The warning is part of standard output, so the error stream stays empty.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "WARNING: fwsize exceed reserved,10000+10000>=20000\n"
              "Load to DRAM...done\nBooting...Succeed\n");
    EXPECT_EQ(Mem(kLoad, 0x10000), Image(0x10000, 2));
    // A reserved size of 0x20000 gives the window word 0x10000 - 0x2 = 0xFFFE.
    EXPECT_EQ(AtuEntry(0), Programmed(kLoad, 0xFFFE));
}

TEST_F(FwstageTest, LoadOnlyLeavesTheResetAlone) {
    // Bit 20 starts set, so releasing core 0 through the register would clear it. Bits 0 and 2
    // make the value differ from the fixture's all-ones word.
    PutWord(kResetRegister, kResetBit[0] | 0x5);
    for (bool withControlFiles : {true, false}) {
        SCOPED_TRACE(withControlFiles ? "with reset controller" : "without reset controller");
        if (withControlFiles) {
            AddControlFiles();
        } else {
            // Removes the control files from the first pass, so that a reset attempt would now
            // fall back to the register.
            fs::remove_all(root_ + "/sys");
        }
        Outcome o = Run({"-l", "-d", "-c", "0", "-f", fw_, "-a", "0x10000000"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("Booting...Load-only\nSucceed\n"), std::string::npos) << o.out;
        EXPECT_EQ(Word(kResetRegister), kResetBit[0] | 0x5);
        if (withControlFiles) {
            EXPECT_EQ(ReadFile(ControlFile(0)), "");
        }
        // Load-only skips the two reset steps but still programs the address windows.
        EXPECT_EQ(AtuEntry(0), Programmed(kLoad, 0xFF80));
    }
    // Without -d there is no "Load-only" line.
    Outcome o = Run({"--load-only", "-c", "0", "-f", fw_, "-a", "0x10000000"});
    EXPECT_EQ(o.out, "Load to DRAM...done\nBooting...Succeed\n");
}

TEST_F(FwstageTest, WithoutResetControllerTheRegisterIsUsed) {
    // Every bit starts set: assert keeps them, release clears only the core's.
    Outcome o = Run({"-d", "-c", "2", "-f", fw_, "-a", "0x10000000"});
    EXPECT_EQ(o.status, 0);
    const std::string cannot = "sys_pe_reset:cannot open " + ControlFile(2) + "\n";
    // The control file is tried once for assert and once for deassert, and each failed attempt
    // reports it before the register is used.
    EXPECT_EQ(o.err, cannot + cannot);
    const std::string tail =
        "Booting...Warning: should use PE reset controller\n"
        "Reset CPU2\n"
        "Warning: should use PE reset controller\n"
        "Release CPU2\n"
        "Succeed\n";
    // Must stop the test here: with shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(o.out.size(), tail.size());
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    // For core 2 only bit 9 is cleared, leaving 0xFFFFFDFF.
    EXPECT_EQ(Word(kResetRegister), ~kResetBit[2]);
    EXPECT_EQ(AtuEntry(2), Programmed(kLoad, 0xFF80));
}

// The memory device is opened after the option and alignment checks but before the first progress
// line, hence the empty standard output.
TEST_F(FwstageTest, MissingMemoryDevice) {
    fs::remove(memFile_);
    Outcome o = Run({"-c", "0", "-f", fw_, "-a", "0x10000000"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "failed to open /dev/memNo such file or directory\n");
}

// A core must not be started on an image that was not fully copied.
TEST_F(FwstageTest, FailedCopyStopsBeforeBoot) {
    // Without these files a reset would leave no trace in them, and the empty-content check below
    // relies on that trace.
    AddControlFiles();
    const std::string folder = dir_ + "/image-folder";
    fs::create_directories(folder);
    // The folder opens for reading and can be mapped by its size, so the failure comes from
    // read(). A size of zero would already fail at mmap, which the empty file covers.
    WriteFile(folder + "/entry", "x");  // a directory has a size but cannot be read
    const std::string empty = dir_ + "/empty.bin";
    WriteFile(empty, "");
    struct Case {
        std::vector<std::string> args;
        std::string errStart;
    };
    // The first address has its low 16 bits clear, so it passes the alignment check and fails only
    // when mapped. For the mmap cases just the start of the message is given, as the system's
    // error text follows it.
    const std::vector<Case> cases = {
        // An address past what the memory device can map.
        {{"-f", fw_, "-a", "0xFFFFFFFFFFFF0000"}, "mmap failed: "},
        {{"-f", empty, "-a", "0x10000000"}, "mmap failed: "},
        {{"-f", folder, "-a", "0x10000000"}, "Fail to read " + folder + "\nIs a directory\n"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += " [" + a + "]";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-c", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "Load to DRAM...failed\n");
        EXPECT_EQ(o.err.substr(0, c.errStart.size()), c.errStart);
        // An empty control file shows that not even the assert step ran, so the core is left in
        // the state it had before the tool started.
        EXPECT_EQ(ReadFile(ControlFile(0)), "");
        EXPECT_EQ(AtuEntry(0), Untouched());
    }
}

}  // namespace
