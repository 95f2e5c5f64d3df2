#include "components/zkclog/zkclog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctrace/zkctrace.hpp"

namespace zkclog {

std::string SysErrorLogPath() {
    return zkcsettings::Current().Path("/var/config/log/sys_error.log");
}

void WriteSysErrorLog(const std::string& text, const zkctrace::RaisePoint* raisedAt,
                      std::source_location caller) {
    std::string trace =
        raisedAt ? zkctrace::TraceWithRaisePoint(*raisedAt, std::source_location::current(), caller)
                 : zkctrace::GetTraceString(0);
    std::string entry = "Error: " + text + "\r\n" + trace;
    int fd = ::open(SysErrorLogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace zkclog
