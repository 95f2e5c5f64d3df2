// The system service: the agent's storage folders, and the wait for the Internet.
#pragma once

#include <functional>
#include <string>

namespace srvmansystem {

// Creates the storage and log folders; a failure is thrown.
void Start();

// True when the name has at least one address.
using Resolver = std::function<bool(const std::string& host)>;
// Sleeps for the given seconds.
using Pause = std::function<void(double seconds)>;

// The system's own name resolver.
bool ResolveHost(const std::string& host);
void SleepSeconds(double seconds);

// Resolves the internet_hosts in turn, pausing internet_retry_pause_s after
// each failure, until one answers (true) or `limitSeconds` has passed at a
// failed look-up (false, after one more pause). A limit of 0 waits forever.
bool WaitForInternetConnection(double limitSeconds, const Resolver& resolve = ResolveHost,
                               const Pause& pause = SleepSeconds);

}  // namespace srvmansystem
