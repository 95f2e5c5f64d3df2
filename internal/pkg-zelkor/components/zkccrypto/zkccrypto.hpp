// Authenticated encryption of texts under the agent's storage key.
//
// Layout of every enciphered block: nonce (12 bytes, fresh from the system's
// random source for each encryption) || AES-256-GCM ciphertext (as long as the
// text) || tag (16 bytes). No additional authenticated data. An empty text
// gives 28 bytes.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zkccrypto {

// A failure of the cipher: set-up, random source, or a block that does not
// authenticate (wrong key, changed or missing bytes). Never carries key material.
class CipherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Crypto {
  public:
    virtual ~Crypto() = default;
    virtual std::string Decrypt(std::string_view bytes) const = 0;
    virtual std::string Encrypt(std::string_view text) const = 0;
};

// Reads the key from zkcsettings::Current().storage_key (32 raw bytes) on
// every call; holds nothing itself.
class AESCrypto : public Crypto {
  public:
    std::string Decrypt(std::string_view bytes) const override;
    std::string Encrypt(std::string_view text) const override;
};

}  // namespace zkccrypto
