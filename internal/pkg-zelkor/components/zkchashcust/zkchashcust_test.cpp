/*
 * Checks both keyed hashes against fixed digests and against each other. The hash objects hold
 * only their input texts; the secrets come from process-wide settings that HashString reads when
 * it is called. The fixture therefore installs known settings before each test and default ones
 * afterwards, and a test that needs other secrets installs a changed copy before hashing. Fixed
 * digests pin the exact byte layout, while the comparisons show which input or secret each half of
 * a result depends on.
 */
#include "components/zkchashcust/zkchashcust.hpp"

#include <gtest/gtest.h>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"

namespace {

// The expected values below were computed independently with Python's
// hashlib (python3 3.11):
//   x = sha256((prefix + login + suffix).encode()).hexdigest()
//   x + md5((x + salt).encode()).hexdigest()
// and, for the service hash, by decoding the hex digits after the first two
// characters pair by pair, mapping each byte through the table keys
// b"0123456789abcdef" in order, then
//   md5(bytes + second_suffix).hexdigest() + md5(first + first_suffix).hexdigest()
class HashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zkcsettings::Settings s;
        s.access_hash_prefix = "pre";
        s.access_hash_suffix = "suf";
        s.access_hash_salt = "salt-for-the-tests-0123456789";
        // Written as hex because the table and the service suffixes are raw bytes, some above
        // 0x7f. The 32 digits give 16 bytes, one substitute for each table key.
        s.auth_hash_table = unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
        s.auth_hash_second_suffix = unhex("a1b2c3d4");
        s.auth_hash_first_suffix = unhex("e5f607");
        zkcsettings::Install(s);
    }
    void TearDown() override { zkcsettings::Install(zkcsettings::Settings{}); }

    // Takes two digits at a time, so "a1" becomes the single byte 161. Expects an even number of
    // digits; std::stoi throws where a pair does not start with a number.
    static std::string unhex(const std::string& h) {
        std::string out;
        for (size_t i = 0; i < h.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return out;
    }
};

// True for an empty string as well, so the callers check the length separately.
bool lowerHex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(HashTest, CredentialHashMatchesIndependentComputation) {
    struct Case {
        std::string login, want;
    } cases[] = {
        {"",
         "a9d89f85b282de8a1b0fdd16f78f380b5e446911698ae91adf60b41981bc14fe"
         "0d246e799eae1086a2e2f93744381ee5"},
        {"A1B2C3D4E5F6",
         "7320ebe1f84ea1fc86dd14c05e6d1242f448a523c5acc542e691489be5c9f569"
         "3686eeba4aaf78186e441658548cf238"},
        {"A1B2C3D4E5F7",
         "42d907116079588588a0bb3866aa22931c87454fb2e8d5a123b89dd191945078"
         "b7ae17f785c70e5a15f7b595817ae507"},
    };
    for (const auto& c : cases) {
        std::string got = zkchashcust::ZelkorHashCustom(c.login).HashString();
        EXPECT_EQ(got, c.want) << "login '" << c.login << "'";
        EXPECT_EQ(got.size(), 96u);
        EXPECT_TRUE(lowerHex(got));
    }
}

// The MD5 half takes the SHA-256 hex as input, not the login itself, so it changes only because
// the first half did.
TEST_F(HashTest, OneChangedLoginCharacterChangesBothHalves) {
    std::string a = zkchashcust::ZelkorHashCustom("A1B2C3D4E5F6").HashString();
    std::string b = zkchashcust::ZelkorHashCustom("A1B2C3D4E5F7").HashString();
    EXPECT_NE(a.substr(0, 64), b.substr(0, 64));
    EXPECT_NE(a.substr(64), b.substr(64));
}

TEST_F(HashTest, CredentialHashUsesTheConfiguredSecrets) {
    std::string before = zkchashcust::ZelkorHashCustom("A1B2C3D4E5F6").HashString();
    // One secret at a time: flipping the lowest bit of its first character alters it, and the same
    // XOR again restores it. This needs non-empty secrets, which SetUp provides.
    for (auto field :
         {&zkcsettings::Settings::access_hash_prefix, &zkcsettings::Settings::access_hash_suffix,
          &zkcsettings::Settings::access_hash_salt}) {
        zkcsettings::Settings s = zkcsettings::Current();
        (s.*field)[0] ^= 1;
        zkcsettings::Install(s);
        EXPECT_NE(zkchashcust::ZelkorHashCustom("A1B2C3D4E5F6").HashString(), before);
        (s.*field)[0] ^= 1;
        // Puts the original secret back before the next field is tried, so that a difference comes
        // from one field alone.
        zkcsettings::Install(s);
    }
    EXPECT_EQ(zkchashcust::ZelkorHashCustom("A1B2C3D4E5F6").HashString(), before);
}

