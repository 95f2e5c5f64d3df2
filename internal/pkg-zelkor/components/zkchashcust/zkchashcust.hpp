// The two keyed hashes of the agent. Their secrets are settings shared with
// the parties that check the hashes; they are never printed.
#pragma once

#include <string>

namespace zkchashcust {

// The credential hash of a device login, carried in access requests:
// hex(SHA-256(prefix | login | suffix)) followed by hex(MD5(that hex | salt)),
// 96 lower-case hexadecimal characters.
class ZelkorHashCustom {
  public:
    explicit ZelkorHashCustom(std::string text) : text_(std::move(text)) {}
    std::string HashString() const;

  private:
    std::string text_;
};

// The hash of the local authentication-hash service over the two texts of a
// request. The second text's first two characters are skipped; the rest is
// read as hexadecimal digits up to the first pair that is not one, the bytes
// go through the substitution table and MD5 with the second suffix; the
// first text gets MD5 with the first suffix. Result: 64 lower-case hex
// characters, second digest first.
class AuthProcHashCustom {
  public:
    AuthProcHashCustom(std::string first, std::string second)
        : first_(std::move(first)), second_(std::move(second)) {}
    // Throws zkcerror::TextError when the second text is shorter than the
    // two skipped characters.
    std::string HashString() const;

  private:
    std::string first_;
    std::string second_;
};

// Lower-case hexadecimal text of bytes, high nibble first.
std::string HexLower(const std::string& bytes);

}  // namespace zkchashcust
