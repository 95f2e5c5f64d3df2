// A sandbox for every test that runs the agent or its command layer: a
// temporary folder with a root for the agent's files, a bin folder that holds
// only the firmware stand-ins and links to mkdir, grep and awk, and a
// settings file pointing at both. Nothing in it can reach the real reboot,
// halt or sync.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "components/zkcsettings/zkcsettings.hpp"

namespace quorvan_testing {

std::string SourceDir();
std::string BinaryDir();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Throws unless every entry of `path` lies inside `sandboxDir` and none is a
// system folder.
void RequireSandboxPath(const std::string& path, const std::string& sandboxDir);

// Settings text that every sandbox starts from: test secrets, the sandbox's
// root and bin folder, and short waits.
std::map<std::string, std::string> DefaultSettings(const std::string& dir);

struct Action {
    double time;       // seconds since the epoch
    std::string line;  // "<name> <args>"
};

class Sandbox {
  public:
    explicit Sandbox(const std::map<std::string, std::string>& overrides = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Rewrites the settings file with the defaults and these overrides.
    void WriteSettings(const std::map<std::string, std::string>& overrides);
    // Installs the sandbox settings into this process (for in-process tests).
    void Install() const;

    void SetFlash(const std::string& key, const std::string& value);
    void FailFlash(const std::string& key, int status);
    // The exit status of the reboot, halt or sync stand-in.
    void SetExitStatus(const std::string& program, int status);
    // A program of our own in the bin folder (a shell script).
    void AddScript(const std::string& name, const std::string& body);
    void Link(const std::string& name, const std::string& target);
    void Remove(const std::string& name);

    std::vector<Action> Actions() const;
    // File under the agent's root ("/var/config/log/sys_error.log").
    std::string RootPath(const std::string& fixed) const { return root + fixed; }

    std::string dir;
    std::string root;
    std::string bin;
    std::string settingsFile;
    zkcsettings::Settings settings;
};

// A child process with stdout and stderr captured into files; killed (and
// its process group) when destroyed.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outputDir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits up to `limit` for the process to end; returns its exit status,
    // -1 for a signal, or nothing when it is still running.
    bool Wait(std::chrono::duration<double> limit, int* status = nullptr);
    bool Running();
    void Kill();
    std::string Stdout() const;
    std::string Stderr() const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_, err_;
};

// Polls `pred` every 20 ms until it holds or `limit` runs out.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::duration<double> limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

// Starts the built quorvan binary in the sandbox.
std::vector<std::string> AgentCommand();

// A cross build's tests run under a user-mode emulator (QUORVAN_EMULATOR
// names it); WithEmulator puts it in front of a program of ours built for
// the other processor, and leaves the host's programs as they are.
bool Emulated();
std::vector<std::string> WithEmulator(const std::vector<std::string>& argv);
std::map<std::string, std::string> AgentEnvironment(const Sandbox& box);

}  // namespace quorvan_testing
