/*
 * Tests the cipher through its public methods: round trips, block sizes, fixed vectors, damaged or
 * cut blocks, and keys that are different or of the wrong size. The key reaches the cipher only
 * through the installed settings, so the fixture installs one before each test and restores
 * default settings afterwards, and some tests swap it midway with useKey.
 */
#include "components/zkccrypto/zkccrypto.hpp"

#include <gtest/gtest.h>

#include "components/zkcsettings/zkcsettings.hpp"

namespace {

std::string unhex(const std::string& h) {
    std::string out;
    // Reads two digits per byte, so "1f" becomes 31; the text needs an even number of digits.
    for (size_t i = 0; i < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Replaces the settings as a whole: everything but the key goes back to its default.
void useKey(const std::string& key) {
    zkcsettings::Settings s;
    s.storage_key = key;
    zkcsettings::Install(s);
}

class AESCryptoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        useKey(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    }
    void TearDown() override { zkcsettings::Install(zkcsettings::Settings{}); }
    zkccrypto::AESCrypto crypto;
};

TEST_F(AESCryptoTest, RoundTripsAnyTextWithTheDocumentedLayoutSize) {
    // The last text holds a zero byte, so its length is given explicitly; it would expose any
    // handling that stops at a terminator.
    const std::string texts[] = {"", "a", R"({"MqttUri":"ssl://b:8883"})", std::string(5000, 'x'),
                                 std::string("\0\xff\x01", 3)};
    for (const auto& t : texts) {
        std::string sealed = crypto.Encrypt(t);
        EXPECT_EQ(sealed.size(), 12 + t.size() + 16);
        EXPECT_EQ(crypto.Decrypt(sealed), t);
    }
}

TEST_F(AESCryptoTest, EachEncryptionDrawsAFreshNonce) {
    std::string a = crypto.Encrypt("same text"), b = crypto.Encrypt("same text");
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
    EXPECT_NE(a, b);
    EXPECT_EQ(crypto.Decrypt(a), "same text");
    EXPECT_EQ(crypto.Decrypt(b), "same text");
}

// Published AES-256-GCM vectors (all-zero key and nonce) laid out as
// nonce || ciphertext || tag.
TEST_F(AESCryptoTest, OpensKnownVectors) {
    useKey(std::string(32, '\0'));
    const std::string nonce(12, '\0');
    // Only Decrypt can be held against fixed vectors, because Encrypt draws its own nonce.
    EXPECT_EQ(crypto.Decrypt(nonce + unhex("530f8afbc74536b9a963b4f1c4cb738b")), "");
    EXPECT_EQ(crypto.Decrypt(nonce + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                             unhex("d0d1c8a799996bf0265b98b5d48ab919")),
              std::string(16, '\0'));
}

TEST_F(AESCryptoTest, AnyChangedByteFailsAuthentication) {
    const std::string sealed = crypto.Encrypt("broker secret");
    // The block has 12 + 13 + 16 = 41 bytes, so the loop reaches nonce, ciphertext and tag alike.
    for (size_t i = 0; i < sealed.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and all eight.
        for (unsigned char mask : {0x01, 0x80, 0xff}) {
            std::string bad = sealed;
            bad[i] = static_cast<char>(bad[i] ^ mask);
            EXPECT_THROW(crypto.Decrypt(bad), zkccrypto::CipherError) << "byte " << i;
        }
    }
}

TEST_F(AESCryptoTest, ShortOrCutInputFails) {
    const std::string sealed = crypto.Encrypt("");
    ASSERT_EQ(sealed.size(), 28u);
    struct Case {
        std::string input;
        const char* text;
    };
    // The cuts lie around both size limits: 27 bytes lack one byte of the tag, 12 hold just the
    // nonce, 11 not even that. The last case passes the size checks with 30 of 31 bytes and fails
    // on the tag itself.
    const Case cases[] = {
        {sealed.substr(0, 27), "cipher: message authentication failed"},
        {sealed.substr(0, 12), "cipher: message authentication failed"},
        {sealed.substr(0, 11), "cipher: ciphertext too short"},
        {"", "cipher: ciphertext too short"},
        {sealed + "x", "cipher: message authentication failed"},
        {crypto.Encrypt("abc").substr(0, 30), "cipher: message authentication failed"},
    };
    for (const auto& c : cases) {
        try {
            crypto.Decrypt(c.input);
            ADD_FAILURE() << c.input.size() << " bytes opened";
        } catch (const zkccrypto::CipherError& e) {
            EXPECT_STREQ(e.what(), c.text) << c.input.size();
        }
    }
}

TEST_F(AESCryptoTest, AnotherKeyCannotOpenAndABadKeyCannotSetUp) {
    const std::string sealed = crypto.Encrypt("text");
    useKey(std::string(32, 'k'));
    EXPECT_THROW(crypto.Decrypt(sealed), zkccrypto::CipherError);
    // 16 bytes would suit AES-128 but are refused as well; 31 and 33 lie on either side of the
    // required size.
    for (size_t size : {0u, 16u, 31u, 33u}) {
        useKey(std::string(size, 'k'));
        EXPECT_THROW(crypto.Encrypt("text"), zkccrypto::CipherError) << size;
        EXPECT_THROW(crypto.Decrypt(sealed), zkccrypto::CipherError) << size;
    }
}

}  // namespace
