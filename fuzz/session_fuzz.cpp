// The cloud's message bodies on the six request topics, through the session's
// own decode-and-handle path, against the real device objects. The gateway's
// tools and web server are stand-ins that answer in-process at once: the flash
// store is a table, the web form accepts every post. The first byte picks the
// topic, the rest is the body.
//
// Each input starts from the same state: what a message changed (the objects'
// fields, their sync states and marks) is put back afterwards, and the event
// handlers it started have ended. So inputs do not depend on each other, and
// an input leaves no memory behind that the leak check would have to look
// at again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkchttpboa/zkchttpboa.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "fuzz_support.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "models/zkmwifi2g/zkmwifi2g.hpp"
#include "models/zkmwifi5g/zkmwifi5g.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"

namespace {

std::string folder;
srvmanmqtt::MqttService* service = nullptr;

// An object the cloud may write, and its fields as registered.
template <class T>
struct Writable {
    std::shared_ptr<T> live;
    std::unique_ptr<T> registered;

    // Swapping with a fresh copy, rather than assigning one, hands every
    // buffer the input grew to the copy, which frees it on the way out.
    void Restore() {
        T fresh(*registered);
        std::swap(*live, fresh);
    }
};

Writable<zkmbkrconfig::BkrConfig> brokerConfig;
Writable<zkmwifi2g::Wifi2GInfo> wifi2g;
Writable<zkmwifi5g::Wifi5GInfo> wifi5g;
std::vector<std::string> paths;

void removeFolder() {
    std::filesystem::remove_all(folder);
}

const std::map<std::string, std::string>& flashStore() {
    static const std::map<std::string, std::string> store = {
        {"ELAN_MAC_ADDR", "a0b1c2d3e4f5"},
        {"PON_VENDOR_ID", "QVN1"},
        {"HW_SERIAL_NO", "QVN00012345"},
        {"HW_HWVER", "HW1.2"},
        {"HW_CWMP_PRODUCTCLASS", "QN2100"},
        {"WLAN1_SSID", "home-2g"},
        {"WLAN1_WPA_PSK", "first-passphrase"},
        {"WIFI_STA_CONTROL", "1"},
        {"SSID", "home-5g"},
        {"WLAN_WPA_PSK", "five-passphrase"},
    };
    return store;
}

// "flash get KEY" answers from the table as the firmware's tool does; the
// version file holds one word; nothing else is there.
std::string runInProcess(const std::string& command, int accepted) {
    std::istringstream in(command);
    std::string program, verb, key;
    in >> program >> verb >> key;
    if (program == "flash" && verb == "get") {
        auto it = flashStore().find(key);
        if (it != flashStore().end()) return key + "=" + it->second + "\n";
        if (accepted == 1) return "";
        throw std::runtime_error("exit status 1");
    }
    if (program == "awk") return "V1.0.0 build\n";
    throw std::runtime_error("exit status 1");
}

std::pair<zkchttpboa::Response, std::string> webFormAnswers(const std::string& path,
                                                            const std::string&) {
    zkchttpboa::Response r;
    r.StatusCode = 200;
    r.Url = "http://127.0.0.1" + path;
    return {r, "<html>ok</html>"};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::QuietStdout();
    folder = fuzz_support::TempFolder("quorvan-fuzz-session");
    std::atexit(removeFolder);
    zkcsettings::Settings s;
    s.root = folder;
    s.access_fallback_host = "fallback.invalid";
    s.web_token = std::string(64, 'a');
    for (int i = 0; i < 32; ++i) s.storage_key.push_back(static_cast<char>(i));
    zkcsettings::Install(s);
    std::filesystem::create_directories(s.Path("/var/config/cfg"));
    std::filesystem::create_directories(s.Path("/var/config/log"));
    zkcsystem::SetRunner(runInProcess);
    zkchttpboa::SetExchangeStandIn(webFormAnswers);

    srvmandev::registerAllCallbackEvent();
    auto& dev = zkmdevice::GetDevice();
    dev.RegisterDeviceObject(std::make_shared<zkmdevinfo::DeviceInfo>());
    brokerConfig.live = std::make_shared<zkmbkrconfig::BkrConfig>();
    dev.RegisterDeviceObject(brokerConfig.live, [](zkmdevice::DeviceObject& o) {
        auto& c = dynamic_cast<zkmbkrconfig::BkrConfig&>(o);
        c.MqttUri = "ssl://broker.invalid:8883";
        c.MqttUriBackup = zkmbkrconfig::BkrConfig::DefaultBackupUri();
        c.MqttPasswd = "device-pw";
    });
    wifi2g.live = std::make_shared<zkmwifi2g::Wifi2GInfo>();
    dev.RegisterDeviceObject(wifi2g.live);
    wifi5g.live = std::make_shared<zkmwifi5g::Wifi5GInfo>();
    dev.RegisterDeviceObject(wifi5g.live);
    brokerConfig.registered = std::make_unique<zkmbkrconfig::BkrConfig>(*brokerConfig.live);
    wifi2g.registered = std::make_unique<zkmwifi2g::Wifi2GInfo>(*wifi2g.live);
    wifi5g.registered = std::make_unique<zkmwifi5g::Wifi5GInfo>(*wifi5g.live);
    paths = dev.GetAllPathObject();
    service = new srvmanmqtt::MqttService;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const topics[] = {
        srvmanmqtt::kTopicStatusConnectionDone,
        srvmanmqtt::kTopicDeviceSync,
        srvmanmqtt::kTopicDeviceGet,
        srvmanmqtt::kTopicDevicePut,
        srvmanmqtt::kTopicCloudSyncDone,
        srvmanmqtt::kTopicCloudPutDone,
    };
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!service->Deliver(topics[data[0] % 6], body)) fuzz_support::Finding("topic not served");

    // The handlers of the events the message raised run on threads of their
    // own; they end at once here, as nothing they do waits.
    auto& bus =
        dynamic_cast<zkccbevent::zelkorCallbackEvent&>(zkccbevent::GetCallbackEvent()).Tasks();
    if (!bus.WaitIdle(std::chrono::seconds(5))) fuzz_support::Finding("an event handler hangs");
    bus.Reap();
    brokerConfig.Restore();
    wifi2g.Restore();
    wifi5g.Restore();
    auto& dev = zkmdevice::GetDevice();
    dev.SetSyncStateObjects(paths, zkmdevice::kNoSync);
    dev.SetPriorObjects(paths, 0);
    return 0;
}
