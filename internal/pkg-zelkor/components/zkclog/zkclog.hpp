// The one-entry error log: root + /var/config/log/sys_error.log.
#pragma once

#include <source_location>
#include <string>

#include "components/zkctrace/zkctrace.hpp"

namespace zkclog {

// The log file's path under the root setting.
std::string SysErrorLogPath();

// Replaces the log with "Error: <text>\r\n" followed by the trace of the
// caller; for a failure that knows where it was raised, the trace goes on
// from the caller into the raising operation. Write failures are ignored.
[[gnu::noinline]] void WriteSysErrorLog(
    const std::string& text, const zkctrace::RaisePoint* raisedAt = nullptr,
    std::source_location caller = std::source_location::current());

}  // namespace zkclog
