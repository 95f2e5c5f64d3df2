// Certificate dates judged by the agent's clock.
//
// On the 32-bit targets the distribution's OpenSSL reads "now" with the C
// library's 32-bit time(), which fails from 2038-01-19 03:14:08 UTC on; the
// library then finds every certificate not valid yet. Wherever we verify a
// chain, the library's own date check is therefore turned off
// (X509_V_FLAG_NO_CHECK_TIME) and this package checks notBefore and notAfter
// of every certificate of the chain against the agent's 64-bit wall clock,
// at the same point of the verification as the library would, with the same
// error codes (so the usual texts, "certificate has expired", stay), through
// the same verify callback. No time_t is ever handed to the library: on
// those targets its time_t is 32 bits wide and ours 64.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <optional>

#include "components/zkcclock/zkcclock.hpp"

namespace zkccerttime {

// Seconds since 1970 of a certificate time in one of the two forms the
// library accepts when it checks dates ("YYMMDDHHMMSSZ" as UTCTime,
// "YYYYMMDDHHMMSSZ" as GeneralizedTime); nothing for any other form or an
// impossible date.
std::optional<std::time_t> Seconds(const ASN1_TIME* t);

// Where `cert`'s dates stand at `now`: X509_V_OK from notBefore on and
// before notAfter, else the library's code for the first finding
// (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, or
// X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD / _NOT_AFTER_FIELD when a date
// cannot be read).
int Check(const X509* cert, std::time_t now);

// X509_verify_cert on a context set up by the caller, with the dates checked
// against `clock`'s wall time; the context's verify callback sees the date
// failures as it sees the library's.
int Verify(X509_STORE_CTX* store, const zkcclock::Clock& clock);

// Every chain `ctx` verifies from now on goes through Verify. `clock` must
// outlive `ctx`.
void Use(SSL_CTX* ctx, const zkcclock::Clock& clock = zkcclock::System());

}  // namespace zkccerttime
