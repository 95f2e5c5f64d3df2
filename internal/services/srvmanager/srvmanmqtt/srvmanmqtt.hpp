// The agent's live session with the cloud over the MQTT broker.
//
// Topics are "/virtual/" + broker login + a fixed suffix. On every connection
// the session subscribes to the six request topics and announces "online"
// until the cloud confirms, then reports every object's digest on
// "/cloud/sync/all". A lost connection that does not come back within the
// watchdog time is a failure that reboots the gateway.
//
// Threads: Start and Stop run on the caller's thread; the request handlers
// run one message at a time on the MQTT client's delivery thread, the only
// thread that touches the device registry after Start; each connection runs
// its subscriptions and announcements on a thread of its own, each loss its
// watchdog on another (both threads belong to the adapter). The pauses of
// the announcements and the watchdog are slept on the session's clock and
// end when the session does; the announcements end also with their
// connection.
//
// A request topic the broker refuses is named on standard error (by the
// adapter) and in the status channel; the connection stays, with the
// other topics and the announcements.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcclock/zkcclock.hpp"
#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkctask/zkctask.hpp"
#include "models/zkmdevice/zkmdevice.hpp"

namespace srvmanmqtt {

// Topic suffixes, cloud to agent.
inline constexpr const char* kTopicStatusConnectionDone = "/status/connection/done";
inline constexpr const char* kTopicDeviceSync = "/device/sync";
inline constexpr const char* kTopicDeviceGet = "/device/get";
inline constexpr const char* kTopicDevicePut = "/device/put";
inline constexpr const char* kTopicCloudSyncDone = "/cloud/sync/done";
inline constexpr const char* kTopicCloudPutDone = "/cloud/put/done";
// Agent to cloud.
inline constexpr const char* kTopicStatusConnection = "/status/connection";
inline constexpr const char* kTopicCloudSync = "/cloud/sync";
inline constexpr const char* kTopicAll = "/all";
inline constexpr const char* kTopicCloudPut = "/cloud/put";
inline constexpr const char* kTopicDevicePutDone = "/device/put/done";
inline constexpr const char* kTopicDeviceSyncFail = "/device/sync/fail";
inline constexpr const char* kTopicDeviceGetFail = "/device/get/fail";
inline constexpr const char* kTopicDevicePutFail = "/device/put/fail";
inline constexpr const char* kTopicDevicePutDoneFail = "/device/put/done/fail";

// The identifier of a reply to a request that could not be decoded.
inline constexpr const char* kUndefinedMessageId = "Undefined";

// A fresh version-4 UUID in its canonical 36-character form.
std::string NewMessageId();

class MqttServiceIface {
  public:
    virtual ~MqttServiceIface() = default;
    virtual bool IsRunning() const = 0;
    // Connects; raises when the broker configuration is missing or the
    // connection cannot be made.
    virtual void Start() = 0;
    // Sends "offline" and closes the connection.
    virtual void Stop() = 0;
};

// What the adapter of one session is prepared with.
struct AdapterSetup {
    std::string Uri;
    std::string UriBackup;
    std::string Login;
    std::string Password;
    zkcmqtt::MqttCallback Callbacks;
    zkcmqtt::MqttLastWill Will;
};

// What a session works with. srvmanmain composes it; tests hand in a fake
// clock, a fixed announcement pause or an adapter of their own.
struct SessionEnv {
    zkcclock::Clock* clock = &zkcclock::System();
    // Makes and prepares the adapter of a session; none: the MQTT client's.
    std::function<std::unique_ptr<zkcmqtt::MqttHandler>(const AdapterSetup&)> newAdapter;
    // The pause between two announcements, from the shortest and longest
    // settings; none: the shortest plus whole seconds drawn uniformly.
    std::function<double(double shortest, double longest)> announcementPause;
};

// Copies the registry's paths, sync states and marks for the status channel;
// only on the thread that owns the registry.
void ReportObjects(const zkmdevice::Device& registry);

// The MQTT client's adapter, prepared (throws as setInitialParameters does).
std::unique_ptr<zkcmqtt::MqttHandler> NewMosquittoAdapter(const AdapterSetup& setup);

class MqttService : public MqttServiceIface {
  public:
    explicit MqttService(SessionEnv env = {});
    // Ends the announcement loops and watchdogs of this session and closes it.
    ~MqttService() override;
    MqttService(const MqttService&) = delete;
    MqttService& operator=(const MqttService&) = delete;

    bool IsRunning() const override { return isRunning.load(); }
    void Start() override;
    void Stop() override;

