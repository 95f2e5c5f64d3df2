#include "srvmanager/srvmanmain/srvmanmain.hpp"

#include <memory>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "srvauthprocess/srvauthmain/srvauthmain.hpp"
#include "srvmanager/srvmanaccess/srvmanaccess.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"
#include "srvmanager/srvmansystem/srvmansystem.hpp"

namespace srvmanmain {

Agent::Agent() : clock(zkcclock::System()) {}

Agent::~Agent() {
    tasks.StopAndJoin();
}

void Agent::Run() {
    tasks.Spawn("startup", [this](std::stop_token) { Start(); });
}

void Agent::Start() {
    zkcerror::CatchAll(
        [this] {
            // The local services first, so they are up even when a later
            // step fails.
            zkcstatus::Start(tasks, zkmdevinfo::kQuorvanVersion);
            srvauthmain::Start(tasks);
            srvmansystem::Start();
            // Every registration happens here, on the start-up thread, before
            // any event is fired: that ordering is why the bus and the
            // registry need no lock.
            srvmandev::registerAllCallbackEvent();
            zkmdevice::GetDevice().RegisterDeviceObject(std::make_shared<zkmdevinfo::DeviceInfo>());

            auto env = srvmanaccess::Env::System();
            env.clock = &clock;
            env.rpc = &rpc;
            env.crypto = &crypto;
            env.web = &web;
            env.newMqttService = [this] {
                srvmanmqtt::SessionEnv session;
                session.clock = &clock;
                return std::make_unique<srvmanmqtt::MqttService>(session);
            };
            access = std::make_unique<srvmanaccess::AccessService>(std::move(env));
            access->Start();
        },
        zkcerror::HandleError);
}

void Start() {
    static Agent* agent = new Agent();
    agent->Start();
}

}  // namespace srvmanmain
