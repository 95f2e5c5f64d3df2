#include "components/zkcsystem/zkcsystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "components/zkcsettings/zkcsettings.hpp"

extern char** environ;

namespace zkcsystem {
namespace {

std::vector<std::string> splitWords(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The executable for a program name, searched in the given PATH.
std::string lookPath(const std::string& name, const std::string& path) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return name;
        throw std::runtime_error("exec: \"" + name +
                                 "\": " + std::strerror(errno ? errno : ENOENT));
    }
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable(candidate)) return candidate;
    }
    throw std::runtime_error("exec: \"" + name + "\": executable file not found in $PATH");
}

// The environment of the agent with PATH set to the system path.
std::vector<std::string> childEnvironment(const std::string& path) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("PATH=" + path);
    return env;
}

std::string shortSeconds(double d) {
    std::ostringstream t;
    t << d;
    return t.str();
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The shared loop of Reboot, Shutdown and SysDie.
void goDown(const char* command) {
    const auto& s = zkcsettings::Current();
    try {
        for (int i = 0; i < 5; ++i) {
            ShellExec("sync", 0);
            pause(s.reboot_sync_pause_s);
        }
        for (;;) {
            ShellExec(command, 1);
            pause(s.reboot_retry_pause_s);
        }
    } catch (const std::exception& e) {
        std::fputs(e.what(), stdout);
        std::fflush(stdout);
    }
}

// Output kept of one run. Every caller reads a line or two; a program that
// prints without end must not take the agent's memory with it.
constexpr size_t kOutputLimit = size_t{1} << 20;

// How long killed processes, and a keeper told to go, get to be gone. One in
// uninterruptible sleep may take longer: the run does not wait for it.
constexpr double kEndGrace = 2;

// What a run's keeper tells the agent, one record per event (a pipe write of
// this size is atomic).
struct Report {
    int32_t kind;
    int32_t value;  // errno, or the program's wait status
};
constexpr int32_t kExecFailed = 1;
constexpr int32_t kEnded = 2;

// Between the forks and the exec below only async-signal-safe calls are
// made: the agent has other threads, whose locks the copies may hold.

void closeRange(unsigned lo, unsigned hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    // The system call itself: glibc wraps it only from 2.34 on, musl not at
    // all. Kernels before 5.9 lack it.
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    struct rlimit r {};
    unsigned top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < top)
        top = static_cast<unsigned>(r.rlim_cur);
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on but the three given (all above 2).
void closeAllBut(int a, int b, int c) {
    int keep[3] = {a, b, c};
    std::sort(keep, keep + 3);
    unsigned from = 3;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from) closeRange(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    closeRange(from, ~0u);
}

void defaultSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
}

void tell(int fd, int32_t kind, int32_t value) {
    const Report r{kind, value};
    (void)!::write(fd, &r, sizeof r);
}

// The keeper of one run: a child of the agent that starts the program and
// stays until the agent is done with the run. It is the subreaper of what the
// program starts, so a descendant that leaves the program's group or session,
// or loses its parent, stays under it, where the agent can find and kill it.
// It reports the program's end, or why it could not be started.
[[noreturn]] void keep(const char* program, char* const* argv, char* const* envp, int out,
                       int report, int done) {
    defaultSignals();
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &chld, nullptr);
    // Descriptors of other runs (opened by other threads while this one
    // forked) must not hold their pipes open.
    closeAllBut(out, report, done);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int ended = ::signalfd(-1, &chld, SFD_CLOEXEC);

    const pid_t child = ::fork();
    if (child == 0) {
        // The program: a process group of its own, the default disposition of
        // every signal, none blocked, stdin from the null device, stdout into
        // the pipe, nothing else open across the exec but stderr.
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0) {
            tell(report, kExecFailed, errno);
            _exit(127);
        }
        if (null != 0) {
            ::dup2(null, 0);
            ::close(null);
        }
        if (out != 1) {
            ::dup2(out, 1);
            ::close(out);
        }
        ::close(done);
        if (ended >= 0) ::close(ended);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, envp);
        tell(report, kExecFailed, errno);  // closed on exec, open still here
        _exit(127);
    }
    if (child < 0) {
        tell(report, kExecFailed, errno);
        _exit(0);
    }
    ::close(out);
    pollfd watch[2] = {{done, POLLIN, 0}, {ended, POLLIN, 0}};
    for (;;) {
        int status = 0;
        for (pid_t gone; (gone = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            if (gone == child) tell(report, kEnded, status);
        }
        // Without a signalfd, look again now and then.
        const int ready = ::poll(watch, 2, ended < 0 ? 20 : -1);
        if (ready < 0 && errno != EINTR) _exit(1);
        if (ready > 0 && watch[0].revents) _exit(0);  // the agent is done with the run, or gone
        if (ready > 0 && (watch[1].revents & POLLIN)) {
            signalfd_siginfo info;
            (void)!::read(ended, &info, sizeof info);
        }
    }
}

