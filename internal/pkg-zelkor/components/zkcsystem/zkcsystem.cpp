#include "components/zkcsystem/zkcsystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#if !QUORVAN_HAVE_ADDCLOSEFROM
// The agent's descriptors from 3 up, as /proc/self/fd lists them now.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        throw std::runtime_error(std::string("opendir /proc/self/fd: ") + std::strerror(errno));
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd >= 3 && fd != own)
            fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
}
#endif

// Closes in the child every descriptor from 3 up (`out` is already on 1).
// A C library without the one action that does it (glibc before 2.34, musl,
// uClibc) gets one close per descriptor the agent holds as the program
// starts; one that another thread opens meanwhile without close-on-exec can
// then slip through.
void closeInChild(posix_spawn_file_actions_t* actions, [[maybe_unused]] int out) {
#if QUORVAN_HAVE_ADDCLOSEFROM
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    for (int fd : openDescriptors()) {
        if (fd != out) posix_spawn_file_actions_addclose(actions, fd);
    }
    if (out >= 3) posix_spawn_file_actions_addclose(actions, out);
#endif
}

// Starts `program` with stdin from the null device and stdout into out[1],
// in a process group of its own, with the default disposition of every
// signal, no signal blocked and no descriptor beyond 0 to 2 (whatever the
// agent or a library opened without close-on-exec). Reads its output until
// it ends and reaps it; past command_timeout_s the whole group is killed
// and the run fails, as for a program that cannot be started.
std::string run(const std::string& program, char* const* argv, char* const* envp, int out[2],
                int& status) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    closeInChild(&actions, out[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("fork/exec " + program + ": " + std::strerror(rc));
    }

    const double limit = zkcsettings::Current().command_timeout_s;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    std::string output;
    bool late = false;
    char buf[4096];
    for (pollfd p{out[0], POLLIN, 0};;) {
        const int ready = ::poll(&p, 1, msLeft());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            late = true;
            break;
        }
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    // The output has ended; the program itself may not have (it closed its
    // output, or handed it to a child). It gets what is left of its time.
    for (int pauseMs = 1; !late;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return output;
        if (msLeft() == 0)
            late = true;
        else
            ::poll(nullptr, 0, std::min(pauseMs = std::min(pauseMs * 2, 50), msLeft()));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("exec: \"" + std::string(argv[0]) + "\": no answer within " +
                             shortSeconds(limit) + " s, killed");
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

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    int status = 0;
    const std::string output = run(program, argv.data(), envp.data(), out, status);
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
