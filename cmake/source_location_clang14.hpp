// Included first by the clang and fuzz presets only. Debian 12's clang 14
// reads the system's libstdc++ 12, whose <source_location> needs a builtin
// that came with clang 15 and so declares nothing; the lock analysis does not
// care what the locations hold, and the fuzz targets only need traces to be
// taken, so a stand-in made of the older builtins is enough for those builds
// (traces there name functions without their scope). Never part of a shipped
// or tested build.
#pragma once

#include <cstdint>
#include <source_location>

#if defined(__clang__) && !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location s;
        s.file_ = file;
        s.function_ = function;
        s.line_ = line;
        s.column_ = column;
        return s;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }

  private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};
}  // namespace std
#endif
