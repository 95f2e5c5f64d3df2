#include "components/zkcstorage/zkcstorage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "components/zkcsettings/zkcsettings.hpp"

namespace zkcstorage {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closing reports late write errors of some file systems.
    int release() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

void writeAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write " + path);
        done += static_cast<size_t>(n);
    }
}

// The new file's bits: those of the file it replaces, else 0644.
mode_t modeFor(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    if (errno == ENOENT) return 0644;
    fail("stat " + path);
}

// Saves of this process one at a time: each stored file has one temporary
// file of a fixed name, so a save cut short by a kill or a power loss leaves
// at most one behind, which the next save reuses and the next read removes.
std::mutex& storageMutex() {
    static std::mutex mu;
    return mu;
}

std::string tempPathFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos
               ? "." + path + ".tmp"
               : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

}  // namespace

std::string FilePath(const std::string& name) {
    return zkcsettings::Current().Path("/var/config/cfg") + name;
}

void WriteFileEncrypted(const std::string& name, const std::string& text,
                        const zkccrypto::Crypto& crypto) {
    const std::string path = FilePath(name);
    const std::string sealed = crypto.Encrypt(text);
    std::lock_guard<std::mutex> lock(storageMutex());
    const mode_t mode = modeFor(path);

    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string tmp = tempPathFor(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("open " + path);
    try {
        if (::fchmod(fd.get(), mode) != 0) fail("chmod " + tmp);
        writeAll(fd.get(), sealed, tmp);
        if (::fsync(fd.get()) != 0) fail("sync " + tmp);
        if (fd.release() != 0) fail("close " + tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename " + tmp + " " + path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable. Best effort: the new content is in place
    // either way, and some file systems refuse to sync a folder.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
}

std::string ReadFileEncrypted(const std::string& name, const zkccrypto::Crypto& crypto) {
    const std::string path = FilePath(name);
    std::lock_guard<std::mutex> lock(storageMutex());
    // A temporary file still here is what a cut-short save left: never read.
    ::unlink(tempPathFor(path).c_str());
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) throw NotFound(path);
        fail("open " + path);
    }
    std::string data;
    // Room for the whole file at once; the loop still reads to the end,
    // whatever the file holds by then.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read " + path);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return crypto.Decrypt(data);
}

}  // namespace zkcstorage
