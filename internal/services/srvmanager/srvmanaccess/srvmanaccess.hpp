// The cloud-access start-up: from a registered device information object to
// a running MQTT session.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "components/zkcgrpc/zkcgrpc.hpp"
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

// What the start-up takes from the machine; tests set the year, the pauses
// and the look-ups.
struct Env {
    std::function<int()> localYear;                   // the year of the local clock
    srvmansystem::Pause pause = srvmansystem::SleepSeconds;
    std::function<int(int lo, int hi)> uniform;       // a whole number in [lo, hi]
    srvmansystem::Resolver resolve = srvmansystem::ResolveHost;
    std::function<std::unique_ptr<srvmanmqtt::MqttServiceIface>()> newMqttService;
    std::function<zkccbevent::CallbackEvent&()> bus;  // the process-wide bus

    static Env System();
};

class AccessService {
public:
    explicit AccessService(Env env = Env::System()) : env_(std::move(env)) {}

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
};

// The broker configuration's initialiser: asks the broker-access service for
// credentials and fills them in (the registry saves the object afterwards).
void requestNewAccess(zkmbkrconfig::BkrConfig& config);

}  // namespace srvmanaccess
