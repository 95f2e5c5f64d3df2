// Starts the authentication-hash service.
#pragma once

#include "components/zkctask/zkctask.hpp"

namespace srvauthmain {

// Starts the listener on a task ("auth-listen") of `owner` and returns at
// once; the owner's stop ends it and closes its connections.
void Start(zkctask::TaskGroup& owner);

}  // namespace srvauthmain
