/*
 * Seals and opens texts with AES-256-GCM through OpenSSL's EVP interface. Encrypt and Decrypt both
 * take the key from storageKey, bound the length with lengthOf and get a keyed context from
 * newContext; Encrypt then fetches the tag after the last step, while Decrypt has to supply it
 * before. A failing OpenSSL call ends in a CipherError.
 */
#include "components/zkccrypto/zkccrypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "components/zkcsettings/zkcsettings.hpp"

namespace zkccrypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const std::string& storageKey() {
    const std::string& key = zkcsettings::Current().storage_key;
    // OpenSSL gets the key as a bare pointer and would read 32 bytes whatever the string's size.
    if (key.size() != kKeySize) {
        throw CipherError("crypto/aes: invalid key size " + std::to_string(key.size()));
    }
    return key;
}

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL takes lengths as int; texts beyond that are refused rather than cut.
int lengthOf(std::string_view s) {
    // The limit is 2147483647 - 12 - 16 = 2147483619, so the whole block still fits an int.
    if (s.size() > static_cast<size_t>(INT32_MAX) - kNonceSize - kTagSize) {
        throw CipherError("cipher: message too large");
    }
    return static_cast<int>(s.size());
}

Ctx newContext(const std::string& key, const unsigned char* nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw CipherError("cipher: cannot allocate a context");
    // Initialisation takes two calls: the nonce length can be set only once the cipher is chosen,
    // and key and nonce follow after that.
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The default GCM nonce length of OpenSSL is the standard 12 bytes.
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, bytesOf(key), nonce) != 1) {
        throw CipherError("cipher: set-up failed");
    }
    return ctx;
}

}  // namespace

std::string AESCrypto::Encrypt(std::string_view text) const {
    const std::string& key = storageKey();
    int len = lengthOf(text);
    // Sized for the whole block so that each part is written in place: a text of 3 bytes gives 12
    // + 3 + 16 = 31.
    std::string out(kNonceSize + text.size() + kTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The nonce must be new each time, as GCM loses its protection when one repeats under the same
    // key.
    if (RAND_bytes(o, static_cast<int>(kNonceSize)) != 1) {
        throw CipherError("crypto/rand: random source failed");
    }
    Ctx ctx = newContext(key, o, true);
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &n, bytesOf(text), len) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + n, &tail) != 1 ||
        static_cast<size_t>(n + tail) != text.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            o + kNonceSize + text.size()) != 1) {
        throw CipherError("cipher: encryption failed");
    }
    return out;
}

std::string AESCrypto::Decrypt(std::string_view bytes) const {
    const std::string& key = storageKey();
    if (bytes.size() < kNonceSize) throw CipherError("cipher: ciphertext too short");
    // From 12 to 27 bytes there is a nonce but no room for a full tag.
    if (bytes.size() < kNonceSize + kTagSize) {
        throw CipherError("cipher: message authentication failed");
    }
    // Called only for its check, which keeps the cast to int below in range.
    lengthOf(bytes);
    std::string_view sealed = bytes.substr(kNonceSize, bytes.size() - kNonceSize - kTagSize);
    // A copy, because the control call takes a pointer to non-const data.
    std::string tag(bytes.substr(bytes.size() - kTagSize));
    Ctx ctx = newContext(key, bytesOf(bytes), false);
    std::string out(sealed.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, tail = 0;
    // The text is written to out before the tag is checked; only EVP_DecryptFinal_ex decides, so
    // out must not be returned earlier.
    if (EVP_DecryptUpdate(ctx.get(), o, &n, bytesOf(sealed), static_cast<int>(sealed.size())) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
        throw CipherError("cipher: message authentication failed");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace zkccrypto
