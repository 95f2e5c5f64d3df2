// pktclass: prints the value and mask that place one named field into the
// packet path's mark words, for scripts that build classification rules.
//
//   pktclass name [val]
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Word { Mark, Mark2 };

struct Field {
    const char* name;
    Word word;
    unsigned lowBit;
    uint64_t mask;
    bool listed;  // named in the help text
};

// Searched in this order; the first exact match wins.
constexpr Field kFields[] = {
    {"8021P_EN", Word::Mark, 3, 0x8, true},
    {"8021P", Word::Mark, 0, 0x7, true},
    {"QOS_QID", Word::Mark, 4, 0x70, true},
    {"QOS_ENTRY", Word::Mark, 7, 0x1f80, true},
    {"WAN_INDEX", Word::Mark, 13, 0x7e000, true},
    {"STREAM_ID", Word::Mark2, 10, 0x7fc00, false},
    {"SKIP_FC", Word::Mark2, 63, 0x8000000000000000ULL, true},
    {"EXT_SWITCH_EN", Word::Mark2, 55, 0x80000000000000ULL, true},
    {"EXT_SWITCH_ID", Word::Mark2, 56, 0xf00000000000000ULL, true},
    {"EXT_GEMPORT_EN", Word::Mark2, 54, 0x40000000000000ULL, false},
};

void printHelp() {
    std::printf(" usage: [name] [val]\n");
    std::printf("output: {mark/mark2},{MARK}:{MASK}\n");
    std::printf("  name: \n");
    for (const Field& f : kFields) {
        if (f.listed) std::printf("       %s \n", f.name);
    }
}

// Leading white space, an optional sign and the leading decimal digits;
// anything else ends the number, and text without digits is 0. The digits
// are taken modulo 2^32 however many there are (a saturating conversion
// would turn every long value into the same all-ones pattern).
int32_t parseValue(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool minus = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    return static_cast<int32_t>(minus ? 0u - v : v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printHelp();
        return 1;
    }
    const char* name = argv[1];
    int32_t val = argc > 2 ? parseValue(argv[2]) : 0;
    // Both words are filled from val's 32-bit pattern: no sign extension
    // into the upper half of mark2.
    uint32_t bits = static_cast<uint32_t>(val);

    for (const Field& f : kFields) {
        if (std::strcmp(f.name, name) != 0) continue;
        if (f.word == Word::Mark) {
            uint32_t mask = static_cast<uint32_t>(f.mask);
            uint32_t value = (bits << f.lowBit) & mask;
            std::printf("mark,0x%x:0x%x\n", value, mask);
        } else {
            unsigned long long value = (static_cast<uint64_t>(bits) << f.lowBit) & f.mask;
            std::printf("mark2,0x%llx:0x%llx\n", value, static_cast<unsigned long long>(f.mask));
        }
        return 0;
    }
    std::fprintf(stderr, "==> No found name %s !!\n", name);
    return 1;
}
