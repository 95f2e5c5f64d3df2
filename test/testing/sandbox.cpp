#include "testing/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace quorvan_testing {

std::string SourceDir() {
    return QUORVAN_SOURCE_DIR;
}
std::string BinaryDir() {
    return QUORVAN_BINARY_DIR;
}

// A file that can't be opened reads as an empty string, not an error. SetFlash and Actions depend
// on this before their files exist.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
    return fs::exists(path);
}

void RequireSandboxPath(const std::string& path, const std::string& sandboxDir) {
    static const char* systemDirs[] = {"/bin",      "/sbin",          "/usr/bin",
                                       "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
    std::istringstream in(path);
    for (std::string entry; std::getline(in, entry, ':');) {
        std::error_code ec;
        // An empty entry in a PATH means the current folder, so it is checked as one. Resolving
        // links and ".." first stops an entry that merely starts with the sandbox's name from
        // leading elsewhere.
        fs::path canon = fs::weakly_canonical(entry.empty() ? "." : entry, ec);
        for (const char* sys : systemDirs) {
            // Both sides are resolved because a system folder can itself be a link, as /bin is to
            // /usr/bin on many systems.
            if (canon == fs::weakly_canonical(sys, ec)) {
                throw std::runtime_error("sandbox PATH holds the system folder " + entry);
            }
        }
        std::string c = canon.string();
        // The added slash keeps /tmp/ab from passing as part of /tmp/a. The sandbox folder itself
        // is refused too; only what lies below it passes. sandboxDir must already be canonical, or
        // good entries would fail.
        if (c.rfind(sandboxDir + "/", 0) != 0) {
            throw std::runtime_error("sandbox PATH leaves the sandbox: " + entry);
        }
    }
}

std::map<std::string, std::string> DefaultSettings(const std::string& dir) {
    return {
        {"root", dir + "/root"},
        {"system_path", dir + "/bin"},
        {"access_host", "127.0.0.1"},
        {"access_fallback_host", "localhost"},
        {"internet_hosts", "localhost"},
        {"ntp_command", "vsntp -s ntp.invalid"},
        {"web_token", std::string(64, 'a')},
        {"auth_listen", "127.0.0.1:0"},
        {"auth_hash_table", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"auth_hash_second_suffix", "a1b2c3d4"},
        {"auth_hash_first_suffix", "e5f607"},
        {"access_hash_prefix", "pre"},
        {"access_hash_suffix", "suf"},
        {"access_hash_salt", "salt-for-the-tests-0123456789"},
        {"mqtt_ca_file", dir + "/pki/ca.pem"},
        {"mqtt_cert_file", dir + "/pki/device.pem"},
        {"mqtt_key_file", dir + "/pki/device.key"},
        {"access_ca_file", dir + "/pki/ca.pem"},
        {"access_cert_file", dir + "/pki/device.pem"},
        {"access_key_file", dir + "/pki/device.key"},
        {"storage_key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        {"reboot_sync_pause_s", "0"},
        {"reboot_retry_pause_s", "0.05"},
    };
}

Sandbox::Sandbox(const std::map<std::string, std::string>& overrides) {
    std::string tmpl = (fs::temp_directory_path() / "quorvan-sandbox-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // The temporary folder may be reached through a link; RequireSandboxPath compares resolved
    // paths and needs this form.
    dir = fs::canonical(tmpl).string();
    root = dir + "/root";
    bin = dir + "/bin";
    settingsFile = dir + "/quorvan.conf";
    fs::create_directories(root);
    fs::create_directories(bin);

    const std::string firmware = SourceDir() + "/sim/firmware";
    Link("flash", BinaryDir() + "/sim/firmware/flash");
    Link("vsntp", firmware + "/vsntp");
    for (const char* name : {"reboot", "halt", "sync"}) Link(name, firmware + "/action");
    // The few real tools the agent runs, found wherever this system keeps them.
    for (const char* tool : {"mkdir", "grep", "awk"}) {
        // The first folder with an executable copy wins; a tool found in neither gets no link.
        for (const char* d : {"/usr/bin/", "/bin/"}) {
            std::string p = std::string(d) + tool;
            if (::access(p.c_str(), X_OK) == 0) {
                Link(tool, fs::canonical(p).string());
                break;
            }
        }
    }
    WriteSettings(overrides);
}

Sandbox::~Sandbox() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void Sandbox::WriteSettings(const std::map<std::string, std::string>& overrides) {
    // Each call starts from the defaults again, so an override from an earlier call is lost unless
    // passed once more.
    auto values = DefaultSettings(dir);
    for (const auto& [k, v] : overrides) values[k] = v;
    std::string text = "# written by the test sandbox\n";
    for (const auto& [k, v] : values) text += k + " = " + v + "\n";
    WriteFile(settingsFile, text);
    settings = zkcsettings::Parse(text, settingsFile);
    // Checks the parsed value, so an override of system_path is held to the same rule.
    RequireSandboxPath(settings.system_path, dir);
}

void Sandbox::Install() const {
    zkcsettings::Install(settings);
}

void Sandbox::SetFlash(const std::string& key, const std::string& value) {
    std::string store = ReadFile(dir + "/flash.store");
    std::string out;
    std::istringstream in(store);
    for (std::string line; std::getline(in, line);) {
        // The "=" is part of the match: setting "ab" drops "ab=1" but keeps "abc=2". The new value
        // then goes to the end, leaving one line per key set here.
        if (line.rfind(key + "=", 0) != 0) out += line + "\n";
    }
    out += key + "=" + value + "\n";
    WriteFile(dir + "/flash.store", out);
}

void Sandbox::FailFlash(const std::string& key, int status) {
    // Appends, so failures for several keys add up, and an earlier line for the same key stays in
    // the file.
    std::ofstream(dir + "/flash.fail", std::ios::app) << key << "=" << status << "\n";
}

void Sandbox::SetExitStatus(const std::string& program, int status) {
    WriteFile(dir + "/" + program + ".status", std::to_string(status) + "\n");
}

void Sandbox::AddScript(const std::string& name, const std::string& body) {
    std::string path = bin + "/" + name;
    // The name may be a link, and writing through it would overwrite its target, such as the built
    // flash program or the system's mkdir.
    Remove(name);
    // The script sets its own PATH because the sandbox's bin folder lacks most system tools its
    // body might call.
    WriteFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void Sandbox::Link(const std::string& name, const std::string& target) {
    // create_symlink fails on an existing name, so the old entry goes first; this lets a test
    // replace a link the constructor made.
    Remove(name);
    fs::create_symlink(target, bin + "/" + name);
}

void Sandbox::Remove(const std::string& name) {
    std::error_code ec;
    // Removes the link, not its target; a name that isn't there is no error.
    fs::remove(bin + "/" + name, ec);
}

std::vector<Action> Sandbox::Actions() const {
    std::vector<Action> out;
    std::istringstream in(ReadFile(dir + "/actions.log"));
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        // Splits at the first space: "12.5 halt -f" gives time 12.5 and line "halt -f". A line
        // without a space is skipped, but one whose first word is no number makes stod throw.
        if (sp == std::string::npos) continue;
        out.push_back({std::stod(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
}

namespace {

// The ELF machine number of a program file; 0 when it is no ELF file.
int elfMachine(const std::string& path) {
    // Twenty bytes reach just past the machine number, which sits at offsets 18 and 19.
    unsigned char h[20] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(h), sizeof h) || std::memcmp(h,
                                                                      "\x7f"
                                                                      "ELF",
                                                                      4) != 0) {
        return 0;
    }
    // Bytes 183, 0 in a little-endian file and 0, 183 in a big-endian one both give 183.
    return h[5] == 1 ? h[18] | h[19] << 8 : h[18] << 8 | h[19];  // EI_DATA 1: little-endian
}

}  // namespace

bool Emulated() {
    const char* emulator = std::getenv("QUORVAN_EMULATOR");
    return emulator && *emulator;
}

// A cross build's tests run on the build machine. A program of ours built
// for another processor starts under the emulator that QUORVAN_EMULATOR
// names ("qemu-aarch64 -L /"); the host's own programs (scripts, mosquitto,
// python) start as they are.
std::vector<std::string> WithEmulator(const std::vector<std::string>& argv) {
    const char* emulator = std::getenv("QUORVAN_EMULATOR");
    if (!emulator || !*emulator || argv.empty()) return argv;
    const int machine = elfMachine(argv[0]);
    // /bin/sh stands for the host's processor. argv[0] is opened as a path, without a PATH search,
    // so a bare program name normally counts as no ELF file and starts unchanged.
    if (machine == 0 || machine == elfMachine("/bin/sh")) return argv;
    std::istringstream words(emulator);
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    if (out.empty()) return argv;
    // posix_spawn does not search PATH, so a bare emulator name is resolved here, with this
    // process's PATH rather than the one meant for the child. If no folder has it, the bare name
    // stays.
    if (out[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string d; std::getline(dirs, d, ':');) {
            if (!d.empty() && ::access((d + "/" + out[0]).c_str(), X_OK) == 0) {
                out[0] = d + "/" + out[0];
                break;
            }
        }
    }
    // With "qemu-aarch64 -L /" the result is the emulator's full path, "-L", "/", then the program
    // and its arguments.
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& outputDir) {
    static int counter = 0;
    // The pid separates test programs sharing an output folder, the counter the children of one
    // program.
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    out_ = outputDir + "/proc-" + tag + ".out";
    err_ = outputDir + "/proc-" + tag + ".err";

    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The child inherits this process's environment, and the given values replace inherited ones
    // of the same name, so each name is passed once.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers lead into the strings of envStore, which must be complete by now and outlive
    // the spawn; growing it later could move them.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = WithEmulator(argv);
    for (auto& a : argStore) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child leader of a new group numbered like its pid, which is what lets Kill
    // signal -pid_ without hitting the test itself.
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0)
        throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
    Kill();
}

bool Process::Wait(std::chrono::duration<double> limit, int* status) {
    bool done = WaitFor([&] { return !Running(); }, limit);
    // On a timeout the caller's status is left untouched.
    if (done && status) *status = status_;
    return done;
}

bool Process::Running() {
    // A child can be waited for only once, so after that the stored status is the answer.
    if (reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // An exit with 3 gives 3; death by a signal gives -1.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

void Process::Kill() {
    // Negating -1 would signal process 1, and 0 would signal the caller's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the whole group: the agent and what it started
    // Blocks until the killed child is collected, leaving no zombie. If Running collected it
    // earlier, its real exit status is kept.
    if (!reaped_) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
}

std::string Process::Stdout() const {
    // Can be called while the child runs, and then gives what has reached the file so far.
    return ReadFile(out_);
}
std::string Process::Stderr() const {
    return ReadFile(err_);
}

std::vector<std::string> AgentCommand() {
    return {BinaryDir() + "/cmd/quorvan/quorvan"};
}

std::map<std::string, std::string> AgentEnvironment(const Sandbox& box) {
    // Process lets these override inherited values, so the agent's PATH is the sandbox's bin
    // folder alone.
    return {{"QUORVAN_SETTINGS", box.settingsFile}, {"PATH", box.bin}};
}

}  // namespace quorvan_testing
