// Running the gateway's command-line tools, and the device queries and
// actions built on them.
#pragma once

#include <string>

namespace zkcsystem {

// Runs a program without a shell: the command is split into words at runs of
// white space, the first word is looked up in the system_path setting (unless
// it holds a "/"), stdin is the null device and stdout is captured whole.
// The exit code is the exit status, or -1 for a signal or a program that
// cannot be started. A failed run whose code is not `accepted` throws
// std::runtime_error ("exit status N" for a non-zero exit); a program that
// cannot be started always throws. Otherwise returns stdout untrimmed.
// The program runs in a process group of its own with default signal
// dispositions, no blocked signal and only descriptors 0 to 2, started by a
// keeper process that stays its subreaper for the run. A run that lasts past
// command_timeout_s, or writes more than 1 MiB to stdout, has everything it
// started killed (whatever group or session it moved to) and always throws,
// like a program that cannot be started.
std::string ShellExec(const std::string& command, int accepted);

// Where ShellExec's work is done in-process instead: a stand-in for the
// gateway's tools, for fuzzing that cannot afford a process per call. It
// gets ShellExec's arguments and behaves as ShellExec must. Set before any
// task starts; nullptr restores the real runner.
using Runner = std::string (*)(const std::string& command, int accepted);
void SetRunner(Runner runner);

// Creates root + /var/config/cfg and root + /var/config/log.
void InitStorageFolder();

// One value of the flash configuration store, through "flash get KEY".
std::string CmdFlashGet(const std::string& key);

// The customer UUID of the provisioning file, or "-".
std::string GetCustomerId();

// The first word of the firmware version file, or "-".
std::string GetFwVersion();

// Sync five times, then "reboot -f" (or "halt") forever. They return only
// when a command fails, after printing the failure.
void Reboot();
void Shutdown();
void SysDie();

// Sets the process PATH to the system_path setting. Called once by main
// before any thread starts; ShellExec itself never touches the environment.
void InstallSystemPath();

}  // namespace zkcsystem
