// The authentication-hash service's request parser over any bytes a
// connection may have sent. Properties: a reply is the 64-character hash,
// and the verdict depends only on the bytes up to the first NUL.
#include <cstdint>
#include <string>
#include <string_view>

#include "components/zkcsettings/zkcsettings.hpp"
#include "fuzz_support.hpp"
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

namespace {

std::string hexBytes(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zkcsettings::Settings s;
    s.auth_hash_table = hexBytes("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    s.auth_hash_second_suffix = hexBytes("a1b2c3d4");
    s.auth_hash_first_suffix = hexBytes("e5f607");
    zkcsettings::Install(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const srvauthsocket::Verdict v = srvauthsocket::ParseRequest(received);
    if (v.kind == srvauthsocket::Verdict::Reply && v.reply.size() != 64) {
        fuzz_support::Finding("a reply of " + std::to_string(v.reply.size()) + " characters");
    }
    const size_t nul = received.find('\0');
    if (nul != std::string_view::npos && nul + 1 < received.size()) {
        const srvauthsocket::Verdict head =
            srvauthsocket::ParseRequest(received.substr(0, nul + 1));
        if (head.kind != v.kind || head.reply != v.reply) {
            fuzz_support::Finding("bytes after the NUL changed the verdict");
        }
    }
    return 0;
}
