// Who owns the other end of a connection to the hash service: the service
// shares its places by user (see srvauthsocket.cpp). Inside the package only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace srvauthsocket {

// The user owning the other end of a connection, when that end is a socket
// of this machine. Asked of the kernel's socket diagnostics with the
// connection's address pair, one netlink socket serving every question;
// where the kernel has none (or an emulator does not pass them on), looked
// up in /proc/net/tcp and tcp6, read at most once a round.
class PeerOwners {
  public:
    static constexpr uint32_t kUnknown = UINT32_MAX;  // not a user id

    // `procNet` is where the tables are read from when the diagnostics are
    // not there; empty: never.
    explicit PeerOwners(std::string procNet = "/proc/net", bool diagnostics = true);
    ~PeerOwners();
    PeerOwners(const PeerOwners&) = delete;
    PeerOwners& operator=(const PeerOwners&) = delete;

    // kUnknown for a peer elsewhere, one already gone, or a kernel that
    // does not tell.
    uint32_t Of(int conn);

    // The tables read before are stale from now on: connections accepted
    // from here on were not in them.
    void NewRound() { tableRead_ = false; }

  private:
    uint32_t askKernel(int conn);
    uint32_t lookUp(int conn);

    int fd_ = -1;
    uint32_t seq_ = 0;
    std::string procNet_;
    bool tableRead_ = false;
    // The tables, by a socket's local and remote address as they print
    // them ("0100007F:A1B2 0100007F:1F41"): its owner.
    std::map<std::string, uint32_t> table_;
};

}  // namespace srvauthsocket
