/*
 * Runs TLS handshakes on one background thread and counts the application bytes that follow,
 * without answering them. The constructor completes the SSL_CTX and the listening socket before it
 * starts the thread, since serve() uses both without a lock. SSL_accept on that thread calls
 * onHello and, when h2 is set and the client offers protocols, selectH2. The offered list passes
 * to callers under mu_; the byte count and the stop flag are atomics.
 */
#include "testing/tlsserver.hpp"

#include <openssl/tls1.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/broker.hpp"

namespace quorvan_testing {

namespace {

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    // Without a common protocol, chosen is still set, so only the return code tells; NOACK lets
    // the handshake go on without ALPN.
    if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsServer::TlsServer(const Options& o) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A throwing constructor runs no destructor, so the context is freed here.
        SSL_CTX_free(ctx_);
        throw std::runtime_error("test TLS server: cannot load " + o.cert);
    }
    if (!o.ca.empty()) {
        SSL_CTX_load_verify_locations(ctx_, o.ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (o.h2) SSL_CTX_set_alpn_select_cb(ctx_, selectH2, nullptr);
    SSL_CTX_set_client_hello_cb(ctx_, onHello, this);
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    stop_ = true;
    // serve() must end before its socket and context go; an idle loop sees stop_ within one 50 ms
    // poll.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
}

std::string TlsServer::Offered() {
    std::lock_guard<std::mutex> g(mu_);
    return offered_;
}

int TlsServer::onHello(SSL* ssl, int*, void* self) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    std::string offered;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                  &len) == 1 &&
        len >= 2) {
        // Skips the two-byte list length: 00 03 02 68 32 is kept as 02 68 32.
        offered.assign(reinterpret_cast<const char*>(ext) + 2, len - 2);
    }
    auto* server = static_cast<TlsServer*>(self);
    std::lock_guard<std::mutex> g(server->mu_);
    server->offered_ = offered;
    return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsServer::serve() {
    // A client that leaves right after the handshake fails its last writes:
    // an error for this thread, not a signal for the whole test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Connections are served in turn, so a silent client would otherwise hold up the next one
        // and the destructor's join.
        timeval limit{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            for (int n; !stop_ && (n = SSL_read(ssl, buf, sizeof buf)) > 0;) requestBytes_ += n;
        }
        SSL_free(ssl);
        ::close(c);
    }
}

}  // namespace quorvan_testing
