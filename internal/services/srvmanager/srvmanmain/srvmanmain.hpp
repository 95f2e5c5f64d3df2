// The agent's start-up sequence.
#pragma once

namespace srvmanmain {

// Brings the services up in order on the calling thread; any failure goes to
// HandleError (reboot or halt). Returns once the cloud access is under way.
void Start();

}  // namespace srvmanmain
