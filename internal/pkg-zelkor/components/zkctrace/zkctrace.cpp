#include "components/zkctrace/zkctrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// A return address as the unwinder reports it. On 32-bit ARM, a return
// address into Thumb code has its lowest bit set (the state to return in), and
// the unwinder reports it with that bit cleared.
uintptr_t codeAddress(uintptr_t returnAddress) {
#if defined(__arm__)
    return returnAddress & ~uintptr_t{1};
#else
    return returnAddress;
#endif
}

// A return address points after its call; one byte back lies inside the
// calling function even when the call was its last instruction.
uintptr_t callSite(uintptr_t returnAddress) {
    return returnAddress - 1;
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
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    return module + offset;
}

// The program's own functions are named from its symbol table, read from
// the file when a name is needed: the table itself is never kept in memory,
// only the last names found (see RecentNames). Debug information is not read
// (its tables cost tens of megabytes); the file and line of an entry come from
// the source locations of the asker and of the raising statement.
class SymbolTable {
    // The program reads its own file, which has the class (32 or 64 bits)
    // and byte order it runs with.
    static constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

  public:
    SymbolTable() : fd_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        ElfW(Ehdr) header{};
        if (!readAt(&header, sizeof header, 0) ||
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != kNativeClass || header.e_shentsize != sizeof(ElfW(Shdr)))
            return;
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            ElfW(Shdr) section{};
            if (!readAt(&section, sizeof section, header.e_shoff + uint64_t{i} * sizeof section))
                return;
            if (section.sh_type != SHT_SYMTAB) continue;
            ElfW(Shdr) strings{};
            if (!readAt(&strings, sizeof strings,
                        header.e_shoff + uint64_t{section.sh_link} * sizeof strings))
                return;
            symbols_ = section;
            strings_ = strings;
            return;
        }
    }
    ~SymbolTable() {
        if (fd_ >= 0) ::close(fd_);
    }
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // Names the functions holding the offsets (relative to the program's load
    // address) in one pass over the table; names stay empty where none holds.
    void Name(const uintptr_t* offsets, std::string* names, size_t count) const {
        if (symbols_.sh_size == 0 || count == 0) return;
        ElfW(Sym) batch[128];
        const uint64_t total = symbols_.sh_size / sizeof(ElfW(Sym));
        for (uint64_t first = 0; first < total; first += std::size(batch)) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(std::size(batch), total - first));
            if (!readAt(batch, n * sizeof(ElfW(Sym)),
                        symbols_.sh_offset + first * sizeof(ElfW(Sym))))
                return;
            for (size_t s = 0; s < n; ++s) {
                const ElfW(Sym)& sym = batch[s];
                if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
                for (size_t k = 0; k < count; ++k) {
                    if (names[k].empty() && offsets[k] >= sym.st_value &&
                        offsets[k] < sym.st_value + sym.st_size)
                        names[k] = stringAt(sym.st_name);
                }
            }
        }
    }

  private:
    bool readAt(void* out, size_t size, uint64_t offset) const {
        return ::pread(fd_, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }
    std::string stringAt(uint32_t offset) const {
        std::string out;
        char chunk[256];
        for (uint64_t at = strings_.sh_offset + offset; out.size() < 65536; at += sizeof chunk) {
            ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(at));
            if (n <= 0) break;
            const char* end =
                static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
            out.append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n));
            if (end) break;
        }
        return out;
    }

    int fd_;
    ElfW(Shdr) symbols_{};
    ElfW(Shdr) strings_{};
};

// The program's load address and the extent of its loaded segments.
struct Program {
    uintptr_t base = 0, begin = UINTPTR_MAX, end = 0;
    bool Holds(uintptr_t pc) const { return pc >= begin && pc < end; }
};

Program program() {
    Program p;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* out = static_cast<Program*>(data);
            out->base = info->dlpi_addr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& h = info->dlpi_phdr[i];
                if (h.p_type != PT_LOAD) continue;
                out->begin = std::min<uintptr_t>(out->begin, info->dlpi_addr + h.p_vaddr);
                out->end = std::max<uintptr_t>(out->end, info->dlpi_addr + h.p_vaddr + h.p_memsz);
            }
            return 1;  // the first object is the program
        },
        &p);
    return p;
}

// The frames of return addresses already turned into call sites: functions
// of the program from its symbol table, those of shared libraries from their
// exported symbols, the rest as module and offset.
// The entries of the program's call sites named last, a fixed number of
// slots chosen by address. A failure that repeats (the same bad request sent
// again and again) is traced from the same call sites, and each full read of
// the symbol table costs a pass over all of it; with these slots it costs one.
// Their memory is bounded by the slot count and the names' lengths.
class RecentNames {
  public:
    // The entry of the call site `pc`, when it is held.
    bool Find(uintptr_t pc, Frame& out) {
        std::lock_guard<std::mutex> lock(mu_);
        const Slot& s = slots_[slotOf(pc)];
        if (s.pc != pc) return false;
        out = s.frame;
        return true;
    }
    void Keep(uintptr_t pc, const Frame& frame) {
        std::lock_guard<std::mutex> lock(mu_);
        Slot& s = slots_[slotOf(pc)];
        s.pc = pc;
        s.frame = frame;
    }