// The live processes under `root` (itself aside), from /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, ppid)
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // "pid (comm) state ppid ...": the name may hold anything, ")" too.
            std::ifstream in("/proc/" + name + "/stat");
            std::string stat;
            std::getline(in, stat);
            const auto paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream rest(stat.substr(paren + 1));
            char state = 0;
            long ppid = 0;
            if (!(rest >> state >> ppid) || state == 'Z' || state == 'X') continue;
            parentOf.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid));
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, ppid] : parentOf) {
            if (ppid == found[i]) found.push_back(pid);
        }
    }
    found.erase(found.begin());
    return found;
}

void pauseMs(int& ms) {
    ::poll(nullptr, 0, ms);
    ms = std::min(ms * 2, 50);
}

// Kills everything under the keeper, again and again until nothing is left
// alive: what a killed process had started is handed to the keeper, still in
// reach, and one that forked while being killed is caught on the next round.
void endTree(pid_t keeper) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEndGrace);
    for (int ms = 1;; pauseMs(ms)) {
        const std::vector<pid_t> alive = descendants(keeper);
        if (alive.empty()) return;
        for (pid_t pid : alive) ::kill(pid, SIGKILL);
        // Left in uninterruptible sleep: it ends when that ends.
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

// Keepers that would not end in time, reaped when they do.
std::mutex stragglersMu;
std::vector<pid_t> stragglers;

void reapStragglers() {
    std::lock_guard<std::mutex> lock(stragglersMu);
    std::erase_if(stragglers, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Tells the keeper the run is over and reaps it, waiting no longer than
// kEndGrace (twice, the second time after a kill).
void finishKeeper(pid_t keeper, int done) {
    ::close(done);
    for (int round = 0; round < 2; ++round) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(kEndGrace);
        for (int ms = 1;; pauseMs(ms)) {
            int status = 0;
            const pid_t r = ::waitpid(keeper, &status, WNOHANG);
            if (r == keeper || (r < 0 && errno != EINTR)) return;
            if (std::chrono::steady_clock::now() >= until) break;
        }
        ::kill(keeper, SIGKILL);
    }
    std::lock_guard<std::mutex> lock(stragglersMu);
    stragglers.push_back(keeper);
}

// Runs `program` under a keeper of its own (see keep) and returns what it
// wrote to its stdout, with its wait status in `status`. Past
// command_timeout_s, or past kOutputLimit of output, everything the program
// started is killed and the run fails, as for a program that cannot be
// started.
std::string run(const std::string& program, char* const* argv, char* const* envp, int& status) {
    reapStragglers();
    int out[2] = {-1, -1}, report[2] = {-1, -1}, done[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {out, report, done}) {
            for (int i = 0; i < 2; ++i) {
                if (p[i] >= 0) ::close(p[i]);
                p[i] = -1;
            }
        }
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
        ::pipe2(done, O_CLOEXEC) != 0) {
        const int err = errno;
        closeAll();
        throw std::runtime_error(std::string("pipe: ") + std::strerror(err));
    }
    // No handler of the agent's may run in the copy before it resets them.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t keeper = ::fork();
    if (keeper == 0) keep(program.c_str(), argv, envp, out[1], report[1], done[0]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int* end : {&out[1], &report[1], &done[0]}) {
        ::close(*end);
        *end = -1;
    }
    if (keeper < 0) {
        closeAll();
        throw std::runtime_error("fork/exec " + program + ": " + std::strerror(forkError));
    }

    const double limit = zkcsettings::Current().command_timeout_s;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    // Reads from `fd` and hands each piece to `take` (the end as an empty
    // one) until it says no more, or the deadline passes. False, with
    // `failure` set, when the run is to be ended.
    std::string failure;
    auto readUntil = [&](int fd, auto&& take) -> bool {
        for (pollfd p{fd, POLLIN, 0};;) {
            const int ready = ::poll(&p, 1, msLeft());
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                failure = std::string("poll: ") + std::strerror(errno) + ", killed";
                return false;
            }
            if (ready == 0) {
                failure = "no answer within " + shortSeconds(limit) + " s, killed";
                return false;
            }
            char buf[16384];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                failure = std::string("read: ") + std::strerror(errno) + ", killed";
                return false;
            }
            if (!take(buf, static_cast<size_t>(n))) return failure.empty();
        }
    };
    std::string output;
    auto takeOutput = [&](const char* buf, size_t n) {
        if (n == 0) return false;
        if (output.size() + n > kOutputLimit) {
            failure = "more than " + std::to_string(kOutputLimit) + " bytes of output, killed";
            return false;
        }
        output.append(buf, n);
        return true;
    };
    Report got{};
    size_t gotBytes = 0;
    auto takeReport = [&](const char* buf, size_t n) {
        if (n == 0) {
            failure = "its keeper ended, killed";
            return false;
        }
        const size_t part = std::min(n, sizeof got - gotBytes);
        std::memcpy(reinterpret_cast<char*>(&got) + gotBytes, buf, part);
        gotBytes += part;
        return gotBytes < sizeof got;
    };

    bool ended = false;
    try {
        // Once the output has ended the program itself may not have (it
        // closed its output, or handed it to a child): it gets what is left
        // of its time to end.
        ended = readUntil(out[0], takeOutput) && readUntil(report[0], takeReport);
    } catch (...) {
        endTree(keeper);
        finishKeeper(keeper, done[1]);
        done[1] = -1;
        closeAll();
        throw;
    }
    if (!ended) endTree(keeper);
    finishKeeper(keeper, done[1]);
    done[1] = -1;
    closeAll();
    if (!ended) throw std::runtime_error("exec: \"" + std::string(argv[0]) + "\": " + failure);
    if (got.kind == kExecFailed) {
        throw std::runtime_error("fork/exec " + program + ": " + std::strerror(got.value));
    }
    status = got.value;
    return output;
}

