// A TLS server on loopback that completes handshakes and then only listens:
// it plays a peer set up wrongly (a certificate for another name, no HTTP/2,
// no request for the client certificate, HTTP/1.1 only). One connection at a
// time, each held until the client leaves or for 5 s.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace quorvan_testing {

class TlsServer {
  public:
    struct Options {
        std::string cert, key;
        std::string ca;  // empty: the client's certificate is never asked for
        bool h2 = true;  // choose "h2" when the client offers it
    };
    explicit TlsServer(const Options& o);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int Port() const { return port_; }
    // The ALPN protocol list of the last client hello, in its wire form.
    std::string Offered();
    // Application bytes received over every connection so far.
    size_t RequestBytes() const { return requestBytes_; }

  private:
    static int onHello(SSL* ssl, int*, void* self);
    void serve();

    SSL_CTX* ctx_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> requestBytes_{0};
    std::mutex mu_;
    std::string offered_;
    std::thread thread_;
};

}  // namespace quorvan_testing
