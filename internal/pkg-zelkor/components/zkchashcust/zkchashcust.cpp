#include "components/zkchashcust/zkchashcust.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"

namespace zkchashcust {
namespace {

std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pair by pair from the start; stops before the first pair holding a
// non-digit and drops an unpaired last character, without complaint.
std::string decodeHexPrefix(const std::string& text, size_t from) {
    std::string out;
    for (size_t i = from; i + 1 < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

constexpr char kTableKeys[] = "0123456789abcdef";

}  // namespace

std::string HexLower(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string ZelkorHashCustom::HashString() const {
    const auto& s = zkcsettings::Current();
    const std::string x =
        HexLower(digest(EVP_sha256(), s.access_hash_prefix + text_ + s.access_hash_suffix));
    return x + HexLower(digest(EVP_md5(), x + s.access_hash_salt));
}

std::string AuthProcHashCustom::HashString() const {
    const auto& s = zkcsettings::Current();
    if (second_.size() < 2) {
        throw zkcerror::TextError("the second text lacks the two leading characters");
    }
    std::string bytes = decodeHexPrefix(second_, 2);
    // Each key in table order works on the result of the previous one, so a
    // substitute equal to a later key would be replaced again.
    const std::string& table = s.auth_hash_table;
    for (size_t k = 0; k < 16 && k < table.size(); ++k) {
        for (char& b : bytes) {
            if (b == kTableKeys[k]) b = table[k];
        }
    }
    const std::string m2 = digest(EVP_md5(), bytes + s.auth_hash_second_suffix);
    const std::string m1 = digest(EVP_md5(), first_ + s.auth_hash_first_suffix);
    return HexLower(m2) + HexLower(m1);
}

}  // namespace zkchashcust
