// The broker-access client's calls: gRPC over the HTTP library's HTTP/2 (see
// zkchttpboa_module.hpp). One call is one POST on a connection of its own:
// the request as one length-prefixed message, the status in the trailers
// (or, for a trailers-only answer, in the headers). Reading stops at the
// first reply message, which ends the stream.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "components/zkccerttime/zkccerttime.hpp"
#include "components/zkchttpboa/module/curl_shared.hpp"
#include "components/zkchttpboa/zkchttpboa_module.hpp"

namespace {

using zkchttpboa::module::GrpcCall;
using zkchttpboa::module::GrpcResult;

// The calls hand the HTTP library's TLS objects to OpenSSL 3 (ALPN, the
// protocol chosen) and need its HTTP/2. A library built on another TLS
// library, or on another OpenSSL, would have its own objects taken for
// OpenSSL's, so it is refused before any handle is made. Empty when the
// library will do, else why not.
std::string unsuitableLibrary() {
    // Where the library carries several TLS backends, OpenSSL is chosen
    // before its first use; afterwards this only confirms the choice.
    const bool openssl =
        curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr) == CURLSSLSET_OK;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string tls = info && info->ssl_version ? info->ssl_version : "";
    const bool http2 = info && (info->features & CURL_VERSION_HTTP2) != 0;
    if (openssl && tls.rfind("OpenSSL/3.", 0) == 0 && http2) return "";
    std::string found = "libcurl " + std::string(info && info->version ? info->version : "?") +
                        " on " + (tls.empty() ? std::string("no TLS library") : tls) +
                        (http2 ? ", with HTTP/2" : ", without HTTP/2");
    for (char& c : found) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return "the broker-access calls need libcurl on OpenSSL 3 with HTTP/2, not " + found;
}

// Status codes, as gRPC numbers them.
enum Code {
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kUnauthenticated = 16,
};

// A status the client decided itself, ending the call.
struct Failed {
    int code;
    std::string text;
};

struct Exchange {
    Exchange(const GrpcCall& c, CURL* handle) : call(c), curl(handle) {}
    const GrpcCall& call;
    CURL* curl;
    long httpStatus = 0;
    std::string contentType;
    bool hasStatus = false;  // a grpc-status header or trailer was seen
    int status = 0;
    std::string message;  // grpc-message, decoded
    std::string frames;   // reply bytes not yet taken
    bool replied = false;
    std::string reply;
    bool failed = false;
    Failed failure;

    void fail(int code, std::string text) {
        if (failed) return;
        failed = true;
        failure = {code, std::move(text)};
    }
    bool grpcBody() const {
        return httpStatus == 200 && contentType.rfind("application/grpc", 0) == 0 &&
               (contentType.size() == 16 || contentType[16] == '+' || contentType[16] == ';');
    }
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// grpc-message is percent-encoded.
std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The server's own texts (grpc-message, a content type) end up in failure
// texts, the error log and the status channel: control bytes (C0 and DEL)
// become "?", so that no server can start a line or steer a terminal there,
// and the text is cut at kTextLimit bytes, on a character boundary.
constexpr size_t kTextLimit = 512;
std::string printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < kTextLimit; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    if (s.size() > kTextLimit) {
        // A character cut in two goes whole: back to its first byte, and
        // drop it when its sequence runs past the cut.
        size_t lead = out.size();
        while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            const auto b = static_cast<unsigned char>(out[lead - 1]);
            const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (lead - 1 + len > out.size()) out.resize(lead - 1);
        }
        out += "...";
    }
    return out;
}

// Status lines, headers and, after the body, the trailers all come here.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        const size_t sp = line.find(' ');
        ex.httpStatus = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    const std::string name = lower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-type") {
        ex.contentType = lower(printable(value));
    } else if (name == "grpc-status") {
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        ex.hasStatus = true;
        // A status that is no number is the server's fault.
        ex.status =
            (!value.empty() && *end == '\0' && v >= 0 && v <= 16) ? static_cast<int>(v) : kUnknown;
    } else if (name == "grpc-message") {
        ex.message = printable(percentDecoded(value));
    }
    return size * count;
}

