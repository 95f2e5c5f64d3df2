/*
 * Tests how zkccerttime judges certificate dates, in three ways: chain checks held against a table
 * and OpenSSL's own verdict, TLS handshakes in memory, and the conversion of single ASN.1 times to
 * seconds. makeChain builds a CA and a leaf with chosen validity texts; verify runs one check on
 * such a pair and returns an Outcome, while handshake sends the same pair through two connected
 * SSL objects. verify hands its settings to the OpenSSL callback through the thread-local
 * variables told and letThrough, so both have to be set before the check starts.
 */
#include "components/zkccerttime/zkccerttime.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakeclock.hpp"

namespace {

// The free function is a template argument, so the deleter carries no state and each alias below
// is tied to the one OpenSSL routine that fits its type.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

constexpr std::time_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC
// Beyond 2147483647, the largest signed 32-bit count, so cases judged at this instant need a
// 64-bit time.
constexpr std::time_t k2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
constexpr std::time_t kDay = 86400;

// A certificate time in the form its text has: 13 characters make a
// UTCTime, 15 a GeneralizedTime. A text the library refuses to set is
// stored as given, for the unreadable cases.
void setTime(ASN1_TIME* t, const char* text) {
    // For example, 20401301000000Z names a 13th month and is refused here; having 15 characters,
    // it is then stored as a GeneralizedTime.
    if (ASN1_TIME_set_string(t, text) == 1) return;
    ASSERT_EQ(ASN1_STRING_set(t, text, -1), 1);
    // ASN1_STRING_set replaces only the content. The type has to be set by hand, since it tells a
    // reader whether the year has two digits or four.
    t->type = std::strlen(text) == 15 ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // A failed ASSERT leaves only this helper, so makeCert goes on and the test is still marked as
    // failed.
    ASSERT_NE(ext, nullptr);
    // X509_add_ext stores a copy at the end of the list (-1), so the extension made above still
    // has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuerKey` (itself when
// null), valid from `from` to `to`.
CertPtr makeCert(const char* cn, EVP_PKEY* key, const char* from, const char* to, X509* issuer,
                 EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    X509* x = cert.get();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The getm accessors return the certificate's own time fields, so setTime edits them in place
    // and nothing has to be freed.
    setTime(X509_getm_notBefore(x), from);
    setTime(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Verification finds the CA by matching this name with the CA's subject. A self-signed
    // certificate copies its own subject, so the subject entry must be added first.
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    if (!issuer) {
        addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuer, NID_basic_constraints, "CA:FALSE");
    }
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it. X509_sign returns the signature's size, and 0 on failure.
    EXPECT_GT(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return cert;
}

struct Keys {
    KeyPtr ca{EVP_EC_gen("P-256")};
    KeyPtr leaf{EVP_EC_gen("P-256")};
};

// Generated at the first call and kept for the whole run, so all chains share two key pairs
// instead of paying for new ones in each table row.
const Keys& keys() {
    static const Keys* k = new Keys;
    return *k;
}

struct Chain {
    CertPtr ca, leaf;
};

// The CA has to exist before the leaf, which takes its issuer name from it and is signed with its
// key. The two null arguments make the CA self-signed.
Chain makeChain(const char* caFrom, const char* caTo, const char* leafFrom, const char* leafTo) {
    Chain c;
    c.ca = makeCert("test CA", keys().ca.get(), caFrom, caTo, nullptr, nullptr);
    c.leaf =
        makeCert("localhost", keys().leaf.get(), leafFrom, leafTo, c.ca.get(), keys().ca.get());
    return c;
}

// What a verification showed: its result, the final error and depth, and
// every failure the callback was told of.
struct Outcome {
    int verified = -1;
    int error = -1;
    int depth = -1;
    std::vector<std::pair<int, int>> told;  // (depth, error)
    // Compares the told list as well, so two outcomes are equal only if the callback heard the
    // same failures in the same order.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest prints an Outcome with this when a comparison fails. The pairs hold the depth first
// but are shown the other way round: (1, 10) appears as "10@1".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "verified " << o.verified << ", error " << o.error << " at depth " << o.depth << ", told";
    for (const auto& [d, e] : o.told) os << " " << e << "@" << d;
    return os;
}

thread_local std::vector<std::pair<int, int>>* told = nullptr;
thread_local bool letThrough = false;

// OpenSSL also calls this for certificates that pass, with ok set to 1; only failures are
// recorded. Returning nonzero for a failure makes the verification carry on, which is how a
// permissive run gets to see later findings.
int recordingCallback(int ok, X509_STORE_CTX* store) {
    if (!ok && told)
        told->emplace_back(X509_STORE_CTX_get_error_depth(store), X509_STORE_CTX_get_error(store));
    return ok || letThrough;
}

// Verifies the leaf against the CA: by the agent's check at `now` through
// `clock`, or (clock null) by the library's own check with `now` set as its
// time. `permissive`: the callback lets every failure through, so each
// finding is seen.
Outcome verify(const Chain& c, std::time_t now, quorvan_testing::FakeClock* clock,
               bool permissive) {
    StorePtr store(X509_STORE_new());
    // The store takes its own reference to the CA, so the chain keeps ownership of its
    // certificate.
    X509_STORE_add_cert(store.get(), c.ca.get());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), c.leaf.get(), nullptr);
    // Must follow X509_STORE_CTX_init, which sets the context's callback itself and would discard
    // one set earlier.
    X509_STORE_CTX_set_verify_cb(ctx.get(), recordingCallback);
    Outcome o;
    told = &o.told;
    letThrough = permissive;
    if (clock) {
        clock->SetWallTime(now);
        o.verified = zkccerttime::Verify(ctx.get(), *clock);
    } else {
        // Setting a time also switches the library from the system's clock to this value.
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), now);
        o.verified = X509_verify_cert(ctx.get());
    }
    // told points into the local outcome, so it must not outlive this call.
    told = nullptr;
    o.error = X509_STORE_CTX_get_error(ctx.get());
    o.depth = X509_STORE_CTX_get_error_depth(ctx.get());
    return o;
}