TEST_F(HashTest, ServiceHashMatchesIndependentComputation) {
    using namespace std::string_literals;
    // The s suffix keeps the written NUL in the string. It is then an unpaired last character:
    // "xy\0" has three characters, leaving no full pair after the first two.
    struct Case {
        std::string first, second, want;
    } cases[] = {
        // every byte value that is a table key, and bytes above 0x7f
        {"admin", "xy00112233445566778899aabbccddeeff\0"s,
         "3403113d550069761a8aa7e6225808c0647343e593502c8bed5b3cdb1b842406"},
        // nothing to decode
        {"admin", "xy\0"s, "829f1cd9472086f9d3017b71616e221a647343e593502c8bed5b3cdb1b842406"},
        // bytes equal to the table keys '0', '1', 'a', 'b' are substituted
        {"", "zz30316162ff\0"s, "e85cee6bb3ebe1b881736a9bd4bcf1823ed3c4ebbd3fdfc38d518c7c54031c90"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zkchashcust::AuthProcHashCustom(c.first, c.second).HashString(), c.want)
            << c.first;
    }
}

TEST_F(HashTest, ServiceHashSubstitutesInTableOrderOnPreviousResults) {
    // '0' -> '1' and '1' -> 'A': a byte '0' ends as 'A', as does '1'.
    zkcsettings::Settings s = zkcsettings::Current();
    s.auth_hash_table[0] = '1';
    s.auth_hash_table[1] = 'A';
    zkcsettings::Install(s);
    // The bytes 0x30 0x31 become '1' '1' after the first key and 'A' 'A' after the second.
    // Upper-case 'A' is no key, so later passes leave it. A single lookup per byte would give '1'
    // 'A' and another digest.
    EXPECT_EQ(zkchashcust::AuthProcHashCustom("u", std::string("..3031\0", 7)).HashString(),
              "5a47b48c9d1a5eb602726d3c0e4315c5ff3291d641a625136f9298f4de08b78d");
}

TEST_F(HashTest, ServiceHashDecodingRules) {
    // The added NUL affects how decoding ends: after an even number of digits it is the unpaired
    // last character, but after an odd digit it completes a pair that holds a non-digit. The digit
    // is dropped either way.
    auto h = [](const std::string& second) {
        return zkchashcust::AuthProcHashCustom("login", second + std::string(1, '\0')).HashString();
    };
    const std::string base = h("xy0a1b2c3d");
    struct Case {
        const char* second;
        const char* sameAs;
    } cases[] = {
        {"xy0A1B2C3D", "xy0a1b2c3d"},    // either case
        {"--0a1b2c3d", "xy0a1b2c3d"},    // the two leading characters are skipped
        {"xy0a1b2c3d4", "xy0a1b2c3d"},   // an unpaired last digit is dropped
        {"xy0a1b2c3dz5", "xy0a1b2c3d"},  // decoding stops at the pair holding a non-digit
        {"xy0a1b2c3d5z", "xy0a1b2c3d"}, {"xy0a1b2c3d  ff", "xy0a1b2c3d"},
    };
    for (const auto& c : cases) EXPECT_EQ(h(c.second), h(c.sameAs)) << c.second;
    // One byte more or one less must change the hash; otherwise the equalities above could hold
    // for a hash that ignores these digits.
    EXPECT_NE(h("xy0a1b2c3d4e"), base);
    EXPECT_NE(h("xy0a1b2c"), base);
}

TEST_F(HashTest, ServiceHashHalvesDependOnOnePartEach) {
    using zkchashcust::AuthProcHashCustom;
    std::string a = AuthProcHashCustom("alice", std::string("xy0011\0", 7)).HashString();
    std::string b = AuthProcHashCustom("bob", std::string("xy0011\0", 7)).HashString();
    std::string c = AuthProcHashCustom("alice", std::string("xy0012\0", 7)).HashString();
    // Stops the test here on a wrong length, since substr(32) throws on a shorter string.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_TRUE(lowerHex(a));
    // The first 32 characters come from the second text and the rest from the first, the reverse
    // of the argument order.
    EXPECT_EQ(a.substr(0, 32), b.substr(0, 32));
    EXPECT_NE(a.substr(32), b.substr(32));
    EXPECT_NE(a.substr(0, 32), c.substr(0, 32));
    EXPECT_EQ(a.substr(32), c.substr(32));
}

TEST_F(HashTest, ServiceHashNeedsTheTwoLeadingCharacters) {
    for (const char* second : {"", "x"}) {
        EXPECT_THROW(zkchashcust::AuthProcHashCustom("a", second).HashString(),
                     zkcerror::TextError);
    }
    // Exactly two characters are enough: nothing is decoded, and the first digest covers the
    // suffix alone.
    EXPECT_NO_THROW(zkchashcust::AuthProcHashCustom("a", "xy").HashString());
}

}  // namespace