    // Publishing operations; each returns at once.
    void SendStatusConnection(const std::string& status);
    void SendCloudSync(const std::string& messageId,
                       const std::vector<zkmdevice::DeviceObjectPayload>& objects, bool all);
    void SendCloudPut(const std::string& messageId,
                      const std::vector<zkmdevice::DeviceObjectPayload>& objects);
    void SendDevicePutDone(const std::string& messageId, const std::vector<std::string>& paths);
    void SendDeviceSyncFail(const std::string& messageId, const zkmdevice::ErrorInfoPayload& info);
    void SendDeviceGetFail(const std::string& messageId, const zkmdevice::ErrorInfoPayload& info);
    void SendDevicePutFail(const std::string& messageId, const zkmdevice::ErrorInfoPayload& info);
    void SendDevicePutDoneFail(const std::string& messageId,
                               const zkmdevice::ErrorInfoPayload& info);

    // Hands one message body to the entry point of a request topic (a suffix
    // such as "/device/put"), as that topic's subscription does; false for any
    // other suffix. A session not started yet serves the process-wide
    // registry and bus. Used where bodies arrive without a broker (fuzzing).
    bool Deliver(const std::string& suffix, const std::string& payload);

    // The JSON form of a caught failure in an "MQTT Exception:" report: a
    // plain-text failure as a string, a SysError as {"Message","Status"},
    // any other failure as {"Error": its text}.
    static zkcser::Json FailureData(const std::exception_ptr& failure);

  private:
    using FailOperation = void (MqttService::*)(const std::string&,
                                                const zkmdevice::ErrorInfoPayload&);
    // The catch-all of an entry point that reports on a fail topic.
    std::function<void(const std::string&, const std::exception_ptr&)> reportOn(FailOperation fail);

    // Request entry points: (device part of the topic, payload).
    void onStatusConnectionDone(const std::string& device, const std::string& payload);
    void onDeviceSyncMessage(const std::string& device, const std::string& payload);
    void onDeviceGetMessage(const std::string& device, const std::string& payload);
    void onDevicePutMessage(const std::string& device, const std::string& payload);
    void onCloudSyncDone(const std::string& device, const std::string& payload);
    void onCloudPutDone(const std::string& device, const std::string& payload);

    void handleStatusMessage(const std::string& messageId, const std::string& status);
    void handleDeviceSyncMessage(const std::string& messageId,
                                 const std::vector<std::string>& paths, bool all);
    void handleDeviceGetMessage(const std::string& messageId,
                                const std::vector<std::string>& paths);
    void handleDevicePutMessage(const std::string& messageId,
                                const std::vector<zkmdevice::DeviceObjectPayload>& objects);
    void handleCloudSyncDone(const std::vector<std::string>& paths);
    void handleCloudPutDone(const std::vector<std::string>& paths);

    void handleError(const std::string& messageId, const std::exception_ptr& failure,
                     FailOperation fail);
    void sendAnyFail(const char* suffix, const std::string& messageId,
                     const zkmdevice::ErrorInfoPayload& info);
    void publish(const std::string& suffix, const std::string& body);
    void notifyFinished(const zkmdevice::SyncState& state, const std::vector<std::string>& paths);

    using Entry = void (MqttService::*)(const std::string&, const std::string&);
    // The six request topics, in the order of subscription.
    static const std::vector<std::pair<const char*, Entry>>& requestTopics();

    void onConnect(std::stop_token session);
    void onConnectionLost(std::stop_token session, zkcmqtt::MqttHandler* handler,
                          const std::string& cause);
    void waitForCloudIsOnline(std::stop_token announcing);
    // Ends the current session and begins the next; its token.
    std::stop_token newSession() EXCLUDES(sessionMu);
    void endSession() EXCLUDES(sessionMu);
    // Ends the announcements of the connection before and begins those of a
    // new one; their token (stopped already when `session` has ended).
    std::stop_token newAnnouncements(const std::stop_token& session) EXCLUDES(sessionMu);
    void endAnnouncements() EXCLUDES(sessionMu);

    SessionEnv env;
    zkmdevice::Device* dev = nullptr;
    zkccbevent::CallbackEvent* cbEvent = nullptr;
    std::string myTopic;
    std::unique_ptr<zkcmqtt::MqttHandler> mqtt;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> cloudIsOnline{false};
    std::atomic<uint64_t> connections{0};  // connections made, counted by onConnect

    // Each Start begins a session, Stop and the destructor end it; the
    // announcements and watchdogs of an ended session end at once.
    zkctask::Mutex sessionMu;
    std::stop_source session GUARDED_BY(sessionMu);
    // The announcement loop of the current connection sleeps on this: it ends
    // with the connection, at a newer one, at the cloud's confirmation and
    // with the session, not at its next wake.
    std::stop_source announcing GUARDED_BY(sessionMu);
};

}  // namespace srvmanmqtt