// The library's own check is the reference, where its time_t can hold the
// instant: on the 64-bit targets. On the 32-bit ones the expected verdicts
// of the table hold alone.
constexpr bool kLibraryTimeIs64Bit = sizeof(long) == 8;

// Builds one chain per row and verifies it strictly, where the first failure ends the check, and
// permissively, where the callback accepts it. Where the library's time is wide enough, both
// outcomes must also equal the library's own.
TEST(CertificateTime, ChainVerdictsMatchTheLibrarysBeforeAndAfter2038) {
    const struct {
        const char* what;
        const char *caFrom, *caTo, *leafFrom, *leafTo;
        // In the last two rows, k2040 + 59 * kDay is 2040-02-29, 31 days of January and 28 of
        // February after New Year. One day more is 2040-03-01 00:00:00, the very second that leaf
        // ends, and the end itself already counts as expired.
        std::time_t now;
        int error;  // X509_V_OK, or the first failure's code ...
        // Depth 0 is the leaf and 1 the CA. The CA is judged before the leaf, and a certificate's
        // start before its end: a leaf running from 2045 to 2035 is reported in 2040 as not yet
        // valid, although its end has passed too.
        int depth;  // ... and depth
    } cases[] = {
        {"all valid, 2030", "20260101000000Z", "20460101000000Z", "260101000000Z",
         "20460101000000Z", k2030, X509_V_OK, 0},
        {"all valid, 2040", "20260101000000Z", "20460101000000Z", "260101000000Z",
         "20460101000000Z", k2040, X509_V_OK, 0},
        {"leaf expired in 2039", "20260101000000Z", "20460101000000Z", "20260101000000Z",
         "390601000000Z", k2040, X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"leaf from 2041", "20260101000000Z", "20460101000000Z", "20410101000000Z",
         "20460101000000Z", k2040, X509_V_ERR_CERT_NOT_YET_VALID, 0},
        {"CA expired in 2039", "20260101000000Z", "20390601000000Z", "20260101000000Z",
         "20460101000000Z", k2040, X509_V_ERR_CERT_HAS_EXPIRED, 1},
        {"CA from 2041", "20410101000000Z", "20460101000000Z", "20260101000000Z", "20460101000000Z",
         k2040, X509_V_ERR_CERT_NOT_YET_VALID, 1},
        {"leaf expired, 2030", "20260101000000Z", "20460101000000Z", "260101000000Z",
         "270101000000Z", k2030, X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"CA from 2031, 2030", "310101000000Z", "20460101000000Z", "260101000000Z",
         "20460101000000Z", k2030, X509_V_ERR_CERT_NOT_YET_VALID, 1},
        {"both expired: the CA first", "20260101000000Z", "20390101000000Z", "20260101000000Z",
         "20390101000000Z", k2040, X509_V_ERR_CERT_HAS_EXPIRED, 1},
        {"leaf from its first second", "20260101000000Z", "20460101000000Z", "20400101000000Z",
         "20460101000000Z", k2040, X509_V_OK, 0},
        {"leaf ends at that second", "20260101000000Z", "20460101000000Z", "20260101000000Z",
         "20400101000000Z", k2040, X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"leaf ends a second later", "20260101000000Z", "20460101000000Z", "20260101000000Z",
         "20400101000001Z", k2040, X509_V_OK, 0},
        {"leaf ends before it starts", "20260101000000Z", "20460101000000Z", "20450101000000Z",
         "20350101000000Z", k2040, X509_V_ERR_CERT_NOT_YET_VALID, 0},
        {"leaf ends in a 13th month", "20260101000000Z", "20460101000000Z", "20260101000000Z",
         "20401301000000Z", k2040, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 0},
        {"leaf starts without seconds", "20260101000000Z", "20460101000000Z", "2601010000Z",
         "20460101000000Z", k2040, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 0},
        {"leaf on 2040-02-29", "20260101000000Z", "20460101000000Z", "20400229000000Z",
         "20400301000000Z", k2040 + 59 * kDay, X509_V_OK, 0},
        {"leaf past 2040-02-29", "20260101000000Z", "20460101000000Z", "20400229000000Z",
         "20400301000000Z", k2040 + 60 * kDay, X509_V_ERR_CERT_HAS_EXPIRED, 0},
    };
    quorvan_testing::FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Chain chain = makeChain(c.caFrom, c.caTo, c.leafFrom, c.leafTo);
        const Outcome strict = verify(chain, c.now, &clock, false);
        EXPECT_EQ(strict.verified, c.error == X509_V_OK ? 1 : 0);
        EXPECT_EQ(strict.error, c.error);
        // For a valid chain the depth in the table is only a filler and is not compared.
        if (c.error != X509_V_OK) {
            EXPECT_EQ(strict.depth, c.depth);
        }
        const Outcome permissive = verify(chain, c.now, &clock, true);
        // The result is 1 even for a bad chain, because the callback overruled each failure; the
        // findings are in told.
        EXPECT_EQ(permissive.verified, 1);
        if (c.error != X509_V_OK) {
            ASSERT_FALSE(permissive.told.empty());
            // Only the first finding is fixed by the table, since others may follow it: with both
            // certificates expired, the CA's failure leads and the leaf's comes after.
            EXPECT_EQ(permissive.told.front(), std::make_pair(c.depth, c.error));
        } else {
            EXPECT_TRUE(permissive.told.empty());
        }
        if (kLibraryTimeIs64Bit) {
            EXPECT_EQ(strict, verify(chain, c.now, nullptr, false));
            EXPECT_EQ(permissive, verify(chain, c.now, nullptr, true));
        }
    }
}

