#include "components/zkcsystem/zkcsystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

class CommandLayer : public ::testing::Test {
  protected:
    void SetUp() override { box.Install(); }
    qt::Sandbox box;
};

TEST_F(CommandLayer, ShellExecExitCodesAndOutput) {
    box.AddScript("say", "printf 'one\\ntwo\\n'\n");
    box.AddScript("quiet", "exit 0\n");
    box.AddScript("args", "printf '%s|' \"$@\"\n");
    box.AddScript("killed", "kill -9 $$\n");
    // Executable, but its interpreter is missing: found, then not started.
    qt::WriteFile(box.bin + "/nointerp", "#!/nonexistent/sh\n");
    std::filesystem::permissions(box.bin + "/nointerp", std::filesystem::perms::owner_all);
    const std::string noInterp = "fork/exec " + box.bin + "/nointerp: No such file or directory";

    EXPECT_EQ(zkcsystem::ShellExec("say", 0), "one\ntwo\n");  // untrimmed
    EXPECT_EQ(zkcsystem::ShellExec("quiet", 0), "");
    EXPECT_EQ(zkcsystem::ShellExec("args  a   {print$1}\tb", 0), "a|{print$1}|b|");
    EXPECT_EQ(zkcsystem::ShellExec(box.bin + "/say", 0), "one\ntwo\n");  // a path skips the PATH

    struct Case {
        std::string command;
        int accepted;
        const char* error;  // nullptr: returns normally
    } cases[] = {
        {"missing-program", 0, "executable file not found"},
        {"missing-program", 1, "executable file not found"},
        {"missing-program", -1, "executable file not found"},
        {"grep x " + box.dir + "/absent", 0, "exit status 2"},
        {"grep x " + box.dir + "/absent", 1, "exit status 2"},
        {"grep x " + box.dir + "/absent", 2, nullptr},
        {"killed", 0, "signal"},
        {"nointerp", 0, noInterp.c_str()},
        {"nointerp", 127, "fork/exec"},
        {"nointerp", -1, "fork/exec"},
        {"", 0, "no command"},
        {"   ", 0, "no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " accepted " + std::to_string(c.accepted));
        if (c.error) {
            try {
                zkcsystem::ShellExec(c.command, c.accepted);
                ADD_FAILURE() << "did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(zkcsystem::ShellExec(c.command, c.accepted), "");
        }
    }
    // A program ended by a signal has exit code -1.
    EXPECT_EQ(zkcsystem::ShellExec("killed", -1), "");
}

TEST_F(CommandLayer, ProgramsRunWithTheSystemPath) {
    // The script resets PATH itself, so look at what it was started with.
    box.AddScript("envpath", "tr '\\0' '\\n' < /proc/$$/environ | grep '^PATH='\n");
    EXPECT_EQ(zkcsystem::ShellExec("envpath", 0), "PATH=" + box.bin + "\n");
}

// A program that never ends, nor its child holding the output open, must not
// hold the caller: past command_timeout_s the whole group is killed and the
// run fails whatever exit code was accepted.
TEST(CommandTimeLimit, AProgramThatNeverEndsIsKilledWithItsGroup) {
    qt::Sandbox box(std::map<std::string, std::string>{{"command_timeout_s", "0.5"}});
    box.Install();
    const std::string pidFile = box.dir + "/child.pid";
    box.AddScript("hang", "sleep 1000 &\necho $! > " + pidFile + "\nwait\n");
    box.AddScript("quietly", "exec >&-\nexec sleep 1000\n");  // stdout closed, still running

    for (const char* program : {"hang", "quietly"}) {
        for (int accepted : {0, 1, -1}) {
            SCOPED_TRACE(std::string(program) + " accepted " + std::to_string(accepted));
            const auto start = std::chrono::steady_clock::now();
            try {
                zkcsystem::ShellExec(program, accepted);
                ADD_FAILURE() << "returned";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("no answer within 0.5 s"), std::string::npos)
                    << e.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
    // The background child went with its group.
    const pid_t child = std::stoi(qt::ReadFile(pidFile));
    EXPECT_TRUE(qt::WaitFor([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(5)));
    // A quick program is untouched by the limit.
    box.AddScript("quick", "echo done\n");
    EXPECT_EQ(zkcsystem::ShellExec("quick", 0), "done\n");
}

// Alive and not a zombie (a zombie is gone, only its parent has not looked).
bool running(pid_t pid) {
    const std::string stat = qt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether this process's children may become child subreapers: qemu-user
// refuses it, so under that emulator a daemon's double fork escapes the
// keeper; a kernel does not.
bool subreaperHonoured() {
    const pid_t child = ::fork();
    if (child == 0) {
        int on = 0;
        const bool set = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 &&
                         ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on == 1;
        _exit(set ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A descendant that leaves the program's process group (a new session) or its
// parent (a daemon's double fork) is killed with the program all the same.
TEST(CommandTimeLimit, DescendantsThatLeaveTheGroupAreKilledToo) {
    qt::Sandbox box(std::map<std::string, std::string>{{"command_timeout_s", "0.5"}});
    box.Install();
    const std::string pidFile = box.dir + "/escaped.pid";
    const std::string escape = "setsid /bin/sh -c 'echo $$ > " + pidFile + ".new; mv " + pidFile +
                               ".new " + pidFile + "; exec sleep 30'";
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        // The program waits for a child in a session of its own.
        {"session", escape + " &\nwait\n"},
        // The program is gone; a daemon it left behind holds the output.
        {"daemon", "(" + escape + " &)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "daemon" && !subreaperHonoured())
            GTEST_SKIP() << "this system refuses PR_SET_CHILD_SUBREAPER (qemu-user does)";
        std::filesystem::remove(pidFile);
        box.AddScript(c.name, c.body);
        try {
            zkcsystem::ShellExec(c.name, 0);
            ADD_FAILURE() << "returned";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("no answer within 0.5 s, killed"),
                      std::string::npos)
                << e.what();
        }
        ASSERT_TRUE(qt::WaitFor([&] { return qt::Exists(pidFile); }, std::chrono::seconds(2)));
        const pid_t escaped = std::stoi(qt::ReadFile(pidFile));
        EXPECT_TRUE(qt::WaitFor([&] { return !running(escaped); }, std::chrono::seconds(5)))
            << "pid " << escaped << " outlived the run";
        if (running(escaped)) ::kill(escaped, SIGKILL);
    }
}

// Runs on several threads overlap: each waits only for its own program, and
// nothing of one run (its pipes) is held by the processes of another.
TEST(CommandTimeLimit, OverlappingRunsWaitOnlyForTheirOwnProgram) {
    qt::Sandbox box(std::map<std::string, std::string>{{"command_timeout_s", "20"}});
    box.Install();
    const std::string gate = box.dir + "/gate";
    box.AddScript("gated", "while [ ! -e " + gate + " ]; do sleep 0.02; done\necho opened\n");
    box.AddScript("say", "echo \"$1\"\n");

    // Programs that end at once on two threads, while programs that wait for
    // the gate start on others: their keepers are made while quick runs
    // have their pipes open.
    std::mutex mu;
    std::vector<std::string> wrong;
    auto quickRuns = [&](int thread) {
        for (int i = 0; i < 10; ++i) {
            const std::string word = std::to_string(thread) + "." + std::to_string(i);
            std::string got;
            try {
                got = zkcsystem::ShellExec("say " + word, 0);
            } catch (const std::exception& e) {
                got = e.what();
            }
            if (got != word + "\n") {
                std::lock_guard<std::mutex> lock(mu);
                wrong.push_back(word + ": " + got);
            }
        }
    };
    std::vector<std::string> gated(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back(quickRuns, t);
    for (auto& g : gated) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        threads.emplace_back([&g] {
            try {
                g = zkcsystem::ShellExec("gated", 0);
            } catch (const std::exception& e) {
                g = e.what();
            }
        });
    }
    threads[0].join();
    threads[1].join();
    qt::WriteFile(gate, "");
    for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    for (const auto& g : gated) EXPECT_EQ(g, "opened\n");
}

long statusKiB(const std::string& field) {
    std::istringstream in(qt::ReadFile("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Output past 1 MiB is not kept: the program is killed at once and the run
// fails, long before its time would run out, and the agent's memory stays
// where it was.
TEST(CommandOutputLimit, AProgramThatPrintsWithoutEndIsKilled) {
    qt::Sandbox box(std::map<std::string, std::string>{{"command_timeout_s", "2"}});
    box.Install();
    for (const char* tool : {"yes", "head"}) {
        box.Link(tool, std::filesystem::canonical(std::string("/usr/bin/") + tool).string());
    }
    const std::string tooMuch = "more than 1048576 bytes of output, killed";

    // The peak resident size, counted from here where the kernel allows.
    const bool peakReset = [] {
        std::ofstream clear("/proc/self/clear_refs");
        return static_cast<bool>(clear << "5" << std::flush);
    }();
    const long before = statusKiB("VmRSS");
    try {
        zkcsystem::ShellExec("yes", 0);
        ADD_FAILURE() << "returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "exec: \"yes\": " + tooMuch);
    }
    if (peakReset) {
        EXPECT_LT(statusKiB("VmHWM") - before, 8 * 1024) << "KiB above the size before the run";
    }

    // The limit itself is kept whole; one byte more is not.
    EXPECT_EQ(zkcsystem::ShellExec("head -c 1048576 /dev/zero", 0), std::string(1 << 20, '\0'));
    try {
        zkcsystem::ShellExec("head -c 1048577 /dev/zero", 0);
        ADD_FAILURE() << "returned";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(tooMuch), std::string::npos) << e.what();
    }
}

// A started program gets the default disposition of every signal and no
// blocked signal, whatever the agent or its libraries set for themselves,
// and no descriptor beyond 0 to 2.
TEST_F(CommandLayer, AStartedProgramInheritsNoSignalStateAndNoDescriptors) {
    // The program started reads its own state: the shell hands its process
    // over with exec. (Read from a child, the shell's state is the shell's
    // while it forks, every signal blocked for a moment.)
    box.AddScript("signals", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status\n");
    box.AddScript("fds", "exec ls -l /proc/self/fd\n");

    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t usr1, mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask), 0);
    // A descriptor of the agent's own without close-on-exec, as a library
    // might open one.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    const std::string signals = zkcsystem::ShellExec("signals", 0);
    const std::string fds = zkcsystem::ShellExec("fds", 0);

    ::close(pair[0]);
    ::close(pair[1]);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);

    EXPECT_NE(signals.find("SigBlk:\t0000000000000000\n"), std::string::npos) << signals;
    const auto ign = signals.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << signals;
    const unsigned long long ignored = std::stoull(signals.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << signals;

    // Each line "... N -> target"; ls's own listing of the folder aside.
    std::istringstream lines(fds);
    std::string seen;
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.find("/fd", arrow) != std::string::npos) continue;
        const std::string head = line.substr(0, arrow);
        seen += head.substr(head.rfind(' ') + 1) + " ";
    }
    EXPECT_EQ(seen, "0 1 2 ") << fds;
}

TEST_F(CommandLayer, CmdFlashGet) {
    struct Case {
        const char* output;  // what the tool prints
        int status;
        const char* want;  // nullptr: throws
    } cases[] = {
        {"HW_SERIAL_NO=ABC123\n", 0, "ABC123"},
        {"HW_SERIAL_NO=\n", 0, ""},
        {"", 0, ""},
        {"  HW_SERIAL_NO=ABC 123  \n", 0, "ABC 123"},
        {"HW_HWVER=1.0\n", 0, "HW_HWVER=1.0"},
        {"HW_SERIAL_NO=\"a\"\nNEXT=1\n", 0, "\"a\"\nNEXT=1"},
        {"not found\n", 1, "not found"},
        {"HW_SERIAL_NO=X\n", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        qt::WriteFile(box.dir + "/flash.out", c.output);
        box.AddScript("flash", "[ \"$1 $2\" = 'get HW_SERIAL_NO' ] || exit 9\ncat " + box.dir +
                                   "/flash.out\nexit " + std::to_string(c.status) + "\n");
        if (c.want) {
            EXPECT_EQ(zkcsystem::CmdFlashGet("HW_SERIAL_NO"), c.want);
        } else {
            EXPECT_THROW(zkcsystem::CmdFlashGet("HW_SERIAL_NO"), std::runtime_error);
        }
    }
    box.Remove("flash");
    EXPECT_THROW(zkcsystem::CmdFlashGet("HW_SERIAL_NO"), std::runtime_error);
}

TEST_F(CommandLayer, FlashStandInAnswersFromTheStore) {
    box.SetFlash("HW_HWVER", "V2.1");
    box.FailFlash("HW_SERIAL_NO", 3);
    EXPECT_EQ(zkcsystem::CmdFlashGet("HW_HWVER"), "V2.1");
    EXPECT_EQ(zkcsystem::CmdFlashGet("PON_VENDOR_ID"), "");  // unknown key: status 1, no output
    EXPECT_THROW(zkcsystem::CmdFlashGet("HW_SERIAL_NO"), std::runtime_error);
}

TEST_F(CommandLayer, GetCustomerIdAndFwVersion) {
    const std::string provisioning = box.RootPath("/etc/province/config_zelkor.xml");
    const std::string version = box.RootPath("/etc/version");
    struct Case {
        const char* file;  // nullptr: no file
        const char* want;
    } customers[] = {
        {"<X Name=\"CUSTOMER\" Value=\"0a1b2c3d-0000-4111-8aaa-0123456789ab\"/>\n",
         "0a1b2c3d-0000-4111-8aaa-0123456789ab"},
        {"<X Name=\"CUSTOMER\" Value=\"0A1B2C3D-0000-4111-8AAA-0123456789AB\"/>\n", "-"},
        {"<X Name=\"OTHER\" Value=\"0a1b2c3d-0000-4111-8aaa-0123456789ab\"/>\n", "-"},
        {"<X CUSTOMER Value=\"zz\"/>\n<Y CUSTOMER "
         "Value=\"0a1b2c3d-0000-4111-8aaa-0123456789ab\"/>\n",
         "-"},  // only the first line counts
        {nullptr, "-"},
    };
    for (const auto& c : customers) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        std::filesystem::remove(provisioning);
        if (c.file) qt::WriteFile(provisioning, c.file);
        EXPECT_EQ(zkcsystem::GetCustomerId(), c.want);
    }

    qt::WriteFile(version, "V1.2.3 2026-01-02 build\nsecond line\n");
    EXPECT_EQ(zkcsystem::GetFwVersion(), "V1.2.3\nsecond");
    qt::WriteFile(version, "  V9.9  2025\n");
    EXPECT_EQ(zkcsystem::GetFwVersion(), "V9.9");
    std::filesystem::remove(version);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zkcsystem::GetFwVersion(), "-");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetFwVersion::Exception: exit status 2\n");
}

TEST_F(CommandLayer, InitStorageFolderCreatesBothFolders) {
    zkcsystem::InitStorageFolder();
    zkcsystem::InitStorageFolder();  // already there: still fine
    EXPECT_TRUE(std::filesystem::is_directory(box.RootPath("/var/config/cfg")));
    EXPECT_TRUE(std::filesystem::is_directory(box.RootPath("/var/config/log")));
    box.Remove("mkdir");
    EXPECT_THROW(zkcsystem::InitStorageFolder(), std::runtime_error);
}

TEST_F(CommandLayer, RebootAndHalt) {
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& a : box.Actions()) out.push_back(a.line);
        return out;
    };
    const std::vector<std::string> fiveSyncs(5, "sync");

    // reboot -f exits 1: accepted, tried again; then 2: printed and returned.
    box.AddScript("reboot", "echo \"$(date +%s) reboot $*\" >> " + box.dir +
                                "/actions.log\n"
                                "n=$(grep -c reboot " +
                                box.dir +
                                "/actions.log)\n"
                                "[ \"$n\" -ge 3 ] && exit 2\nexit 1\n");
    testing::internal::CaptureStdout();
    zkcsystem::Reboot();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit status 2");
    auto want = fiveSyncs;
    want.insert(want.end(), 3, "reboot -f");
    EXPECT_EQ(lines(), want);

    // halt for Shutdown and SysDie alike.
    for (auto down : {&zkcsystem::Shutdown, &zkcsystem::SysDie}) {
        std::filesystem::remove(box.dir + "/actions.log");
        box.SetExitStatus("halt", 4);
        testing::internal::CaptureStdout();
        down();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit status 4");
        want = fiveSyncs;
        want.push_back("halt");
        EXPECT_EQ(lines(), want);
    }

    // sync missing: the failure is printed and reboot -f never runs.
    std::filesystem::remove(box.dir + "/actions.log");
    box.Remove("sync");
    testing::internal::CaptureStdout();
    zkcsystem::Reboot();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("executable file not found"),
              std::string::npos);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
