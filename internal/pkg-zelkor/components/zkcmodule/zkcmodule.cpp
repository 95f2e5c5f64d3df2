#include "components/zkcmodule/zkcmodule.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace zkcmodule {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Refused("module " + path + " refused: " + why);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool trustedOwner(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Group or others may write it; in a folder with the sticky bit (such as
// /tmp) they cannot replace what root put there, unless `strict`.
bool othersMayWrite(const struct stat& st, bool strict) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (strict || !(st.st_mode & S_ISVTX));
}

// Splits an absolute path into its names; "." and empty names drop out, ".."
// takes the name before it away (the path is resolved lexically here and
// then walked without links, so ".." cannot lead anywhere a link would).
std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(at, end - at);
        if (name == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!name.empty() && name != ".") {
            out.push_back(name);
        }
        at = end + 1;
    }
    return out;
}

void checkFolder(const std::string& path, const std::string& shown, int fd, bool own) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(path, shown + ": " + std::strerror(errno));
    if (!trustedOwner(st)) refuse(path, "folder " + shown + " belongs to another user");
    if (othersMayWrite(st, own))
        refuse(path, "folder " + shown + " is writable by group or others");
}

}  // namespace

std::string InstalledPath(std::string_view fileName) {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof exe)
        throw Refused("module " + std::string(fileName) + ": the program's own path is unknown");
    std::string folder(exe, static_cast<size_t>(n));
    folder.erase(folder.rfind('/'));
    std::string path;
    for (const std::string& name : names(folder + "/../lib/quorvan/modules")) path += "/" + name;
    return path + "/" + std::string(fileName);
}

int OpenChecked(const std::string& path) {
    if (path.empty() || path[0] != '/') refuse(path, "not an absolute path");
    const std::vector<std::string> parts = names(path);
    if (parts.empty()) refuse(path, "no file name");
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) refuse(path, std::string("/: ") + std::strerror(errno));
    std::string shown = "/";
    checkFolder(path, shown, dir.fd, parts.size() == 1);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        shown += (i ? "/" : "") + parts[i];
        Fd next(::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            refuse(path, shown + (errno == ENOTDIR || errno == ELOOP
                                      ? ": a symbolic link or not a folder"
                                      : ": " + std::string(std::strerror(errno))));
        }
        checkFolder(path, shown, next.fd, i + 2 == parts.size());
        std::swap(dir.fd, next.fd);
    }
    Fd file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        refuse(path, errno == ELOOP ? "a symbolic link" : std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) refuse(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
    if (!trustedOwner(st)) refuse(path, "it belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse(path, "it is writable by group or others");
    return file.release();
}

void* Load(const std::string& path, std::string_view tag, const char* symbol) {
    // The modules loaded so far, by file. A module once loaded stays so, and
    // so does its descriptor: the loader knows it by "/proc/self/fd/N" and
    // would take a later module opened under the same number for it.
    struct Loaded {
        dev_t dev;
        ino_t ino;
        void* handle;
    };
    static std::mutex mu;
    static std::vector<Loaded> loaded;

    Fd file(OpenChecked(path));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) refuse(path, std::strerror(errno));
    std::lock_guard<std::mutex> lock(mu);
    void* handle = nullptr;
    for (const Loaded& l : loaded) {
        if (l.dev == st.st_dev && l.ino == st.st_ino) handle = l.handle;
    }
    if (!handle) {
        // The loader opens the descriptor's own file through /proc: what was
        // checked is what is mapped, whatever happens to the path meanwhile.
        const std::string viaFd = "/proc/self/fd/" + std::to_string(file.fd);
        handle = ::dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            refuse(path, why ? why : "cannot be loaded");
        }
        loaded.push_back({st.st_dev, st.st_ino, handle});
        file.release();
    }
    const auto* theirs = static_cast<const char*>(::dlsym(handle, kTagSymbol));
    if (!theirs || std::string_view(theirs) != tag) {
        refuse(path, theirs ? "its tag " + std::string(theirs) + " is not this agent's " +
                                  std::string(tag)
                            : std::string("it has no ") + kTagSymbol);
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) refuse(path, std::string("it has no ") + symbol);
    return entry;
}

namespace {

std::string ownerName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return "user " + std::to_string(uid);
}

// Empty when only root or this user can change the entry at `shown`.
std::string exposed(const std::string& shown, bool strict) {
    struct stat st {};
    if (::lstat(shown.c_str(), &st) != 0) return shown + ": " + std::strerror(errno);
    if (!trustedOwner(st)) return shown + " belongs to " + ownerName(st.st_uid);
    if (othersMayWrite(st, strict)) return shown + " is writable by group or others";
    return "";
}

void pushFront(std::deque<std::string>& todo, const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".") parts.push_back(name);
        at = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

std::string Exposure(const std::string& path, bool folder) {
    if (path.empty() || path[0] != '/') return path + ": not an absolute path";
    std::deque<std::string> todo;
    pushFront(todo, path);
    std::string cur = "/";
    if (std::string why = exposed(cur, todo.empty() && folder); !why.empty()) return why;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            cur = cur.substr(0, std::max<size_t>(cur.rfind('/'), 1));
            continue;
        }
        const std::string next = (cur == "/" ? "" : cur) + "/" + name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return next + ": " + std::strerror(errno);
        const bool last = todo.empty();
        // Whoever may write the folder holding a link or the file itself can
        // put another in its place, sticky bit or not.
        if (S_ISLNK(st.st_mode) || (last && !folder)) {
            if (std::string why = exposed(cur, true); !why.empty()) return why;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return path + ": too many symbolic links";
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return next + ": " + std::strerror(errno);
            const std::string to(target, static_cast<size_t>(n));
            if (to[0] == '/') cur = "/";
            pushFront(todo, to);
            continue;
        }
        if (last && !folder) {
            if (!S_ISREG(st.st_mode)) return next + ": not a regular file";
            return exposed(next, true);
        }
        if (!S_ISDIR(st.st_mode)) return next + ": not a folder";
        if (std::string why = exposed(next, last); !why.empty()) return why;
        cur = next;
    }
    return "";
}

}  // namespace zkcmodule
