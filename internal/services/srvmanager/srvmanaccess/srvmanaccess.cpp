#include "srvmanager/srvmanaccess/srvmanaccess.hpp"

#include <ctime>
#include <random>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsched/zkcsched.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "models/zkmwifi2g/zkmwifi2g.hpp"
#include "models/zkmwifi5g/zkmwifi5g.hpp"

namespace srvmanaccess {
namespace {

constexpr const char* kRestartEvent = "CBE_SML_RESTART_SCHEDULED_ACCESS";

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineIn(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The low 16 bits of a reply status, as a signed status.
zkcerror::ErrorStatus lowStatus(int32_t status) {
    return static_cast<zkcerror::ErrorStatus>(static_cast<uint16_t>(status & 0xffff));
}

}  // namespace

Env Env::System() {
    Env env;
    env.localYear = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year + 1900;
    };
    env.uniform = [](int lo, int hi) {
        thread_local std::mt19937 gen{std::random_device{}()};
        return std::uniform_int_distribution<int>(lo, hi)(gen);
    };
    env.newMqttService = [] { return std::make_unique<srvmanmqtt::MqttService>(); };
    env.bus = [] () -> zkccbevent::CallbackEvent& { return zkccbevent::GetCallbackEvent(); };
    return env;
}

void AccessService::Start() {
    const auto& s = zkcsettings::Current();
    msi_ = env_.newMqttService();

    auto& registry = zkmdevice::GetDevice();
    di_ = std::dynamic_pointer_cast<zkmdevinfo::DeviceInfo>(registry.GetDeviceObject("/device/info"));
    if (!di_) throw zkcerror::TextError("Invalid Device Object /device/info");

    if (!srvmansystem::WaitForInternetConnection(s.internet_wait_limit_s, env_.resolve, env_.pause)) {
        throw zkcerror::SysError(1, "No internet connection, reboot for recover connection");
    }
    if (env_.localYear() < s.clock_trusted_year && !syncTimeByNTP(s.ntp_limit_s)) {
        throw zkcerror::SysError(1, "NTP client not working");
    }

    registry.RegisterDeviceObject(std::make_shared<zkmbkrconfig::BkrConfig>(),
                                  [](zkmdevice::DeviceObject& object) {
                                      requestNewAccess(dynamic_cast<zkmbkrconfig::BkrConfig&>(object));
                                  });
    registry.RegisterDeviceObject(std::make_shared<zkmwifi2g::Wifi2GInfo>());
    registry.RegisterDeviceObject(std::make_shared<zkmwifi5g::Wifi5GInfo>());

    auto& bus = env_.bus();
    registerAllCallbackEvent(bus);
    bus.NotifyCallbackEvent(kRestartEvent, {});
}

void AccessService::registerAllCallbackEvent(zkccbevent::CallbackEvent& bus) {
    bus.RegisterCallbackEvent(kRestartEvent, [this](const std::string& name, const std::any& data) {
        cbeRestartScheduledAccess(name, data);
    });
}

void AccessService::cbeRestartScheduledAccess(const std::string&, const std::any&) {
    zkcerror::CatchAll(
        [this] {
            const auto& s = zkcsettings::Current();
            auto reply = waitGetRemoteInfo(di_->GetMacAddress(), s.remote_info_limit_s);
            auto status = lowStatus(reply.Status);
            if (status != 0) {
                throw zkcerror::SysError(status, "Remote info reported(" + std::to_string(status) + ")");
            }
            di_->SetPublicAddress(reply.PublicAddress);
            if (!msi_->IsRunning()) {
                zkcsched::ScheduleContext{}.Schedule([this] { msi_->Start(); }, zkcerror::HandleError,
                                                     std::chrono::seconds(0),
                                                     static_cast<uint16_t>(s.access_schedule_poll_s));
            }
        },
        zkcerror::LogError);
}

zkcgrpc::RemoteInfoReply AccessService::waitGetRemoteInfo(const std::string& mac, double limitSeconds) {
    const auto& s = zkcsettings::Current();
    const auto deadline = deadlineIn(limitSeconds);
    for (;;) {
        if (Clock::now() >= deadline) throw zkcerror::SysError(1, "Impossible to get remote info");
        try {
            zkcgrpc::Requester request;
            request.MacAddress = mac;
            return zkcgrpc::GrpcCliBrokerAccess{}.GetRemoteInfo(request);
        } catch (...) {
            // A failed attempt is retried quietly.
        }
        env_.pause(env_.uniform(s.remote_info_pause_min_s, s.remote_info_pause_max_s));
    }
}

bool AccessService::syncTimeByNTP(double limitSeconds) {
    const auto& s = zkcsettings::Current();
    const auto deadline = deadlineIn(limitSeconds);
    for (;;) {
        std::string out = zkcsystem::ShellExec(s.ntp_command, 0);
        bool expired = limitSeconds > 0 && Clock::now() >= deadline;
        if (trimSpace(out).empty() && env_.localYear() >= s.clock_trusted_year) return true;
        env_.pause(s.ntp_retry_pause_s);
        if (expired) return false;
    }
}

void requestNewAccess(zkmbkrconfig::BkrConfig& config) {
    if (config.MqttLogin.empty()) throw zkcerror::TextError("Config.Login can't empty");
    zkcgrpc::Credentials request;
    request.Login = config.MqttLogin;
    request.Hmash = zkchashcust::ZelkorHashCustom(config.MqttLogin).HashString();
    auto reply = zkcgrpc::GrpcCliBrokerAccess{}.RequestAccess(request);
    auto status = lowStatus(reply.Status);
    if (status != 0) throw zkcerror::SysError(status, "Status: " + std::to_string(reply.Status));
    config.MqttLogin = reply.Login;
    config.MqttPasswd = reply.Passwd;
    config.MqttUri = reply.UriBroker;
}

}  // namespace srvmanaccess
