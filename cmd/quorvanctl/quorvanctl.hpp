// quorvanctl: the support engineer's view of the agent on a gateway.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "components/zkcser/zkcser.hpp"

namespace quorvanctl {

// Exit statuses of `status`, for monitors.
inline constexpr int kOnline = 0;
inline constexpr int kNotOnline = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNotRunning = 3;
inline constexpr int kNoAccess = 4;

// The settings file the agent reads: QUORVAN_SETTINGS, or the default.
std::string SettingsFile();

// What the agent's status channel answered, or why nothing did.
struct Answer {
    bool answered = false;
    bool denied = false;  // the channel is there but refuses this user
    std::string why;      // when not answered
    zkcser::Json doc;
};
// Asks the agent whose settings name `root`.
Answer Ask(const std::string& root);

// How a certificate's dates stand at `now` (seconds since 1970): valid with
// whole days left, not valid yet, or expired whole days ago.
struct Validity {
    enum Kind { Valid, NotYet, Expired, Unreadable } kind;
    int64_t days;
};
Validity CertificateValidity(const X509* cert, std::time_t now);

int Status(bool json);
int Check(bool online);

// A TLS handshake with a client certificate to host:port, checked as the
// agent checks it: the service's certificate chains to the roots and names
// `host`, and when `alpn` is given the service chose it. Accepted when the
// handshake passed those and the service did not refuse the client
// certificate right after it; whether it asked for that certificate at all
// is told apart.
struct Handshake {
    bool accepted = false;
    bool certificateAsked = false;
    std::string detail;  // the protocol version (and protocol), or the failure
};
Handshake TryHandshake(const std::string& host, int port, const std::string& caFile,
                       const std::string& certFile, const std::string& keyFile,
                       const std::string& alpn);

// A plain TCP connection to host:port, closed at once: empty when it was
// made, else why not.
std::string TryConnect(const std::string& host, int port);

// The hash service defers the accept of a connection until its first bytes
// are in: until then it waits in the kernel's queue of the listening socket,
// whose length is cut to net.core.somaxconn. Below this a crowd of local
// clients that connect and stay silent fills the queue.
inline constexpr long kMinSomaxconn = 1024;

// What the kernel's settings under `procSys` (/proc/sys on a gateway) mean
// for that queue: a warning when SYN cookies are off or missing (a full
// queue then drops new connections, which retry after a second, then 3,
// 7...) or somaxconn is below kMinSomaxconn; otherwise ok.
struct Finding {
    bool warning = false;
    std::string what, detail;
};
std::vector<Finding> ListenQueueFindings(const std::string& procSys);

}  // namespace quorvanctl
