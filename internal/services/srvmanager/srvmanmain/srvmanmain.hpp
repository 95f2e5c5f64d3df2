// The agent's start-up sequence, and the one place where the agent's
// concrete parts are made: the clock, the broker-access client, the storage
// cipher, the web-form client and the MQTT session are built here and handed
// down through their interfaces, so every service below can be driven in
// tests with stand-ins.
#pragma once

#include <memory>

#include "components/zkcclock/zkcclock.hpp"
#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcgrpc/zkcgrpc.hpp"
#include "components/zkchttpboa/zkchttpboa.hpp"
#include "components/zkctask/zkctask.hpp"

namespace srvmanaccess {
class AccessService;
}

namespace srvmanmain {

class Agent {
  public:
    Agent();
    // Stops the start-up task and waits for it. The agent's own instance
    // lives as long as the process.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Starts Start on a task of its own ("startup") and returns at once.
    void Run();
    // Brings the services up in order on the calling thread; any failure
    // goes to HandleError (reboot or halt). Returns once the cloud access is
    // under way.
    void Start();

  private:
    zkcclock::Clock& clock;
    zkcgrpc::GrpcCliBrokerAccess rpc;
    zkccrypto::AESCrypto crypto;
    zkchttpboa::BoaServer web;
    // Made by Start; its event handler and the MQTT session it owns run on
    // after Start returns.
    std::unique_ptr<srvmanaccess::AccessService> access;
    zkctask::TaskGroup tasks{"agent"};
};

// The start-up sequence of a process-wide agent, on the calling thread.
void Start();

}  // namespace srvmanmain
