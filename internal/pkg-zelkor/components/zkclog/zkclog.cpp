#include "components/zkclog/zkclog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctrace/zkctrace.hpp"

namespace zkclog {
namespace {

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The log is the one record of why the gateway went down, and the reboot
// follows at once: the entry goes to a temporary file beside it, reaches the
// disk and is renamed over the old one, so a cut at any moment leaves the
// old entry or the new one whole. Writers of this process take turns on the
// one temporary file; what a cut leaves of it, the next write replaces.
void writeWhole(const std::string& path, const std::string& entry) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string tmp = slash == std::string::npos
                                ? "." + path + ".tmp"
                                : dir + "/." + path.substr(slash + 1) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A log that is there keeps its permission bits, as it did when it was
    // rewritten in place.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    const bool ok = writeAll(fd, entry) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    // Make the rename durable too; some file systems refuse to sync a folder.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

}  // namespace

std::string SysErrorLogPath() {
    return zkcsettings::Current().Path("/var/config/log/sys_error.log");
}

void WriteSysErrorLog(const std::string& text, const zkctrace::RaisePoint* raisedAt,
                      std::source_location caller) {
    std::string trace =
        raisedAt ? zkctrace::TraceWithRaisePoint(*raisedAt, std::source_location::current(), caller)
                 : zkctrace::GetTraceString(0);
    std::string entry = "Error: " + text + "\r\n" + trace;
    writeWhole(SysErrorLogPath(), entry);
}

}  // namespace zkclog
