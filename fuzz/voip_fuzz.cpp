// The VoIP tools' numbers: the eight RTP arguments (NUL-separated) through
// the shared parser and into the three records handed to the library.
// Property: a number wraps modulo 2^32 exactly as its digits say.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "voip.hpp"

namespace {

// The reference: the digits after white space and one sign, modulo 2^32.
uint32_t expected(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = (v * 10 + static_cast<uint64_t>(text[i] - '0')) & 0xFFFFFFFFu;
    }
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v))
                    : static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = fuzz_support::Words(
        std::string_view(reinterpret_cast<const char*>(data), size), voip::kRtpArgCount);
    words.resize(voip::kRtpArgCount);
    for (const auto& w : words) {
        if (static_cast<uint32_t>(voip::ParseNumber(w.c_str())) != expected(w)) {
            fuzz_support::Finding("ParseNumber(\"" + w + "\")");
        }
    }
    std::vector<char*> argv;
    std::string prog = "voiprtp";
    argv.push_back(prog.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    voip::RtpArgs a = voip::ParseRtpArgs(argv.data());
    VdxRtpConfig rtp = voip::BuildRtpConfig(a, 0);
    voip::BuildRtcpConfig(rtp, a);
    voip::BuildPayloadConfig(a, 0, 7);
    return 0;
}
