// The system service: the agent's storage folders, and the wait for the Internet.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "components/zkcclock/zkcclock.hpp"

namespace srvmansystem {

// Creates the storage and log folders; a failure is thrown.
void Start();

// True when the name has at least one address.
using Resolver = std::function<bool(const std::string& host)>;

// The system's own name resolver.
bool ResolveHost(const std::string& host);

// Resolves the internet_hosts in turn, pausing internet_retry_pause_s on
// `clock` after each failure, until one answers (true) or `limitSeconds` has
// passed at a failed look-up (false, after one more pause). A limit of 0
// waits forever. A stop request ends the wait with false.
bool WaitForInternetConnection(double limitSeconds, const Resolver& resolve = ResolveHost,
                               zkcclock::Clock& clock = zkcclock::System(),
                               std::stop_token stop = {});

}  // namespace srvmansystem