  private:
    static constexpr size_t kSlots = 256;
    struct Slot {
        uintptr_t pc = 0;
        Frame frame;
    };
    static size_t slotOf(uintptr_t pc) { return (uint64_t{pc} * 0x9E3779B97F4A7C15ull) >> 56; }
    std::mutex mu_;
    Slot slots_[kSlots];
};

RecentNames& recentNames() {
    static RecentNames* names = new RecentNames;  // never destroyed: threads may trace at exit
    return *names;
}

std::vector<Frame> framesAt(const uintptr_t* pcs, size_t count) {
    std::vector<Frame> frames(count);
    std::vector<std::string> names(count);
    std::vector<uintptr_t> offsets(count, UINTPTR_MAX);
    std::vector<bool> known(count, false);
    const Program self = program();
    bool unknown = false;
    for (size_t i = 0; i < count; ++i) {
        if (!self.Holds(pcs[i])) continue;
        known[i] = recentNames().Find(pcs[i], frames[i]);
        if (!known[i]) {
            offsets[i] = pcs[i] - self.base;
            unknown = true;
        }
    }
    if (unknown) SymbolTable().Name(offsets.data(), names.data(), count);
    for (size_t i = 0; i < count; ++i) {
        if (known[i]) continue;
        if (names[i].empty() && !self.Holds(pcs[i])) {
            Dl_info info{};
            if (::dladdr(reinterpret_cast<void*>(pcs[i]), &info) != 0 && info.dli_sname != nullptr)
                names[i] = info.dli_sname;
        }
        frames[i].named = !names[i].empty();
        frames[i].function =
            frames[i].named ? QualifiedName(demangled(names[i].c_str())) : moduleOffset(pcs[i]);
        if (self.Holds(pcs[i])) recentNames().Keep(pcs[i], frames[i]);
    }
    return frames;
}

// A source file's path relative to the source root. The build maps the root
// away (-ffile-prefix-map); a compiler cache that hands the compiler paths
// relative to the build folder leaves "../" in front, dropped here.
const char* relativeFile(const char* file) {
    for (;;) {
        if (std::strncmp(file, "../", 3) == 0) {
            file += 3;
        } else if (std::strncmp(file, "./", 2) == 0) {
            file += 2;
        } else {
            return file;
        }
    }
}

Frame frameAt(const std::source_location& where) {
    return Frame{relativeFile(where.file_name()), QualifiedName(where.function_name()),
                 static_cast<int>(where.line()), true};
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

// Lists the asker from its source location and then the callers; `pcs[0]`
// is the asker's own frame, which is listed again only when it turns out to
// be another function (the asker was inlined into it).
size_t listFrom(std::string& out, const std::source_location& asker, const uintptr_t* pcs,
                size_t count, size_t limit) {
    if (limit == 0) return 0;
    Frame first = frameAt(asker);
    append(out, first);
    size_t listed = 1;
    auto frames = framesAt(pcs, count);
    for (size_t i = 0; i < frames.size() && listed < limit; ++i) {
        if (i == 0 && (!frames[0].named || frames[0].function == first.function)) continue;
        append(out, frames[i]);
        ++listed;
    }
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
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))
        return false;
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
            // Entries are joined by ",": the comma operator is spelt out.
            const std::string_view op = name.substr(i, end - i);
            if (op == "operator,") {
                out += "operator comma";
            } else {
                out.append(op);
            }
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
        } else if (name[i] == '.') {
            // A symbol the demangler did not take (a function of C linkage):
            // "main.cold", "f.part.0" are parts or clones of main and f.
            break;
        } else {
            out += name[i++];
        }
    }
    return out;
}

std::string GetTraceString(uint8_t depth, std::source_location asker) {
    try {
        uintptr_t pcs[kCaptured];
        size_t n = capture(pcs, kCaptured);
        if (n == 0) throw std::runtime_error("No PCs available");
        // pcs[0] is the capture, pcs[1] this function, pcs[2] the asker; the
        // outermost is not listed.
        size_t limit = depth == 0 ? kMaxEntries : std::min<size_t>(depth, kMaxEntries);
        std::vector<uintptr_t> calls;
        for (size_t i = 2; i + 1 < n; ++i) calls.push_back(callSite(pcs[i]));
        std::string out;
        listFrom(out, asker, calls.data(), calls.size(), limit);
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
    while (first < n && pcs[first] != codeAddress(reinterpret_cast<uintptr_t>(raiser))) ++first;
    for (size_t i = first; i < n && size_ < kMaxFrames; ++i) pcs_[size_++] = callSite(pcs[i]);
}

std::string TraceWithRaisePoint(const RaisePoint& raised, const std::source_location& handler,
                                const std::source_location& handedOverBy) {
    try {
        std::string out;
        append(out, frameAt(handler));
        append(out, frameAt(handedOverBy));
        listFrom(out, raised.where_, raised.pcs_.data(), raised.size_, kMaxEntries - 2);
        return out;
    } catch (const std::exception& e) {
        return std::string("TraceError: ") + e.what();
    } catch (...) {
        return "TraceError: unknown failure";
    }
}

}  // namespace zkctrace
