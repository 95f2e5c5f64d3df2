/*
 * Looks up the configured host names in turn until one resolves, and prepares the storage folders
 * at start. The look-up and the clock are passed in, so the wait can run without network or real
 * time.
 */
#include "srvmanager/srvmansystem/srvmansystem.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace srvmansystem {

void Start() {
    zkcsystem::InitStorageFolder();
}

bool ResolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    bool any = res != nullptr;
    ::freeaddrinfo(res);
    return any;
}

bool WaitForInternetConnection(double limitSeconds, const Resolver& resolve, zkcclock::Clock& clock,
                               std::stop_token stop) {
    const auto& s = zkcsettings::Current();
    const auto deadline = zkcclock::Deadline(clock, limitSeconds);
    size_t index = 0;
    for (;;) {
        // Needs at least one configured host, since the index starts at 0 and wraps by the list's
        // size.
        bool found = resolve(s.internet_hosts[index]);
        // A look-up that succeeds after the limit still counts.
        bool expired = limitSeconds != 0 && clock.Now() >= deadline;
        if (found) return true;
        index = (index + 1) % s.internet_hosts.size();
        // Sleeps before the limit is acted on.
        if (!clock.SleepFor(s.internet_retry_pause_s, stop)) return false;
        if (expired) return false;
    }
}

}  // namespace srvmansystem