// Runs a handshake in memory: the server shows `chain`'s leaf, the client
// trusts its CA and judges the dates by `clock`. The client's verify result,
// or -1 when the handshake ended otherwise.
long handshake(const Chain& chain, const zkcclock::Clock& clock, std::string* failure) {
    CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), chain.leaf.get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), keys().leaf.get());
    CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), chain.ca.get());
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
    // The client context is configured in full before SSL_new, because an SSL object takes over
    // settings from its context when it is created.
    zkccerttime::Use(clientCtx.get(), clock);

    SslPtr server(SSL_new(serverCtx.get()));
    SslPtr client(SSL_new(clientCtx.get()));
    BIO *a = nullptr, *b = nullptr;
    // What is written to one half can be read from the other; a size of 0 selects the default
    // buffer.
    BIO_new_bio_pair(&a, 0, &b, 0);
    // Each SSL object takes ownership of its half, which serves for both reading and writing, so a
    // and b are not freed here.
    SSL_set_bio(client.get(), a, a);
    SSL_set_bio(server.get(), b, b);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    // SSL_get_error looks at the thread's error queue, and an entry left from earlier work would
    // distort its answer and the text reported below.
    ERR_clear_error();
    // The client moves first because it opens the handshake. The limit turns a handshake that
    // makes no progress into -1 instead of an endless loop.
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.get());
        if (c == 1) return SSL_get_verify_result(client.get());
        const int e = SSL_get_error(client.get(), c);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            char text[256] = "";
            // Peeking takes the oldest queued error, the first one raised in this handshake, and
            // leaves it in the queue.
            ERR_error_string_n(ERR_peek_error(), text, sizeof text);
            *failure = text;
            return SSL_get_verify_result(client.get());
        }
        // The result is not needed: whatever the server sent is picked up by the client in the
        // next round.
        SSL_do_handshake(server.get());
    }
    return -1;
}

