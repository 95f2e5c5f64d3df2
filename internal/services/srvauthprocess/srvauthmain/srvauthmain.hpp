// Starts the authentication-hash service.
#pragma once

namespace srvauthmain {

// Starts the listener on a thread of its own and returns at once.
void Start();

}  // namespace srvauthmain
