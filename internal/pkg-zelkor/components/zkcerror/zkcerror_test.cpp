/*
 * Checks what happens to a failure once it is caught: it is printed, written to the error log and,
 * through HandleError only, answered with a device action. The fixture redirects paths into a
 * sandbox and records the device commands, so a test makes its calls and then compares the
 * captured stdout, the log file and the recorded commands. Each write replaces the single log
 * file, so the log has to be read before the next failure is reported. The later tests cover an
 * interrupted write, the trace inside an entry, memory use over many threads and what CatchAll
 * lets out.
 */
#include "components/zkcerror/zkcerror.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "components/zkclog/zkclog.hpp"
#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

class ErrorModel : public ::testing::Test {
  protected:
    void SetUp() override {
        box.Install();
        // An existing directory is no error here, so this works whether or not the sandbox has
        // already made it.
        std::filesystem::create_directories(box.RootPath("/var/config/log"));
        // The device actions return after their first attempt.
        box.SetExitStatus("reboot", 2);
        box.SetExitStatus("halt", 2);
    }
    // Reading drains the record: the lines are copied first and the file is then removed, so each
    // call returns just the commands run since the previous one. Removing a file that does not
    // exist is no error, which covers the cases without any action.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& a : box.Actions()) out.push_back(a.line);
        std::filesystem::remove(box.dir + "/actions.log");
        return out;
    }
    std::string log() { return qt::ReadFile(zkclog::SysErrorLogPath()); }
    qt::Sandbox box;
};

// Wraps the failure in the form HandleError and LogError take. The status is 16 bits wide, so the
// table's 300 and -1 arrive unchanged.
std::exception_ptr sysError(int16_t status, const std::string& message) {
    return std::make_exception_ptr(zkcerror::SysError(status, message));
}

// Only statuses 2 and 3 halt. Every other row given to HandleError reboots, including 0, -1, 300
// and failures that carry no status at all.
TEST_F(ErrorModel, HandleAndLogErrorPrintLogAndAct) {
    const std::vector<std::string> reboot = {"sync", "sync", "sync", "sync", "sync", "reboot -f"};
    const std::vector<std::string> halt = {"sync", "sync", "sync", "sync", "sync", "halt"};
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool handle;  // HandleError, else LogError
        std::string text;
        std::vector<std::string> actions;
    } cases[] = {
        {"status 1", sysError(1, "Timeout to reconnect to broker"), true,
         "Timeout to reconnect to broker", reboot},
        {"status 2", sysError(2, "halt me"), true, "halt me", halt},
        {"status 3", sysError(3, "die"), true, "die", halt},
        {"status 0", sysError(0, "zero"), true, "zero", reboot},
        {"status 4", sysError(4, "four"), true, "four", reboot},
        {"status -1", sysError(-1, "minus one"), true, "minus one", reboot},
        {"status 300", sysError(300, "three hundred"), true, "three hundred", reboot},
        {"plain text", std::make_exception_ptr(zkcerror::TextError("Invalid Device Object /x")),
         true, "Invalid Device Object /x", reboot},
        {"platform", std::make_exception_ptr(std::runtime_error("exit status 7")), true,
         "exit status 7", reboot},
        {"log status 1", sysError(1, "only logged"), false, "only logged", none},
        {"log text", std::make_exception_ptr(zkcerror::TextError("text")), false, "text", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        if (c.handle) {
            zkcerror::HandleError(c.failure);
        } else {
            zkcerror::LogError(c.failure);
        }
        std::string printed = testing::internal::GetCapturedStdout();
        std::string expected = c.text + "\n";
        // The fixture makes both device commands exit with 2, and that result is printed after the
        // failure without a line end. Status 2 thus prints "halt me\nexit status 2", while a row
        // that is only logged prints just its text and a line end.
        if (!c.actions.empty()) expected += "exit status 2";  // the stand-in's answer
        EXPECT_EQ(printed, expected);
        std::string entry = log();
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test.
        EXPECT_EQ(entry.rfind("Error: " + c.text + "\r\n", 0), 0u) << entry;
        EXPECT_NE(entry.find("zkclog::WriteSysErrorLog"), std::string::npos) << entry;
        EXPECT_NE(entry.back(), '\n');
        // This also empties the record, so the next row starts without this row's commands.
        EXPECT_EQ(actions(), c.actions);
    }
}

