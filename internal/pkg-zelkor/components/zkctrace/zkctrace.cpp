#include "components/zkctrace/zkctrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zkctrace {
namespace {

// Ten frames captured: the capture and GetTraceString are skipped and the
// outermost of the eight left is not listed, so a trace holds at most seven.
constexpr size_t kCaptured = 10;
constexpr size_t kMaxEntries = 7;

struct Walk {
    uintptr_t* out;
    size_t max;
    size_t n = 0;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    int beforeInsn = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInsn);
    if (ip == 0) return _URC_END_OF_STACK;
    walk->out[walk->n++] = ip;
    return walk->n == walk->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Raw return addresses of the calling thread; out[0] lies in this function.
[[gnu::noinline]] size_t capture(uintptr_t* out, size_t max) {
    Walk walk{out, max};
    _Unwind_Backtrace(step, &walk);
    return walk.n;
}

// A return address points after its call; the call's own line is one byte back.
uintptr_t callSite(uintptr_t returnAddress) { return returnAddress - 1; }

// The process-wide symbolizer: one state for every thread, made on first use.
// A thread-safe state costs one set of tables for the whole process, where a
// state per thread would cost tens of megabytes each.
backtrace_state* symbolizer() {
    static backtrace_state* state =
        backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    return state;
}

struct Frame {
    std::string file;
    std::string function;
    int line = 0;
    bool named = false;  // the function's name is known, not just its module and offset
};

std::string demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

// Module and offset of an address that has no symbol ("quorvan+0x1a2b0").
std::string moduleOffset(uintptr_t pc) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fbase == nullptr) return "";
    std::string module = info.dli_fname ? info.dli_fname : "";
    if (module.empty()) module = program_invocation_name;
    if (auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%zx", pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    return module + offset;
}

// The frame of one return address: the function that holds it, named from
// the symbol table (debug information names a function without its
// namespace and class), and the file and line of the call from the debug
// information, when the build has it. Calls inlined into that function are
// not listed apart.
Frame frameAt(uintptr_t pc) {
    Frame frame;
    if (backtrace_state* state = symbolizer()) {
        backtrace_pcinfo(
            state, pc,
            [](void* data, uintptr_t, const char* file, int line, const char*) {
                // Called innermost first: the last call is the function itself.
                if (file != nullptr) {
                    auto* out = static_cast<Frame*>(data);
                    out->file = file;
                    out->line = line;
                }
                return 0;
            },
            [](void*, const char*, int) {}, &frame);
        backtrace_syminfo(
            state, pc,
            [](void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
                if (symbol == nullptr) return;
                auto* out = static_cast<Frame*>(data);
                out->function = QualifiedName(demangled(symbol));
                out->named = true;
            },
            [](void*, const char*, int) {}, &frame);
    }
    if (frame.function.empty()) frame.function = moduleOffset(pc);
    return frame;
}

void append(std::string& out, const Frame& frame) {
    if (!out.empty()) out += ',';
    out += frame.file;
    out += ':';
    out += frame.function;
    out += '[';
    out += std::to_string(frame.line);
    out += ']';
}

// Lists the frames of the addresses, outwards, until `limit` entries are out.
size_t list(std::string& out, const uintptr_t* pcs, size_t count, size_t limit) {
    size_t listed = 0;
    for (; listed < count && listed < limit; ++listed) append(out, frameAt(pcs[listed]));
    return listed;
}

// Skips a balanced group that opens at s[i]; returns the index after it.
size_t skipGroup(std::string_view s, size_t i) {
    char open = s[i];
    char close = open == '(' ? ')' : open == '<' ? '>' : open == '{' ? '}' : ']';
    int depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == open) ++depth;
        if (s[i] == close && --depth == 0) return i + 1;
    }
    return s.size();
}

bool wordAt(std::string_view s, size_t i, std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) return false;
    return true;
}

// Removes every " [tag ...]" and "[abi:...]" decoration.
std::string withoutDecorations(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '[' && (s.substr(i, 5) == "[abi:" || s.substr(i, 7) == "[clone " ||
                            s.substr(i, 6) == "[with ")) {
            i = skipGroup(s, i);
            while (!out.empty() && out.back() == ' ') out.pop_back();
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Index just past an operator's name that begins at s[i] ("operator()").
size_t pastOperator(std::string_view s, size_t i) {
    i += 8;
    if (s.substr(i, 2) == "()") return i + 2;
    if (i < s.size() && s[i] == ' ') {  // new, delete, conversions
        ++i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                                s[i] == ':' || s[i] == '[' || s[i] == ']'))
            ++i;
        return i;
    }
    while (i < s.size() && std::strchr("+-*/%^&|~!=<>,[]", s[i]) != nullptr) ++i;
    return i;
}

}  // namespace

