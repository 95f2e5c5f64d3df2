// The one-entry error log: root + /var/config/log/sys_error.log.
#pragma once

#include <string>

namespace zkclog {

// The log file's path under the root setting.
std::string SysErrorLogPath();

// Replaces the log with "Error: <text>\r\n" followed by the trace of the
// caller. Write failures are ignored.
[[gnu::noinline]] void WriteSysErrorLog(const std::string& text);

}  // namespace zkclog
