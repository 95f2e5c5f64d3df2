/*
 * Brings cloud access up in a fixed order: network, plausible clock, broker credentials, then an
 * event whose handler learns the public address and schedules the MQTT session. Start does the
 * blocking part on its caller's thread and throws on failure, while the handler only logs its own
 * failures. Both halves use msi_ and di_, so Start sets them before it registers the handler. The
 * pauses take the token of stop_, which lets the destructor cut them short.
 */
#include "srvmanager/srvmanaccess/srvmanaccess.hpp"

#include <random>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsched/zkcsched.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "models/zkmwifi2g/zkmwifi2g.hpp"
#include "models/zkmwifi5g/zkmwifi5g.hpp"

namespace srvmanaccess {
namespace {

constexpr const char* kRestartEvent = "CBE_SML_RESTART_SCHEDULED_ACCESS";

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    // Without this return an all-blank string would make substr start at npos, which throws.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The low 16 bits of a reply status, as a signed status.
zkcerror::ErrorStatus lowStatus(int32_t status) {
    // 65536 becomes 0 and counts as success, and 65541 becomes 5.
    return static_cast<zkcerror::ErrorStatus>(static_cast<uint16_t>(status & 0xffff));
}

}  // namespace

Env Env::System() {
    Env env;
    env.uniform = [](int lo, int hi) {
        // The engine is not safe to share between threads, so each thread seeds its own once.
        thread_local std::mt19937 gen{std::random_device{}()};
        return std::uniform_int_distribution<int>(lo, hi)(gen);
    };
    env.bus = []() -> zkccbevent::CallbackEvent& { return zkccbevent::GetCallbackEvent(); };
    return env;
}

// The order matters. The stop request wakes a handler that is pausing between attempts, the wait
// lets it leave, and only then are the tasks joined, because a running handler may still add one
// to tasks_.
AccessService::~AccessService() {
    stop_.request_stop();
    {
        zkctask::MutexLock g(&handlersMu_);
        handlersDone_.Wait(handlersMu_, [&]() REQUIRES(handlersMu_) { return handlers_ == 0; });
    }
    tasks_.StopAndJoin();
}

void AccessService::Start() {
    const auto& s = zkcsettings::Current();
    msi_ = env_.newMqttService();

    auto& registry = zkmdevice::GetDevice();
    di_ =
        std::dynamic_pointer_cast<zkmdevinfo::DeviceInfo>(registry.GetDeviceObject("/device/info"));
    // The pointer is null too when the object at that path has another type. The device
    // information must be registered before Start runs.
    if (!di_) throw zkcerror::TextError("Invalid Device Object /device/info");

    zkcstatus::SetStage(zkcstatus::Stage::InternetWait);
    if (!srvmansystem::WaitForInternetConnection(s.internet_wait_limit_s, env_.resolve, *env_.clock,
                                                 stop_.get_token())) {
        throw zkcerror::SysError(1, "No internet connection, reboot for recover connection");
    }
    // The time client runs only when the year is too low, and after the network wait because it
    // needs the network.
    if (env_.clock->LocalYear() < s.clock_trusted_year) {
        zkcstatus::SetStage(zkcstatus::Stage::Clock);
        if (!syncTimeByNTP(s.ntp_limit_s)) throw zkcerror::SysError(1, "NTP client not working");
    }

    // Credentials when none are stored, then the public address.
    zkcstatus::SetStage(zkcstatus::Stage::BrokerAccess);

    // The initialiser copies the client pointer instead of capturing this, so the client, not this
    // service, has to outlive the registered callback.
    registry.RegisterDeviceObject(std::make_shared<zkmbkrconfig::BkrConfig>(env_.crypto),
                                  [rpc = env_.rpc](zkmdevice::DeviceObject& object) {
                                      requestNewAccess(
                                          dynamic_cast<zkmbkrconfig::BkrConfig&>(object), *rpc);
                                  });
    registry.RegisterDeviceObject(std::make_shared<zkmwifi2g::Wifi2GInfo>(env_.web));
    registry.RegisterDeviceObject(std::make_shared<zkmwifi5g::Wifi5GInfo>(env_.web));
    srvmanmqtt::ReportObjects(registry);

    // The bus is fetched once and reused, since env_.bus may hand out a different one on each
    // call. Registration precedes the notification, which would fail without a listener.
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
    {
        zkctask::MutexLock g(&handlersMu_);
        ++handlers_;
    }
    // Declared before the work so that the count drops last, on failure as well. NotifyAll is
    // called under the lock: the waiting destructor then cannot return and destroy the condition
    // variable while it is still in use.
    struct Done {
        AccessService* self;
        ~Done() {
            zkctask::MutexLock g(&self->handlersMu_);
            --self->handlers_;
            self->handlersDone_.NotifyAll();
        }
    } done{this};
    zkcerror::CatchAll(
        [this] {
            const auto& s = zkcsettings::Current();
            auto reply = waitGetRemoteInfo(di_->GetMacAddress(), s.remote_info_limit_s);
            auto status = lowStatus(reply.Status);
            // A reply with a status is a final answer, thrown outside the retry loop. The stored
            // address stays as it was and no session is scheduled.
            if (status != 0) {
                throw zkcerror::SysError(status,
                                         "Remote info reported(" + std::to_string(status) + ")");
            }
            di_->SetPublicAddress(reply.PublicAddress);
            zkcstatus::SetPublicAddress(reply.PublicAddress);
            // A repeated event refreshes the address but leaves a running session alone. A failure
            // of the scheduled start goes to HandleError, unlike one in this handler.
            if (!msi_->IsRunning()) {
                zkcsched::ScheduleContext{&tasks_, env_.clock}.Schedule(
                    [this] { msi_->Start(); }, zkcerror::HandleError, std::chrono::seconds(0),
                    static_cast<uint16_t>(s.access_schedule_poll_s));
            }
        },
        zkcerror::LogError);
}

// Only exceptions are retried; any reply returns at once, whatever its status. The limit is
// checked before each attempt, so a call already under way may finish after it. Three failed calls
// followed by a good one make four calls and three pauses.
zkcgrpc::RemoteInfoReply AccessService::waitGetRemoteInfo(const std::string& mac,
                                                          double limitSeconds) {
    const auto& s = zkcsettings::Current();
    const auto deadline = zkcclock::Deadline(*env_.clock, limitSeconds);
    for (;;) {
        if (env_.clock->Now() >= deadline) {
            throw zkcerror::SysError(1, "Impossible to get remote info");
        }
        try {
            zkcgrpc::Requester request;
            request.MacAddress = mac;
            return env_.rpc->GetRemoteInfo(request);
        } catch (...) {
            // Retried after a pause until the limit, whose own failure is the
            // one that gets logged; a line per attempt would only repeat it.
        }
        const int pause = env_.uniform(s.remote_info_pause_min_s, s.remote_info_pause_max_s);
        if (!env_.clock->SleepFor(pause, stop_.get_token())) {
            throw zkcerror::TextError("access service stopped");
        }
    }
}

// Returns true once the client has run silently and the year is plausible, and false on expiry or
// stop. A limit of zero or less never expires.
bool AccessService::syncTimeByNTP(double limitSeconds) {
    const auto& s = zkcsettings::Current();
    const auto deadline = zkcclock::Deadline(*env_.clock, limitSeconds);
    for (;;) {
        std::string out = zkcsystem::ShellExec(s.ntp_command, 0);
        // Read before the pause but acted on after it, so a last pause always precedes the
        // failure. With a limit and a pause of 10 s, the client runs at 0 and 10 s and the result
        // is false at 20 s.
        bool expired = limitSeconds > 0 && env_.clock->Now() >= deadline;
        // Both conditions are needed: output from the client counts as failure even if the year is
        // right.
        if (trimSpace(out).empty() && env_.clock->LocalYear() >= s.clock_trusted_year) return true;
        if (!env_.clock->SleepFor(s.ntp_retry_pause_s, stop_.get_token())) return false;
        if (expired) return false;
    }
}

void requestNewAccess(zkmbkrconfig::BkrConfig& config, zkcgrpc::GrpcHandler& rpc) {
    if (config.MqttLogin.empty()) throw zkcerror::TextError("Config.Login can't empty");
    zkcgrpc::Credentials request;
    request.Login = config.MqttLogin;
    request.Hmash = zkchashcust::ZelkorHashCustom(config.MqttLogin).HashString();
    auto reply = rpc.RequestAccess(request);
    auto status = lowStatus(reply.Status);
    // The exception carries the low 16 bits but the text shows the full value: 65538 gives code 2
    // and "Status: 65538".
    if (status != 0) throw zkcerror::SysError(status, "Status: " + std::to_string(reply.Status));
    // The configuration changes only after the status check, so a refused request leaves it
    // untouched. The login sent is replaced by the one granted.
    config.MqttLogin = reply.Login;
    config.MqttPasswd = reply.Passwd;
    config.MqttUri = reply.UriBroker;
}

}  // namespace srvmanaccess