TEST(CertificateTime, HandshakesJudgeDatesByTheGivenClock) {
    // The machine's own clock reads 2026: had the library judged the dates,
    // the first two would fail and the third pass.
    const Chain from2041 =
        makeChain("20260101000000Z", "20460101000000Z", "20410101000000Z", "20460101000000Z");
    const Chain until2039 =
        makeChain("20260101000000Z", "20460101000000Z", "20260101000000Z", "20390601000000Z");
    quorvan_testing::FakeClock clock;
    std::string failure;

    // 2040 has 366 days, so 400 days after its start is 2041-02-04, inside the first leaf's
    // validity and past the end of the second's.
    clock.SetWallTime(k2040 + 400 * kDay);
    EXPECT_EQ(handshake(from2041, clock, &failure), X509_V_OK) << failure;
    EXPECT_EQ(handshake(until2039, clock, &failure), X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
    EXPECT_STREQ(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED),
                 "certificate has expired");

    clock.SetWallTime(k2030);
    // handshake writes the text only on failure, so the earlier message would otherwise still be
    // there.
    failure.clear();
    EXPECT_EQ(handshake(from2041, clock, &failure), X509_V_ERR_CERT_NOT_YET_VALID);
    EXPECT_EQ(handshake(until2039, clock, &failure), X509_V_OK) << failure;
}

TEST(CertificateTime, SecondsOfBothForms) {
    const struct {
        const char* text;
        // Empty where the text gives no usable time: a 30th of February, an offset in place of Z,
        // or missing seconds. The value 2147483648 is 2^31, the first second a signed 32-bit count
        // cannot hold.
        std::optional<std::time_t> seconds;
    } cases[] = {
        {"700101000000Z", 0},
        {"491231235959Z", 2524607999},  // UTCTime's last year is 2049
        {"500101000000Z", -631152000},  // and its first 1950
        {"20380119031408Z", 2147483648},
        {"20400101000000Z", k2040},
        {"99991231235959Z", 253402300799},
        {"20400230000000Z", std::nullopt},
        {"20400101000000+0100", std::nullopt},
        {"204001010000Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>> t(ASN1_TIME_new());
        setTime(t.get(), c.text);
        // Comparing optionals keeps an unreadable time apart from 0, which is the valid answer for
        // the first row.
        EXPECT_EQ(zkccerttime::Seconds(t.get()), c.seconds);
    }
}

}  // namespace