Runner standIn = nullptr;

}  // namespace

void SetRunner(Runner runner) {
    standIn = runner;
}

std::string ShellExec(const std::string& command, int accepted) {
    if (standIn) return standIn(command, accepted);
    const std::string& path = zkcsettings::Current().system_path;
    std::vector<std::string> words = splitWords(command);
    if (words.empty()) throw std::runtime_error("exec: no command");
    const std::string program = lookPath(words[0], path);

    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = childEnvironment(path);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int status = 0;
    const std::string output = run(program, argv.data(), envp.data(), status);
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code != 0 && code != accepted) {
            throw std::runtime_error("exit status " + std::to_string(code));
        }
    } else if (accepted != -1) {
        int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        throw std::runtime_error(std::string("signal: ") + ::strsignal(sig));
    }
    return output;
}

void InitStorageFolder() {
    const auto& s = zkcsettings::Current();
    ShellExec("mkdir -p " + s.Path("/var/config/cfg"), 0);
    ShellExec("mkdir -p " + s.Path("/var/config/log"), 0);
}

std::string CmdFlashGet(const std::string& key) {
    std::string out = trimSpace(ShellExec("flash get " + key, 1));
    if (out.empty()) return out;
    if (out.compare(0, key.size() + 1, key + "=") == 0) return out.substr(key.size() + 1);
    return out;
}

std::string GetCustomerId() {
    try {
        std::string line = ShellExec(
            "grep -m1 CUSTOMER " + zkcsettings::Current().Path("/etc/province/config_zelkor.xml"),
            0);
        static const std::regex uuid(
            "Value=\"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\"");
        std::smatch m;
        if (std::regex_search(line, m, uuid)) return m[1].str();
    } catch (...) {
        // A gateway without a provisioning file is normal: "-" is the
        // agent's mark of a value it could not obtain, and the cloud shows it.
    }
    return "-";
}

std::string GetFwVersion() {
    try {
        return trimSpace(
            ShellExec("awk {print$1} " + zkcsettings::Current().Path("/etc/version"), 0));
    } catch (const std::exception& e) {
        std::string line = std::string("GetFwVersion::Exception: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return "-";
    }
}

void Reboot() {
    goDown("reboot -f");
}
void Shutdown() {
    goDown("halt");
}
void SysDie() {
    goDown("halt");
}

void InstallSystemPath() {
    ::setenv("PATH", zkcsettings::Current().system_path.c_str(), 1);
}

}  // namespace zkcsystem
