// Call-stack trace text: entries "file:function[line]" joined by ",".
#pragma once

#include <cstdint>
#include <string>

namespace zkctrace {

// The trace of the calling thread, beginning with the caller of this function
// and going outwards; depth 0 means no limit. At most ten frames are captured,
// the outermost captured one is never listed. Never throws: a failure gives
// "TraceError: " and its text.
[[gnu::noinline]] std::string GetTraceString(uint8_t depth);

}  // namespace zkctrace