TEST_F(ErrorModel, NothingDoesNothingAndTheLogKeepsTheLatest) {
    testing::internal::CaptureStdout();
    // A null exception_ptr stands for no failure: nothing is printed, no log file is created and
    // no command runs.
    zkcerror::HandleError(nullptr);
    zkcerror::LogError(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(qt::Exists(zkclog::SysErrorLogPath()));
    EXPECT_TRUE(actions().empty());

    testing::internal::CaptureStdout();
    zkcerror::LogError(sysError(1, "first failure, a long one"));
    zkcerror::LogError(sysError(1, "second"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log().rfind("Error: second\r\n", 0), 0u);
    // The prefix alone would also hold if the new entry were put in front of the old one, so the
    // older text must be gone too.
    EXPECT_EQ(log().find("first"), std::string::npos);
}

// The log is replaced whole: a write cut short (here by the file size limit,
// as a full disk or a power loss would) leaves the previous entry intact, and
// a reader that opened the previous entry goes on reading it whole.
TEST_F(ErrorModel, TheLogIsReplacedWholeNeverTornOrTruncated) {
    zkclog::WriteSysErrorLog("first");
    const std::string first = log();
    ASSERT_EQ(first.rfind("Error: first\r\n", 0), 0u) << first;
    // Opened before any replacement, and not read until the end: the open descriptor stays with
    // the old file even when the name comes to mean a new one.
    std::ifstream reader(zkclog::SysErrorLogPath(), std::ios::binary);
    ASSERT_TRUE(reader.is_open());

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // The entry holds "Error: " and 200 letters, so a 32-byte limit stops the write partway. Only
    // the soft limit is lowered, because an unprivileged process can raise that one again.
    small.rlim_cur = 32;
    struct sigaction ignore {
    }, oldAction{};
    // SIGXFSZ ends the process by default. When it is ignored, the write past the limit fails with
    // an error that the logger can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    // The limit holds for the whole process, so it spans this one write and is lifted before
    // anything else is written.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    zkclog::WriteSysErrorLog(std::string(200, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &oldAction, nullptr);
    EXPECT_EQ(log(), first);

    zkclog::WriteSysErrorLog("second");
    EXPECT_EQ(log().rfind("Error: second\r\n", 0), 0u) << log();
    const std::string held{std::istreambuf_iterator<char>(reader), {}};
    EXPECT_EQ(held, first);
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(box.RootPath("/var/config/log")))
        names.push_back(e.path().filename().string());
    // A temporary file left by the interrupted write or by the later one would show up as a second
    // name.
    EXPECT_EQ(names, std::vector<std::string>{"sys_error.log"});
}

// Kept out of line so that it has a frame of its own for the trace to name.
[[gnu::noinline]] void waitForTheNetwork() {
    throw zkcerror::SysError(1, "No internet connection, reboot for recover connection");
}

[[gnu::noinline]] void startUp() {
    waitForTheNetwork();
    // Work after the call keeps it from becoming a tail call, which would drop this function's
    // frame from the trace.
    asm volatile("");
}

// The log's trace names the routines that wrote it, then goes on where the
// failure was raised: the statement and its callers.
TEST_F(ErrorModel, TheLogsTraceGoesOnIntoTheRaisingOperation) {
    testing::internal::CaptureStdout();
    zkcerror::CatchAll(startUp, zkcerror::LogError);
    testing::internal::GetCapturedStdout();
    std::string entry = log();
    // The first line is the failure's text; the trace starts after its two-byte line end.
    std::string trace = entry.substr(entry.find("\r\n") + 2);
    // Frames read as file:function[number] and are separated by commas, innermost first. The
    // pattern is anchored at the start but open at the end, so the frames below startUp may differ
    // between builds.
    std::regex listing(
        R"(^[^,:]*:zkclog::WriteSysErrorLog\[\d+\],[^,:]*:zkcerror::LogError\[\d+\],)"
        R"([^,:]*zkcerror_test\.cpp:\(anonymous namespace\)::waitForTheNetwork\[\d+\],)"
        R"([^,:]*:\(anonymous namespace\)::startUp\[\d+\])");
    EXPECT_TRUE(std::regex_search(trace, listing)) << trace;
}

// Finds the resident size in the process status. A line such as "VmRSS:    5120 kB" loses its
// six-character label, and stol skips the blanks and stops at the unit, giving 5120. Without such
// a line the result is -1.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One symbolizer serves the whole process: failures raised and logged on many
// short-lived threads do not each pay for symbol tables of their own.
TEST_F(ErrorModel, FailuresLoggedOnManyThreadsKeepMemoryBounded) {
    // Joins before it returns, so one such thread exists at a time and growth cannot come from
    // stacks living side by side.
    auto failOnNewThread = [] {
        std::thread t([] { zkcerror::CatchAll(startUp, zkcerror::LogError); });
        t.join();
    };
    testing::internal::CaptureStdout();
    failOnNewThread();  // the first trace loads the symbol tables
    long before = residentKiB();
    for (int i = 0; i < 1000; ++i) failOnNewThread();
    long grown = residentKiB() - before;
    testing::internal::GetCapturedStdout();
    // Shows that the failures really were symbolized; otherwise a flat memory figure would prove
    // nothing.
    EXPECT_NE(log().find("waitForTheNetwork"), std::string::npos) << log();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine: their figure says nothing.
    (void)grown;
#else
    // Under a user-mode emulator the resident figure is the emulator's.
    if (!quorvan_testing::Emulated()) {
        // The bound allows about 1 KiB for each thread, far too little for symbol tables of its
        // own.
        EXPECT_LT(grown, 1024) << "resident memory grew by " << grown << " KiB over 1,000 threads";
    }
#endif
}

// The second half needs no assertion, as an escaping exception would itself fail the test. It
// throws integers to show that values not derived from std::exception are caught as well.
TEST_F(ErrorModel, CatchAllHandsOverWhatEscapes) {
    std::string seen;
    zkcerror::CatchAll([] { throw zkcerror::TextError("boom"); },
                       [&](const std::exception_ptr& e) { seen = zkcerror::FailureText(e); });
    EXPECT_EQ(seen, "boom");
    // A failing handler does not escape either.
    zkcerror::CatchAll([] { throw 42; }, [](const std::exception_ptr&) { throw 43; });
}

}  // namespace
