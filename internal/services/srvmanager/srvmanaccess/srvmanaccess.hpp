// The cloud-access start-up: from a registered device information object to
// a running MQTT session.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "components/zkcclock/zkcclock.hpp"
#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcgrpc/zkcgrpc.hpp"
#include "components/zkchttpboa/zkchttpboa.hpp"
#include "components/zkctask/zkctask.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"
#include "srvmanager/srvmansystem/srvmansystem.hpp"

namespace zkccbevent {
class CallbackEvent;
}
namespace zkmbkrconfig {
class BkrConfig;
}
namespace zkmdevinfo {
class DeviceInfo;
}

namespace srvmanaccess {

// What the start-up works with. `main` composes it (srvmanmain); tests hand
// in a fake clock, their own look-ups and a bus of their own.
struct Env {
    zkcclock::Clock* clock = &zkcclock::System();
    zkcgrpc::GrpcHandler* rpc = nullptr;         // the broker-access client
    const zkccrypto::Crypto* crypto = nullptr;   // the storage cipher; none: the models' own
    const zkchttpboa::BoaServer* web = nullptr;  // the web-form client; none: the models' own
    std::function<int(int lo, int hi)> uniform;  // a whole number in [lo, hi]
    srvmansystem::Resolver resolve = srvmansystem::ResolveHost;
    std::function<std::unique_ptr<srvmanmqtt::MqttServiceIface>()> newMqttService;
    std::function<zkccbevent::CallbackEvent&()> bus;  // the process-wide bus

    // The machine's clock, random source, resolver and bus; the rest is left
    // for the caller (srvmanmain).
    static Env System();
};

class AccessService {
  public:
    explicit AccessService(Env env) : env_(std::move(env)) {}
    // Stops its waits and its scheduled start of the session and waits for
    // them; the agent's own service is never destroyed.
    ~AccessService();
    AccessService(const AccessService&) = delete;
    AccessService& operator=(const AccessService&) = delete;

    // Runs on the start-up thread; throws on failure (the caller's catch-all
    // hands it to HandleError).
    void Start();

    void registerAllCallbackEvent(zkccbevent::CallbackEvent& bus);
    void cbeRestartScheduledAccess(const std::string& name, const std::any& data);
    zkcgrpc::RemoteInfoReply waitGetRemoteInfo(const std::string& mac, double limitSeconds);
    bool syncTimeByNTP(double limitSeconds);

    srvmanmqtt::MqttServiceIface* mqttService() const { return msi_.get(); }

  private:
    Env env_;
    std::unique_ptr<srvmanmqtt::MqttServiceIface> msi_;
    std::shared_ptr<zkmdevinfo::DeviceInfo> di_;
    // Ends the waits early when the service goes away.
    std::stop_source stop_;
    // Event handlers running now, so the destructor can wait for them.
    zkctask::Mutex handlersMu_;
    zkctask::CondVar handlersDone_;
    int handlers_ GUARDED_BY(handlersMu_) = 0;
    // The scheduled start of the session.
    zkctask::TaskGroup tasks_{"access"};
};

// The broker configuration's initialiser: asks the broker-access service for
// credentials and fills them in (the registry saves the object afterwards).
void requestNewAccess(zkmbkrconfig::BkrConfig& config, zkcgrpc::GrpcHandler& rpc);

}  // namespace srvmanaccess
