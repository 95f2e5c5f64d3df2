#include "components/zkccerttime/zkccerttime.hpp"

#include <openssl/asn1.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>

namespace zkccerttime {
namespace {

// Days from 1970-01-01 to a Gregorian date (years from 1 on). The year is
// counted from March, so that a leap day is the last day of its year.
std::int64_t daysSince1970(std::int64_t year, int month, int day) {
    if (month <= 2) --year;
    const std::int64_t era = year / 400;
    const std::int64_t yearOfEra = year - era * 400;       // 0..399
    const std::int64_t monthFromMarch = (month + 9) % 12;  // March is 0
    const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;  // 719468: 0000-03-01 to 1970-01-01
}

// The findings on one certificate, in the library's order: its start, then
// its end. X509_V_OK where a date is fine.
std::array<int, 2> findings(const X509* cert, std::time_t now) {
    std::array<int, 2> out{X509_V_OK, X509_V_OK};
    const auto from = Seconds(X509_get0_notBefore(cert));
    if (!from) {
        out[0] = X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    } else if (now < *from) {
        out[0] = X509_V_ERR_CERT_NOT_YET_VALID;
    }
    const auto to = Seconds(X509_get0_notAfter(cert));
    if (!to) {
        out[1] = X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    } else if (now >= *to) {
        out[1] = X509_V_ERR_CERT_HAS_EXPIRED;
    }
    return out;
}

// What one verification needs in its callback.
struct Pass {
    X509_STORE_CTX_verify_cb next;
    std::time_t now;
};

int passIndex() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The library calls the verify callback with ok = 1 once per certificate of
// the chain, from the root down, after its own checks of that certificate
// (its own date check among them, when on) passed or were let through: the
// place of the date check. A finding goes to the caller's callback as the
// library's own would, which may still let it through.
int onCertificate(int ok, X509_STORE_CTX* store) {
    const auto* pass = static_cast<const Pass*>(X509_STORE_CTX_get_ex_data(store, passIndex()));
    if (!pass) return ok;
    if (ok == 1) {
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (cert) {
            for (const int error : findings(cert, pass->now)) {
                if (error == X509_V_OK) continue;
                X509_STORE_CTX_set_error(store, error);
                if (!pass->next(0, store)) return 0;
            }
        }
    }
    return pass->next(ok, store);
}

int letThrough(int ok, X509_STORE_CTX*) {
    return ok;
}

int verifyWithClock(X509_STORE_CTX* store, void* clock) {
    return Verify(store, *static_cast<const zkcclock::Clock*>(clock));
}

}  // namespace

std::optional<std::time_t> Seconds(const ASN1_TIME* t) {
    if (t == nullptr) return std::nullopt;
    // The same strictness as the library's comparison: Zulu time to the
    // second, digits only.
    const int type = ASN1_STRING_type(t);
    const int length = ASN1_STRING_length(t);
    const int expected = type == V_ASN1_UTCTIME ? 13 : type == V_ASN1_GENERALIZEDTIME ? 15 : -1;
    if (length != expected) return std::nullopt;
    const unsigned char* text = ASN1_STRING_get0_data(t);
    for (int i = 0; i < length - 1; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    if (text[length - 1] != 'Z') return std::nullopt;
    // Given a time, the library converts it without asking for "now".
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    const std::int64_t days = daysSince1970(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return static_cast<std::time_t>(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

int Check(const X509* cert, std::time_t now) {
    for (const int error : findings(cert, now)) {
        if (error != X509_V_OK) return error;
    }
    return X509_V_OK;
}

int Verify(X509_STORE_CTX* store, const zkcclock::Clock& clock) {
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(store), X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_CTX_verify_cb next = X509_STORE_CTX_get_verify_cb(store);
    Pass pass{next ? next : letThrough, clock.WallTime()};
    X509_STORE_CTX_set_ex_data(store, passIndex(), &pass);
    X509_STORE_CTX_set_verify_cb(store, onCertificate);
    const int verified = X509_verify_cert(store);
    X509_STORE_CTX_set_verify_cb(store, next);
    X509_STORE_CTX_set_ex_data(store, passIndex(), nullptr);
    return verified;
}

void Use(SSL_CTX* ctx, const zkcclock::Clock& clock) {
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithClock, const_cast<zkcclock::Clock*>(&clock));
}

}  // namespace zkccerttime
