// A TLS handshake with the gateway's client certificate, made with OpenSSL
// directly, to learn whether a service accepts that certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "components/zkccerttime/zkccerttime.hpp"
#include "quorvanctl.hpp"

namespace quorvanctl {
namespace {

// Applies to each address tried, so a host with three silent addresses can take 30 s. Once
// connected, the same figure bounds each read and write on the socket.
constexpr int kConnectSeconds = 10;
// After the handshake: a refusal of the client certificate arrives (in TLS
// 1.3) as an alert right after it; a service that accepted it either speaks
// first (HTTP/2 settings) or waits for us (MQTT). Silence means accepted, if
// the service asked for the certificate at all.
constexpr int kRefusalSeconds = 2;

// What the handshake showed beyond its outcome.
struct Seen {
    // Set by onMessage while SSL_connect runs.
    bool certificateAsked = false;
    std::string names;  // of the service's certificate, when it was looked at
};

// Reserves one slot for the whole process on the first call. TryHandshake stores its Seen there
// and both callbacks look it up, so they must share the same index.
int seenIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A CertificateRequest from the service, in whichever TLS version.
void onMessage(int writing, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    constexpr unsigned char kCertificateRequest = 13;
    // Skips our own messages and anything but handshake messages; the first byte of those is the
    // type, so an empty buffer must not be read.
    if (writing || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
    if (*static_cast<const unsigned char*>(buf) != kCertificateRequest) return;
    if (auto* seen = static_cast<Seen*>(SSL_get_ex_data(ssl, seenIndex())))
        seen->certificateAsked = true;
}

// The names the service's own certificate carries, for a refusal that says
// which name it was made for.
std::string certificateNames(X509* cert) {
    std::string out;
    auto add = [&](const std::string& n) { out += (out.empty() ? "" : ", ") + n; };
    // OpenSSL returns a decoded copy that the caller owns, freed after the loop, or null when the
    // certificate has no such extension.
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
        if (g->type == GEN_DNS) {
            // The length is passed along because ASN.1 string data need not end in a NUL.
            add("DNS:" +
                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                            static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
        } else if (g->type == GEN_IPADD) {
            const int n = ASN1_STRING_length(g->d.iPAddress);
            // Stays "?" when the entry is neither 4 bytes (IPv4) nor 16 bytes (IPv6) long.
            char text[INET6_ADDRSTRLEN] = "?";
            if (n == 4 || n == 16)
                ::inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress),
                            text, sizeof text);
            add(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(sans);
    // The common name is used only when no DNS or IP name was found.
    if (out.empty()) {
        char cn[256] = "";
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
            0)
            add(std::string("CN ") + cn);
    }
    return out.empty() ? "no name" : out;
}

// Only observes: it returns `ok` unchanged, so OpenSSL's verdict stands. Depth 0 is the service's
// own certificate; issuers sit at higher depths and are passed over.
int onVerify(int ok, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* seen = ssl ? static_cast<Seen*>(SSL_get_ex_data(ssl, seenIndex())) : nullptr;
        // OpenSSL may call this more than once for the same certificate, so the names are gathered
        // only the first time.
        if (seen && seen->names.empty())
            seen->names = certificateNames(X509_STORE_CTX_get_current_cert(store));
    }
    return ok;
}

bool isNumeric(const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Without this callback OpenSSL would ask for an encrypted key's passphrase on the terminal.
// Returning 0 gives it none, so loading such a key fails and TryHandshake reports that.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

std::string sslErrors() {
    std::string out;
    // Each call takes the oldest entry off the thread's error queue, so the queue is empty
    // afterwards.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        // "error:0A000410:SSL routines::sslv3 alert handshake failure": the
        // part after the last colon says it.
        std::string text = buf;
        auto colon = text.rfind(':');
        if (colon != std::string::npos) text = text.substr(colon + 1);
        out += (out.empty() ? "" : "; ") + text;
    }
    return out.empty() ? "no detail" : out;
}

// A TCP connection within kConnectSeconds; -1 and `why` otherwise.
int connectTo(const std::string& host, int port, std::string& why) {
    // The zeroed family asks for IPv4 and IPv6 alike; the socket type keeps an address from being
    // listed once per type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) {
        why = std::string("does not resolve: ") + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll can bound the wait.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also turns writable when its connection fails, so SO_ERROR has to tell
            // success from, say, a refusal. If poll times out, `err` is still 0 and the message
            // speaks of no answer.
            if (::poll(&p, 1, kConnectSeconds * 1000) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                break;
            }
            why = err ? std::strerror(err)
                      : "no answer within " + std::to_string(kConnectSeconds) + " s";
        } else {
            why = std::strerror(errno);
        }
        ::close(fd);
        // Marks this address as failed. After the last one, fd < 0 means that none worked, and
        // `why` is what the latest recorded failure left.
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        why = "cannot connect: " + why;
        return -1;
    }
    // Blocking from here on, each read and write bounded.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{kConnectSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

Handshake TryHandshake(const std::string& host, int port, const std::string& caFile,
                       const std::string& certFile, const std::string& keyFile,
                       const std::string& alpn) {
    Handshake h;
    // Drops errors left by earlier OpenSSL calls, which sslErrors() would otherwise report as this
    // handshake's.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // Has to be in place before the key file is loaded further down.
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, onVerify);
    zkccerttime::Use(ctx.get());
    SSL_CTX_set_msg_callback(ctx.get(), onMessage);
    // The roots, certificate and key are loaded before any connection is made, so a bad file is
    // reported without touching the network.
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        h.detail = "the trusted roots cannot be loaded: " + sslErrors();
        return h;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        h.detail = "the client certificate and key cannot be used: " + sslErrors();
        return h;
    }
    std::string why;
    int fd = connectTo(host, port, why);
    if (fd < 0) {
        h.detail = why;
        return h;
    }
    // Declared after ctx and so freed before it. SSL_set_fd leaves the descriptor with the caller,
    // which is why each way out below closes fd itself.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    Seen seen;
    SSL_set_ex_data(ssl.get(), seenIndex(), &seen);
    SSL_set_fd(ssl.get(), fd);
    // The name the agent's TLS stacks check: an address against the
    // certificate's IP names (and no SNI), a host name against its DNS names
    // (the common name only without them), a wildcard only as a whole label.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (isNumeric(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    if (!alpn.empty()) {
        // ALPN's wire form puts a length byte before each name: "h2" becomes the byte 2, then 'h'
        // and '2', three bytes in all.
        std::string wire(1, static_cast<char>(alpn.size()));
        wire += alpn;
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result separates a failed check of the service's certificate from other
        // handshake failures. For a name mismatch, seen.names holds what onVerify read from the
        // certificate.
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            h.detail = "the service's certificate is for " + seen.names + ", not " + host;
        } else if (verify != X509_V_OK) {
            h.detail = std::string("the service's certificate is not trusted: ") +
                       X509_verify_cert_error_string(verify);
        } else {
            h.detail = "handshake refused: " + sslErrors();
        }
        ::close(fd);
        return h;
    }
    h.certificateAsked = seen.certificateAsked;
    if (!alpn.empty()) {
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl.get(), &chosen, &length);
        // A length of 0 means the service chose no protocol, which fails this comparison as a
        // different choice does.
        if (std::string(reinterpret_cast<const char*>(chosen), length) != alpn) {
            h.detail =
                "the service did not choose \"" + alpn + "\" in the handshake (" +
                (length ? "it chose \"" +
                              std::string(reinterpret_cast<const char*>(chosen), length) + "\""
                        : std::string("no protocol")) +
                "), which the agent needs";
            ERR_clear_error();
            SSL_shutdown(ssl.get());
            ::close(fd);
            return h;
        }
    }
    // On success this stays as the detail, for example "TLSv1.3, h2"; a refusal below overwrites
    // it.
    h.detail = SSL_get_version(ssl.get());
    if (!alpn.empty()) h.detail += ", " + alpn;
    // Shortens the 10 s read limit set by connectTo to 2 s for the wait that follows.
    timeval tv{kRefusalSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    // The byte's value does not matter: the read makes OpenSSL process what the service sent after
    // the handshake, an alert included.
    const int n = SSL_read(ssl.get(), &byte, 1);
    const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), n);
    const bool timedOut = err == SSL_ERROR_WANT_READ ||
                          (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    // Data or silence counts as accepted; certificateAsked tells the caller whether the service
    // requested the certificate at all.
    if (n > 0 || timedOut) {
        h.accepted = true;
    } else if (err == SSL_ERROR_SSL) {
        h.detail = "client certificate refused: " + sslErrors();
    } else {
        h.detail = "the service closed the connection right after the handshake";
    }
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    ::close(fd);
    return h;
}

// Opens and closes a TCP connection without any TLS; an empty result means it succeeded, anything
// else is the reason it failed.
std::string TryConnect(const std::string& host, int port) {
    std::string why;
    const int fd = connectTo(host, port, why);
    if (fd < 0) return why;
    ::close(fd);
    return "";
}

}  // namespace quorvanctl
