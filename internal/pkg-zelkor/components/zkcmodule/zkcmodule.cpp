#include "components/zkcmodule/zkcmodule.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "components/zkcmodule/zkcmodule_tag.hpp"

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

// Reads exactly `size` bytes at `offset`, or refuses the file.
void readAt(int fd, const std::string& path, void* to, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) refuse(path, n == 0 ? "not a whole ELF file" : std::strerror(errno));
        p += n, size -= static_cast<size_t>(n), offset += static_cast<uint64_t>(n);
    }
}

// The ELF fields the tag's search needs, in the file's class and byte order.
struct ElfReader {
    bool is64 = false;
    bool big = false;
    uint64_t word(const unsigned char* at, int size) const {
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) v |= uint64_t{at[big ? size - 1 - i : i]} << (8 * i);
        return v;
    }
};

// The note segments hold no more than a few notes; a larger one is no
// module of ours.
constexpr uint64_t kMostNotes = 64 * 1024;

}  // namespace

std::string TagOf(int fd, const std::string& path) {
    unsigned char ident[64] = {};
    readAt(fd, path, ident, 52, 0);
    if (std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0)
        refuse(path, "not an ELF file");
    ElfReader elf;
    if (ident[4] != 1 && ident[4] != 2) refuse(path, "an ELF file of an unknown class");
    if (ident[5] != 1 && ident[5] != 2) refuse(path, "an ELF file of an unknown byte order");
    elf.is64 = ident[4] == 2;
    elf.big = ident[5] == 2;
    if (elf.is64) readAt(fd, path, ident, 64, 0);
    const int w = elf.is64 ? 8 : 4;
    const uint64_t phoff = elf.word(ident + (elf.is64 ? 32 : 28), w);
    const uint64_t phentsize = elf.word(ident + (elf.is64 ? 54 : 42), 2);
    const uint64_t phnum = elf.word(ident + (elf.is64 ? 56 : 44), 2);
    if (phentsize < (elf.is64 ? 56u : 32u)) refuse(path, "an ELF file without program headers");
    for (uint64_t i = 0; i < phnum; ++i) {
        unsigned char ph[56];
        readAt(fd, path, ph, elf.is64 ? 56 : 32, phoff + i * phentsize);
        if (elf.word(ph, 4) != 4) continue;  // PT_NOTE
        const uint64_t offset = elf.word(ph + (elf.is64 ? 8 : 4), w);
        const uint64_t size = elf.word(ph + (elf.is64 ? 32 : 16), w);
        const uint64_t align = elf.word(ph + (elf.is64 ? 48 : 28), w) == 8 ? 8 : 4;
        if (size > kMostNotes) refuse(path, "a note segment too large");
        std::vector<unsigned char> notes(static_cast<size_t>(size));
        readAt(fd, path, notes.data(), notes.size(), offset);
        auto padded = [&](uint64_t n) { return (n + align - 1) / align * align; };
        // Offsets from the segment's start, which is itself aligned: a note's
        // contents start at the alignment after its 12-byte header and name,
        // and the next note at the alignment after its contents. (Padding the
        // name alone is the same only while the alignment is 4.)
        for (uint64_t at = 0; at + 12 <= size;) {
            const uint64_t namesz = elf.word(&notes[at], 4);
            const uint64_t descsz = elf.word(&notes[at + 4], 4);
            const uint64_t type = elf.word(&notes[at + 8], 4);
            if (namesz > size || descsz > size) break;
            const uint64_t name = at + 12, desc = padded(name + namesz);
            if (desc + descsz > size) break;
            if (type == kNoteType && namesz == sizeof kNoteName &&
                std::memcmp(&notes[name], kNoteName, sizeof kNoteName) == 0) {
                if (descsz == 0 || notes[desc + descsz - 1] != 0) refuse(path, "a malformed tag");
                return std::string(reinterpret_cast<const char*>(&notes[desc]));
            }
            at = padded(desc + descsz);
        }
    }
    return "";
}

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
    // Without blocking: a FIFO or a device planted at the path must not hold
    // the caller (and every later one, waiting on its lock) in the open.
    Fd file(::openat(dir.fd, parts.back().c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        refuse(path, errno == ELOOP ? "a symbolic link" : std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) refuse(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
    if (!trustedOwner(st)) refuse(path, "it belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse(path, "it is writable by group or others");
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refuse(path, std::strerror(errno));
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
    // From the file itself, before the loader runs anything of it.
    const std::string theirs = TagOf(file.fd, path);
    if (theirs.empty()) refuse(path, "it carries no tag");
    if (theirs != tag) {
        refuse(path, "its tag " + theirs + " is not this agent's " + std::string(tag));
    }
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
