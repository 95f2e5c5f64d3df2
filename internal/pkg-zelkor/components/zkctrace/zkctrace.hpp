// Call-stack trace text: entries "file:function[line]" joined by ",".
//
// The function of an entry is its fully qualified name and nothing else: no
// return type, parameters, template arguments, ABI tag or clone suffix (of C++
// and of C names: "main.cold" reads "main"), and the comma operator reads
// "operator comma", so no entry holds a "," and a trace splits into its
// entries. Files are named relative to the source root.
//
// The entry of the operation that asks for a trace, and that of the statement
// that raised a failure, come from their source locations: file, function and
// line, also in a stripped build. Their callers are named from the program's
// symbol table (or a shared library's exported symbols), with an empty file
// and line 0; with no symbol, the name is the module and offset
// ("quorvan+0x1a2b0"). Between traces only the last names found are kept.
#pragma once

#include <array>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace zkctrace {

// The trace of the calling thread, beginning with the caller of this function
// and going outwards; depth 0 means no limit. At most ten frames are captured,
// the outermost captured one is never listed. Never throws: a failure gives
// "TraceError: " and its text.
[[gnu::noinline]] std::string GetTraceString(
    uint8_t depth, std::source_location asker = std::source_location::current());

// Where a failure was raised: the raising statement, which keeps its file,
// function and line in a stripped build, and the return addresses of its
// callers. Taking one costs a stack walk and no symbolization.
class RaisePoint {
  public:
    RaisePoint() = default;
    // Called from a failure's constructor (not inlined): `raiser` is that
    // constructor's return address, inside the raising function.
    [[gnu::noinline]] RaisePoint(const std::source_location& where, const void* raiser) noexcept;

    const std::source_location& Where() const { return where_; }

  private:
    friend std::string TraceWithRaisePoint(const RaisePoint&, const std::source_location&,
                                           const std::source_location&);
    static constexpr size_t kMaxFrames = 8;
    std::source_location where_{};
    std::array<uintptr_t, kMaxFrames> pcs_{};  // pcs_[0] lies in the raising function
    uint8_t size_ = 0;
};

// The trace of a failure being handled: the routine that handles it and the
// one that handed it over, then the raising statement and its callers, at
// most seven entries in all. Never throws.
std::string TraceWithRaisePoint(const RaisePoint& raised, const std::source_location& handler,
                                const std::source_location& handedOverBy);

// The fully qualified name in a demangled signature or a compiler's function
// text: "std::string ns::(anonymous namespace)::C<int>::f[abi:cxx11](int) const
// [clone .cold]" gives "ns::(anonymous namespace)::C::f". Lambdas read
// "{lambda}"; "main.cold" gives "main", "C::operator,(C)" "C::operator comma".
std::string QualifiedName(std::string_view signature);

}  // namespace zkctrace
