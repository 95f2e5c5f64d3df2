// The system service: the agent's storage folders.
#pragma once

namespace srvmansystem {

// Creates the storage and log folders; a failure is thrown.
void Start();

}  // namespace srvmansystem