std::string QualifiedName(std::string_view signature) {
    std::string s = withoutDecorations(signature);
    // Find where the name ends: at the parameter list that follows it at the
    // top level, if there is one. A return type ends at the last top-level
    // space before it.
    size_t nameBegin = 0, nameEnd = s.size();
    for (size_t i = 0; i < s.size();) {
        if (wordAt(s, i, "operator")) {
            i = pastOperator(s, i);
        } else if (s[i] == '(' && s.compare(i, 21, "(anonymous namespace)") == 0) {
            i += 21;
        } else if (s[i] == '(') {
            // The parameters of an enclosing function are followed by "::".
            size_t after = skipGroup(s, i);
            if (s.compare(after, 2, "::") != 0) {
                nameEnd = i;
                break;
            }
            i = after;
        } else if (s[i] == '<' || s[i] == '{') {
            i = skipGroup(s, i);
        } else if (s[i] == ' ') {
            nameBegin = ++i;
        } else {
            ++i;
        }
    }
    std::string_view name(s.data() + nameBegin, nameEnd - nameBegin);

    // Drop template arguments and the parameters of enclosing functions; a
    // lambda becomes "{lambda}".
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (wordAt(name, i, "operator")) {
            size_t end = pastOperator(name, i);
            out.append(name.substr(i, end - i));
            i = end;
        } else if (name.substr(i, 8) == "<lambda(" || name.substr(i, 8) == "{lambda(") {
            out += "{lambda}";
            i = skipGroup(name, i);
        } else if (name.substr(i, 21) == "(anonymous namespace)") {
            out += "(anonymous namespace)";
            i += 21;
        } else if (name.substr(i, 11) == "{anonymous}") {
            out += "(anonymous namespace)";
            i += 11;
        } else if (name[i] == '<' || name[i] == '(') {
            i = skipGroup(name, i);
        } else {
            out += name[i++];
        }
    }
    return out;
}

std::string GetTraceString(uint8_t depth) {
    try {
        uintptr_t pcs[kCaptured];
        size_t n = capture(pcs, kCaptured);
        if (n == 0) throw std::runtime_error("No PCs available");
        // pcs[0] is the capture, pcs[1] this function; the outermost is not listed.
        size_t limit = depth == 0 ? kMaxEntries : std::min<size_t>(depth, kMaxEntries);
        std::vector<uintptr_t> calls;
        for (size_t i = 2; i + 1 < n; ++i) calls.push_back(callSite(pcs[i]));
        std::string out;
        list(out, calls.data(), calls.size(), limit);
        return out;
    } catch (const std::exception& e) {
        return std::string("TraceError: ") + e.what();
    } catch (...) {
        return "TraceError: unknown failure";
    }
}

RaisePoint::RaisePoint(const std::source_location& where, const void* raiser) noexcept
    : where_(where) {
    uintptr_t pcs[kMaxFrames + 8];
    size_t n = capture(pcs, std::size(pcs));
    // Start at the raising function; what lies above it is the failure's own
    // constructor and this capture.
    size_t first = 0;
    while (first < n && pcs[first] != reinterpret_cast<uintptr_t>(raiser)) ++first;
    for (size_t i = first; i < n && size_ < kMaxFrames; ++i) pcs_[size_++] = callSite(pcs[i]);
}

std::string TraceWithRaisePoint(const RaisePoint& raised) {
    try {
        uintptr_t pcs[4];
        size_t n = capture(pcs, std::size(pcs));
        // pcs[0] is the capture, pcs[1] this function; then the caller and its caller.
        std::vector<uintptr_t> calls;
        for (size_t i = 2; i < n; ++i) calls.push_back(callSite(pcs[i]));
        std::string out;
        size_t listed = list(out, calls.data(), calls.size(), kMaxEntries);
        if (listed < kMaxEntries && raised.where_.line() != 0) {
            append(out, Frame{raised.where_.file_name(), QualifiedName(raised.where_.function_name()),
                              static_cast<int>(raised.where_.line())});
            ++listed;
            // The raising function is listed from its statement, then its
            // callers. Where it was inlined, its own frame is its caller's.
            size_t from = 1;
            if (raised.size_ > 0) {
                Frame own = frameAt(raised.pcs_[0]);
                if (own.named && own.function != QualifiedName(raised.where_.function_name())) from = 0;
            }
            if (raised.size_ > from)
                list(out, raised.pcs_.data() + from, raised.size_ - from, kMaxEntries - listed);
        }
        return out;
    } catch (const std::exception& e) {
        return std::string("TraceError: ") + e.what();
    } catch (...) {
        return "TraceError: unknown failure";
    }
}

}  // namespace zkctrace