uint32_t bigEndian32(const std::string& s, size_t at) {
    return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
           (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
           uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// The body: length-prefixed messages. Returning less than was given ends the
// transfer, which is how reading stops at the first reply.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Not a gRPC answer: its status code says what happened.
    if (!ex.grpcBody()) return 0;
    ex.frames.append(data, n);
    if (ex.frames.size() < 5) return n;
    const auto flag = static_cast<unsigned char>(ex.frames[0]);
    const uint32_t length = bigEndian32(ex.frames, 1);
    if (flag == 1) {
        ex.fail(kInternal, "a compressed reply, though the client offered no compression");
        return 0;
    }
    if (flag != 0) {
        ex.fail(kInternal, "a reply frame with an unknown flag " + std::to_string(flag));
        return 0;
    }
    if (length > ex.call.ReceiveLimit) {
        ex.fail(kResourceExhausted, "received message larger than max (" + std::to_string(length) +
                                        " vs. " + std::to_string(ex.call.ReceiveLimit) + ")");
        return 0;
    }
    if (ex.frames.size() - 5 < length) return n;
    ex.reply = ex.frames.substr(5, length);
    ex.replied = true;
    return 0;
}

// Before the request is sent: the server must have taken HTTP/2, or the call
// would wait for an answer a server of HTTP/1.1 never gives.
int onConnected(void* user, char*, char*, int, int) {
    auto& ex = *static_cast<Exchange*>(user);
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(ex.curl, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
        if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') return CURL_PREREQFUNC_OK;
    }
    ex.fail(kUnavailable, "the server does not speak HTTP/2");
    return CURL_PREREQFUNC_ABORT;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK)
        throw Failed{kInvalidArgument, std::string(what) + ": " + curl_easy_strerror(rc)};
}

// The protocols the client offers: HTTP/2 alone. Certificate dates are
// judged by our 64-bit clock, not the library's 32-bit one.
CURLcode onSslContext(CURL*, void* sslctx, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    zkccerttime::Use(static_cast<SSL_CTX*>(sslctx));
    return SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(sslctx), h2, sizeof h2) == 0
               ? CURLE_OK
               : CURLE_SSL_CONNECT_ERROR;
}

// The timeout header: whole milliseconds, rounded up, in at most 8 digits.
std::string timeoutHeader(double seconds) {
    auto ms = static_cast<long long>(std::ceil(seconds * 1000));
    if (ms < 1) ms = 1;
    if (ms <= 99999999) return "grpc-timeout: " + std::to_string(ms) + "m";
    return "grpc-timeout: " + std::to_string(std::min<long long>(ms / 1000, 99999999)) + "S";
}

// The status of an answer without grpc-status, from its HTTP status.
int fromHttpStatus(long status) {
    switch (status) {
        case 400:
            return kInternal;
        case 401:
            return kUnauthenticated;
        case 403:
            return kPermissionDenied;
        case 404:
            return kUnimplemented;
        case 429:
        case 502:
        case 503:
        case 504:
            return kUnavailable;
        default:
            return kUnknown;
    }
}

