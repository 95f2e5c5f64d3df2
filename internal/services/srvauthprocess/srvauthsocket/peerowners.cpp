#include "srvauthprocess/srvauthsocket/peerowners.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace srvauthsocket {
namespace {

// An address of the connection in the kernel's form; an IPv4 address that
// a dual-stack listener sees mapped into IPv6 is given as IPv4, which is
// what the peer's socket is. False for another family.
bool kernelForm(const sockaddr_storage& a, uint32_t addr[4], uint16_t* port, uint8_t* family) {
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
        *port = in.sin_port;
        *family = AF_INET;
        return true;
    }
    if (a.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    *port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        std::memcpy(addr, in6.sin6_addr.s6_addr + 12, 4);
        *family = AF_INET;
    } else {
        std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
        *family = AF_INET6;
    }
    return true;
}

// An address as /proc/net/tcp prints it: each 32-bit word of the address
// as the machine holds it, in hex, then the port. With `swapped`, the
// words byte-swapped: the table an emulator passes on comes from a kernel
// of the other byte order.
std::string tableForm(const uint32_t addr[4], uint16_t port, uint8_t family, bool swapped) {
    std::string out;
    char word[16];
    for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) {
        std::snprintf(word, sizeof word, "%08X", swapped ? __builtin_bswap32(addr[i]) : addr[i]);
        out += word;
    }
    std::snprintf(word, sizeof word, ":%04X", ntohs(port));
    return out + word;
}

// Both addresses of a connection, its own first.
struct Ends {
    uint32_t local[4] = {}, peer[4] = {};
    uint16_t localPort = 0, peerPort = 0;
    uint8_t family = 0;
};
bool endsOf(int conn, Ends& e) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    uint8_t peerFamily = 0;
    return ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
           ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
           kernelForm(local, e.local, &e.localPort, &e.family) &&
           kernelForm(peer, e.peer, &e.peerPort, &peerFamily) && peerFamily == e.family;
}

}  // namespace

PeerOwners::PeerOwners(std::string procNet, bool diagnostics) : procNet_(std::move(procNet)) {
    if (!diagnostics) return;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    // The kernel answers at once; this only bounds one that does not.
    timeval limit{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

PeerOwners::~PeerOwners() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t PeerOwners::Of(int conn) {
    // A kernel without the diagnostics of TCP answers as for a socket it
    // does not know: the tables tell those apart.
    if (fd_ >= 0) {
        const uint32_t owner = askKernel(conn);
        if (owner != kUnknown) return owner;
    }
    return procNet_.empty() ? kUnknown : lookUp(conn);
}

uint32_t PeerOwners::askKernel(int conn) {
    Ends e;
    if (!endsOf(conn, e)) return kUnknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = ++seq_;
    ask.req.sdiag_family = e.family;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // The peer's own socket: its local side is our peer's address.
    inet_diag_sockid& id = ask.req.id;
    std::memcpy(id.idiag_src, e.peer, sizeof e.peer);
    std::memcpy(id.idiag_dst, e.local, sizeof e.local);
    id.idiag_sport = e.peerPort;
    id.idiag_dport = e.localPort;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        return kUnknown;
    }
    alignas(nlmsghdr) char buf[1024];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return kUnknown;
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (h->nlmsg_seq != seq_) continue;  // the late answer to an earlier question
        // An error (no such socket here) or a short answer.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            static_cast<size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return kUnknown;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->id.idiag_sport != id.idiag_sport || msg->id.idiag_dport != id.idiag_dport)
            return kUnknown;
        return msg->idiag_uid;
    }
}

uint32_t PeerOwners::lookUp(int conn) {
    Ends e;
    if (!endsOf(conn, e)) return kUnknown;
    // Only sockets connected to our port matter; the tables also list every
    // other one, and the connections a crowd left in TIME_WAIT, so they are
    // scanned, not parsed whole.
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", ntohs(e.localPort));
    if (!tableRead_) {
        table_.clear();
        for (const char* name : {"/tcp", "/tcp6"}) {
            const int fd = ::open((procNet_ + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string text;
            char buf[64 * 1024];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
                if (n > 0) text.append(buf, static_cast<size_t>(n));
            ::close(fd);
            // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when
            // retrnsmt   uid ...", after a heading.
            size_t at = text.find('\n');
            while (at != std::string::npos && at + 1 < text.size()) {
                const size_t end = text.find('\n', at + 1);
                std::string_view line(text.data() + at + 1,
                                      (end == std::string::npos ? text.size() : end) - at - 1);
                at = end;
                std::string_view field[8];
                size_t pos = 0;
                int n = 0;
                for (; n < 8; ++n) {
                    pos = line.find_first_not_of(' ', pos);
                    if (pos == std::string_view::npos) break;
                    const size_t stop = std::min(line.find(' ', pos), line.size());
                    field[n] = line.substr(pos, stop - pos);
                    pos = stop;
                }
                if (n < 8 || field[2].size() < 5 ||
                    field[2].substr(field[2].size() - 5) != portText)
                    continue;
                table_[std::string(field[1]) + " " + std::string(field[2])] =
                    static_cast<uint32_t>(std::strtoul(std::string(field[7]).c_str(), nullptr, 10));
            }
        }
        tableRead_ = true;
    }
    // The peer's own socket: local is our peer's address, remote ours.
    for (const bool swapped : {false, true}) {
        const auto found = table_.find(tableForm(e.peer, e.peerPort, e.family, swapped) + " " +
                                       tableForm(e.local, e.localPort, e.family, swapped));
        if (found != table_.end()) return found->second;
    }
    return kUnknown;
}

}  // namespace srvauthsocket
