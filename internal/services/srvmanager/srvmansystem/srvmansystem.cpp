#include "srvmanager/srvmansystem/srvmansystem.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace srvmansystem {

void Start() { zkcsystem::InitStorageFolder(); }

bool ResolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    bool any = res != nullptr;
    ::freeaddrinfo(res);
    return any;
}

void SleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool WaitForInternetConnection(double limitSeconds, const Resolver& resolve, const Pause& pause) {
    const auto& s = zkcsettings::Current();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(limitSeconds));
    size_t index = 0;
    for (;;) {
        bool found = resolve(s.internet_hosts[index]);
        // A look-up that succeeds after the limit still counts.
        bool expired = limitSeconds != 0 && std::chrono::steady_clock::now() >= deadline;
        if (found) return true;
        index = (index + 1) % s.internet_hosts.size();
        pause(s.internet_retry_pause_s);
        if (expired) return false;
    }
}

}  // namespace srvmansystem