// Failures of the exchange before any answer: the service could not be
// reached, or did not prove who it is.
bool unreachable(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

std::string frame(const std::string& message) {
    const auto n = static_cast<uint32_t>(message.size());
    std::string out{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + message;
}

void blob(CURL* c, CURLoption option, const std::string& text, const char* what) {
    curl_blob b{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
    check(curl_easy_setopt(c, option, &b), what);
}

void grpcCall(const GrpcCall& call, GrpcResult& result) {
    // Refused before anything is dialled: nothing is sent.
    if (std::string why = unsuitableLibrary(); !why.empty()) {
        result.Text = std::move(why);
        return;
    }
    zkchttpboa::module::CurlGlobalInit();
    // The target: an address literal with a colon is an IPv6 address.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw std::bad_alloc();
    const std::string host =
        call.Host.find(':') == std::string::npos ? call.Host : "[" + call.Host + "]";
    const std::string target = "https://" + host + ":" + std::to_string(call.Port) + call.Method;
    if (call.Host.empty() || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
        return;  // not dialled

    auto curl = zkchttpboa::module::NewCurl();
    CURL* c = curl.get();
    Exchange ex(call, c);
    // te: trailers, or a gRPC server resets the stream.
    auto headers =
        zkchttpboa::module::Headers({"Content-Type: application/grpc", "TE: trailers",
                                     timeoutHeader(call.DeadlineS), "Accept:", "Expect:"});
    const std::string body = frame(call.Request);

    check(curl_easy_setopt(c, CURLOPT_CURLU, url.get()), "url");
    check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
    check(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}), "http/2");
    check(curl_easy_setopt(c, CURLOPT_POST, 1L), "post");
    check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()), "body");
    check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
          "body size");
    check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()), "headers");
    // The service is reached directly: a proxy named in the environment would
    // see who calls and when, and the gateway's own settings name none.
    check(curl_easy_setopt(c, CURLOPT_PROXY, ""), "proxy");
    // A connection of its own for every call.
    check(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L), "fresh connection");
    check(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L), "no reuse");
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "nosignal");
    zkchttpboa::module::CloseOnExec(c);
    const long ms = std::max(1L, static_cast<long>(std::ceil(call.DeadlineS * 1000)));
    check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms), "deadline");
    check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms), "deadline");
    // Exactly the configured roots: no CA file or folder of the system's.
    check(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr), "CA file");
    check(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr), "CA folder");
    blob(c, CURLOPT_CAINFO_BLOB, call.Roots, "roots");
    blob(c, CURLOPT_SSLCERT_BLOB, call.Cert, "client certificate");
    check(curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM"), "client certificate");
    blob(c, CURLOPT_SSLKEY_BLOB, call.Key, "client key");
    check(curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM"), "client key");
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "verify");
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "verify");
    check(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext), "ALPN");
    check(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected), "prerequest");
    check(curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex), "prerequest");
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody), "body reader");
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex), "body reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader), "header reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex), "header reader");
    result.Dialled = true;

    const CURLcode rc = curl_easy_perform(c);
    if (ex.replied) {
        result.Replied = true;
        result.Reply = std::move(ex.reply);
        return;
    }
    if (ex.failed) throw ex.failure;
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Failed{kDeadlineExceeded, "Deadline Exceeded"};
    if (ex.hasStatus && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE)) {
        // A stream that ended with success but without a reply is the
        // caller's to describe.
        if (ex.status == 0 && !ex.frames.empty())
            throw Failed{kInternal, "the stream ended inside a reply"};
        throw Failed{ex.status, ex.message};
    }
    if (ex.httpStatus != 0 && !ex.grpcBody()) {
        if (ex.httpStatus != 200)
            throw Failed{fromHttpStatus(ex.httpStatus),
                         "HTTP status " + std::to_string(ex.httpStatus)};
        throw Failed{kUnknown, "an answer of content type \"" + ex.contentType + "\""};
    }
    if (rc == CURLE_OK) throw Failed{kUnknown, "the stream ended without a status"};
    throw Failed{unreachable(rc) ? kUnavailable : kInternal, curl_easy_strerror(rc)};
}

}  // namespace

// Checked against the client's type at compile time: the client looks the
// symbol up by name and calls it through a GrpcFunction.
extern "C" void zkchttpboa_grpc_call(const GrpcCall& call, GrpcResult& result) noexcept {
    result = GrpcResult{};
    try {
        grpcCall(call, result);
    } catch (const Failed& f) {
        result.Code = f.code;
        result.Text = f.text;
    } catch (const std::exception& e) {
        result.Code = kInternal;
        result.Text = e.what();
    } catch (...) {
        result.Code = kInternal;
        result.Text = "the call failed";
    }
    if (result.Code != 0) result.Replied = false;
}

static_assert(std::is_same_v<decltype(&zkchttpboa_grpc_call), zkchttpboa::module::GrpcFunction>);
