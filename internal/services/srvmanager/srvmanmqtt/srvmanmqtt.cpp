/*
 * Runs the device's MQTT session with the cloud, from connecting to the broker to publishing
 * replies. Start reads the broker configuration, replaces any earlier session and connects; each
 * connection then subscribes to the request topics and repeats "online" until the cloud answers.
 * Requests go through one topic table to their entry points, and the replies come back through the
 * Send methods to publish. Two stop sources guarded by sessionMu tie the threads together: one
 * ends the whole session, the other just the announcements of the current connection. A lost
 * connection is watched until the client reconnects, the session stops or the time runs out.
 */
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkctrace/zkctrace.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"

namespace srvmanmqtt {
namespace {

// The shortest pause plus a whole number of seconds drawn uniformly, so that
// the pause stays within the longest (60 + 0..119 s by default).
double randomPause(double minSeconds, double maxSeconds) {
    // The generator is shared by the whole process and is not thread-safe by itself, hence the
    // lock around the draw.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    // Rounded down to whole seconds: limits of 0.2 and 0.4 leave 0 extra, so the pause is exactly
    // 0.2. A longest pause below the shortest also gives 0 instead of an invalid range for the
    // distribution.
    const auto extra = static_cast<long long>(std::floor(std::max(0.0, maxSeconds - minSeconds)));
    std::lock_guard<std::mutex> g(mu);
    return minSeconds +
           static_cast<double>(std::uniform_int_distribution<long long>(0, extra)(gen));
}

}  // namespace

std::string NewMessageId() {
    unsigned char b[16];
    // RAND_bytes returns 1 on success. Anything else must not go on, as the buffer would then hold
    // no usable random bytes.
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a message id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0xbf and 0x00 becomes
    // 0x80, so this group starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::unique_ptr<zkcmqtt::MqttHandler> NewMosquittoAdapter(const AdapterSetup& setup) {
    auto adapter = std::make_unique<zkcmqtt::MqttMosquittoHandler>();
    adapter->setInitialParameters(setup.Uri, setup.UriBackup, setup.Login, setup.Password,
                                  setup.Callbacks, &setup.Will);
    return adapter;
}

// The parameter hides the member of the same name, so the body has to say this->env; the plain
// name is the moved-from argument. Dependencies left empty get the real clock, the Mosquitto
// adapter and the random pause.
MqttService::MqttService(SessionEnv env) : env(std::move(env)) {
    if (!this->env.clock) this->env.clock = &zkcclock::System();
    if (!this->env.newAdapter) this->env.newAdapter = NewMosquittoAdapter;
    if (!this->env.announcementPause) this->env.announcementPause = randomPause;
}

MqttService::~MqttService() {
    // The tokens are stopped first, so that an announcement loop or watchdog asleep on one can
    // leave before the adapter closes.
    endSession();
    // Closed before the pointer changes: a handler may still be reading it.
    if (mqtt) mqtt->Close();
}

void MqttService::Start() {
    // A new session replaces the old one, whose threads end with its adapter.
    const std::stop_token mySession = newSession();
    // The old session is gone from here on, even if the configuration check below throws. Without
    // an adapter, publish then does nothing.
    if (mqtt) mqtt->Close();
    mqtt.reset();

    dev = &zkmdevice::GetDevice();
    cbEvent = &zkccbevent::GetCallbackEvent();

    auto object = dev->GetDeviceObject(zkmbkrconfig::kObjectPath);
    auto config = std::dynamic_pointer_cast<zkmbkrconfig::BkrConfig>(object);
    if (!config) {
        throw std::runtime_error(std::string("the object at ") + zkmbkrconfig::kObjectPath +
                                 " is not a broker configuration");
    }

    // One "offline" body for the session: the will and Stop carry the same id.
    const std::string offline =
        zkcser::JsonSerDes::Serialize(zkmdevice::StatusMessage{NewMessageId(), "offline"});
    // The root of the session's topics, for example "/virtual/0011AABBCCDD". Subscriptions and
    // publications append their suffix to it, so it must be set before Connect.
    myTopic = "/virtual/" + config->MqttLogin;

    // The adapter is made after the callbacks, which need to know it.
    auto handler = std::make_shared<zkcmqtt::MqttHandler*>(nullptr);
    AdapterSetup setup{config->MqttUri,
                       config->MqttUriBackup,
                       config->MqttLogin,
                       config->MqttPasswd,
                       {},
                       {myTopic + kTopicStatusConnection, offline}};
    setup.Callbacks.OnConnect = [this, mySession] { onConnect(mySession); };
    // The callback keeps its own adapter's pointer instead of reading `mqtt`, so a loss is judged
    // by the connection it belongs to. The extra indirection is there because the adapter does not
    // exist yet.
    setup.Callbacks.OnConnectionLost = [this, mySession, handler](const std::string& cause) {
        onConnectionLost(mySession, *handler, cause);
    };
    mqtt = env.newAdapter(setup);
    *handler = mqtt.get();
    zkcstatus::SetBroker(config->MqttUri, config->MqttUriBackup, config->MqttLogin);
    zkcstatus::SetStage(zkcstatus::Stage::Connecting);
    // Comes after both `mqtt` and `*handler` are set, because the callbacks it can trigger use
    // them.
    mqtt->Connect();
    isRunning = true;
}

void MqttService::Stop() {
    // Ended before the disconnect, so that the watchdog does not wait for a reconnection nobody
    // wants. The adapter object stays until the next Start or the destructor.
    endSession();
    if (mqtt) mqtt->Disconnect();
    isRunning = false;
}

std::stop_token MqttService::newSession() {
    zkctask::MutexLock g(&sessionMu);
    announcing.request_stop();
    session.request_stop();
    // A stop request cannot be withdrawn, so a new session needs a new source. Callbacks of the
    // old session keep a token of the old source, which stays stopped.
    session = std::stop_source();
    return session.get_token();
}

void MqttService::endSession() {
    zkctask::MutexLock g(&sessionMu);
    session.request_stop();
    announcing.request_stop();
}

// Ends the previous connection's announcements and returns a token for the new ones.
std::stop_token MqttService::newAnnouncements(const std::stop_token& s) {
    zkctask::MutexLock g(&sessionMu);
    announcing.request_stop();
    announcing = std::stop_source();
    // If the session has already ended, the token is handed out stopped and no "online" is sent.
    // Checking under the lock leaves no gap: endSession either ran before and is seen here, or
    // runs later and stops the new source.
    if (s.stop_requested()) announcing.request_stop();
    return announcing.get_token();
}

void MqttService::endAnnouncements() {
    zkctask::MutexLock g(&sessionMu);
    // The session's own source is left alone, so a later loss still gets its watchdog and a
    // reconnection can announce again.
    announcing.request_stop();
}

// Both the subscriptions and Deliver walk this table, so a topic added here is served by both.
const std::vector<std::pair<const char*, MqttService::Entry>>& MqttService::requestTopics() {
    static const std::vector<std::pair<const char*, Entry>> topics = {
        {kTopicStatusConnectionDone, &MqttService::onStatusConnectionDone},
        {kTopicDeviceSync, &MqttService::onDeviceSyncMessage},
        {kTopicDeviceGet, &MqttService::onDeviceGetMessage},
        {kTopicDevicePut, &MqttService::onDevicePutMessage},
        {kTopicCloudSyncDone, &MqttService::onCloudSyncDone},
        {kTopicCloudPutDone, &MqttService::onCloudPutDone},
    };
    return topics;
}

// Hands a request to its entry point without going through the broker, and returns false for an
// unknown suffix.
bool MqttService::Deliver(const std::string& suffix, const std::string& payload) {
    // Start may not have run yet, and the handlers use both pointers without checking them.
    if (!dev) dev = &zkmdevice::GetDevice();
    if (!cbEvent) cbEvent = &zkccbevent::GetCallbackEvent();
    for (const auto& [topic, entry] : requestTopics()) {
        if (suffix == topic) {
            // Cuts the login out of the topic: "/virtual/" has 9 characters, so
            // "/virtual/0011AABBCCDD" gives "0011AABBCCDD". Before Start the topic may be empty,
            // and the length test keeps substr from throwing.
            const size_t root = std::strlen("/virtual/");
            (this->*entry)(myTopic.size() > root ? myTopic.substr(root) : "", payload);
            return true;
        }
    }
    return false;
}

void MqttService::onConnect(std::stop_token s) {
    // Watchdogs of earlier losses compare this counter, so it has to grow with each connection.
    ++connections;
    zkcstatus::NoteConnected();
    // Taken before subscribing: an "online" answer that arrives while subscriptions are still
    // being made already stops this token, and the loop below then sends nothing.
    const std::stop_token announce = newAnnouncements(s);
    std::vector<std::string> refused;
    try {
        for (const auto& [suffix, entry] : requestTopics()) {
            try {
                mqtt->Subscribe(myTopic + suffix,
                                [this, suffix = suffix, entry = entry](const std::string& device,
                                                                       const std::string& payload) {
                                    zkcstatus::NoteRequest(suffix);
                                    (this->*entry)(device, payload);
                                    // Runs after the handler, which may have changed states or
                                    // priorities. A failing request gets here too, since the entry
                                    // points pass failures to their own handler.
                                    ReportObjects(*dev);
                                });
            } catch (const zkcmqtt::SubscriptionRefused&) {
                // The adapter has named it on standard error; its requests
                // never arrive, the others do.
                refused.push_back(myTopic + suffix);
            }
        }
    } catch (const std::exception& e) {
        // The connection went away under the subscriptions: no "online" on a
        // connection that cannot hear the cloud. The loss brings the
        // watchdog, the reconnection brings this again.
        std::string line = std::string("onConnect: ") + e.what() + "\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    zkcstatus::SetRefusedTopics(refused);
    // Blocks this thread until the cloud answers or the token is stopped. The answer comes in on
    // the delivery thread, so this callback must not run there, or the answer could not be handled
    // while it waits.
    waitForCloudIsOnline(announce);
}

void MqttService::waitForCloudIsOnline(std::stop_token announce) {
    const auto& settings = zkcsettings::Current();
    // Cleared for each connection, so that a reconnection announces itself again and gets a new
    // full sync.
    cloudIsOnline = false;
    while (!cloudIsOnline) {
        if (announce.stop_requested()) return;
        SendStatusConnection("online");
        const double pause =
            env.announcementPause(settings.online_pause_min_s, settings.online_pause_max_s);
        // The sleep watches the token, so the cloud's answer or a lost connection ends the loop
        // without waiting out a pause that can last minutes.
        if (!env.clock->SleepFor(pause, announce)) return;
    }
}

void MqttService::onConnectionLost(std::stop_token s, zkcmqtt::MqttHandler* handler,
                                   const std::string& cause) {
    std::string line = "onConnectionLost: " + cause + "\r\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    zkcstatus::NoteLost(cause, zkcsettings::Current().reconnect_watchdog_s);
    {
        // The lost connection's announcements end now, unless a newer
        // connection is up already (its own have begun and the old ones
        // were ended then).
        zkctask::MutexLock g(&sessionMu);
        // Asked under the lock that newAnnouncements also takes, so the source cannot be swapped
        // between the question and the stop.
        if (!handler->IsConnectionOpen()) announcing.request_stop();
    }

    // The watchdog runs on this thread, which is already one of its own for
    // this loss; it ends quietly once the client has reconnected by itself.
    zkcerror::CatchAll(
        [&] {
            const auto& settings = zkcsettings::Current();
            // Fixed once for the whole wait; the polls below do not extend it.
            const auto deadline = zkcclock::Deadline(*env.clock, settings.reconnect_watchdog_s);
            // A connection made since this loss ends this watchdog even when
            // the link has dropped again by the next look: that later loss
            // has a watchdog of its own.
            const uint64_t seen = connections.load();
            for (;;) {
                if (handler->IsConnectionOpen() || connections.load() != seen) return;
                // A stopped session is not waiting for a reconnection.
                if (s.stop_requested()) return;
                // Tested last, so a connection that is back at the deadline counts as a
                // reconnection and not as a timeout.
                if (env.clock->Now() >= deadline) {
                    throw zkcerror::SysError(1, "Timeout to reconnect to broker");
                }
                // The result can be ignored: when the session's stop cuts the sleep short, the
                // next round sees the token and returns.
                env.clock->SleepFor(settings.reconnect_poll_s, s);
            }
        },
        zkcerror::HandleError);
}

void MqttService::publish(const std::string& suffix, const std::string& body) {
    // Without an adapter the message is dropped silently, as when Deliver is used before Start.
    if (mqtt) mqtt->Publish(myTopic + suffix, body);
}

void MqttService::SendStatusConnection(const std::string& status) {
    // Each announcement gets an id of its own, unlike the session's one "offline" body.
    publish(kTopicStatusConnection,
            zkcser::JsonSerDes::Serialize(zkmdevice::StatusMessage{NewMessageId(), status}));
}

namespace {
// The digests the cloud was last told, for the status channel.
void noteDigests(const std::vector<zkmdevice::DeviceObjectPayload>& objects) {
    std::vector<std::pair<std::string, std::string>> digests;
    digests.reserve(objects.size());
    for (const auto& o : objects) digests.emplace_back(o.Path, o.Hash);
    zkcstatus::NoteDigests(digests);
}
}  // namespace

// Passes on a snapshot of the whole registry instead of single changes, so callers need not know
// which objects a request touched.
void ReportObjects(const zkmdevice::Device& registry) {
    std::vector<zkcstatus::ObjectState> objects;
    for (auto& mark : registry.GetAllMarks()) {
        objects.push_back({std::move(mark.Path), std::move(mark.SyncState), mark.Prior});
    }
    zkcstatus::SetObjects(std::move(objects));
}

void MqttService::SendCloudSync(const std::string& messageId,
                                const std::vector<zkmdevice::DeviceObjectPayload>& objects,
                                bool all) {
    noteDigests(objects);
    zkmdevice::DeviceMessage msg{messageId, objects};
    // The flag changes nothing but the topic; which objects are in the message was decided by the
    // caller.
    publish(std::string(kTopicCloudSync) + (all ? kTopicAll : ""),
            zkcser::JsonSerDes::Serialize(msg));
}

void MqttService::SendCloudPut(const std::string& messageId,
                               const std::vector<zkmdevice::DeviceObjectPayload>& objects) {
    noteDigests(objects);
    zkmdevice::DeviceMessage msg{messageId, objects};
    publish(kTopicCloudPut, zkcser::JsonSerDes::Serialize(msg));
}

void MqttService::SendDevicePutDone(const std::string& messageId,
                                    const std::vector<std::string>& paths) {
    zkmdevice::PathMessage msg{messageId, paths};
    publish(kTopicDevicePutDone, zkcser::JsonSerDes::Serialize(msg));
}

// Common end of the four fail reports: publishes the error, then notes it for the status channel.
// If publishing throws, the note is not made.
void MqttService::sendAnyFail(const char* suffix, const std::string& messageId,
                              const zkmdevice::ErrorInfoPayload& info) {
    zkmdevice::ErrorMessage msg{messageId, info};
    publish(suffix, zkcser::JsonSerDes::Serialize(msg));
    zkcstatus::NoteErrorReport(
        suffix, messageId,
        info.Message + " " +
            info.Data.dump(-1, ' ', false, zkcser::Json::error_handler_t::replace));
}

// This and the fail methods below share one signature, so reportOn and handleError can take them
// as member pointers.
void MqttService::SendDeviceSyncFail(const std::string& messageId,
                                     const zkmdevice::ErrorInfoPayload& info) {
    sendAnyFail(kTopicDeviceSyncFail, messageId, info);
}

void MqttService::SendDeviceGetFail(const std::string& messageId,
                                    const zkmdevice::ErrorInfoPayload& info) {
    sendAnyFail(kTopicDeviceGetFail, messageId, info);
}

void MqttService::SendDevicePutFail(const std::string& messageId,
                                    const zkmdevice::ErrorInfoPayload& info) {
    sendAnyFail(kTopicDevicePutFail, messageId, info);
}

void MqttService::SendDevicePutDoneFail(const std::string& messageId,
                                        const zkmdevice::ErrorInfoPayload& info) {
    sendAnyFail(kTopicDevicePutDoneFail, messageId, info);
}

// Turns a failure into the JSON the cloud receives, by rethrowing it and letting the catch clauses
// sort it by type. The first matching clause wins, so the general std::exception must stay below
// the specific ones.
zkcser::Json MqttService::FailureData(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const zkcerror::SysError& e) {
        // SysError(5, "disk gone") becomes {"Message": "disk gone", "Status": 5}, while a
        // TextError becomes a bare JSON string.
        return zkcser::Json{{"Message", e.Message}, {"Status", e.Status}};
    } catch (const zkcerror::TextError& e) {
        return zkcser::Json(e.what());
    } catch (const std::exception& e) {
        return zkcser::Json{{"Error", e.what()}};
    } catch (...) {
        // Not a failure of ours and it has no text: an empty object tells
        // the cloud as much as there is to tell.
        return zkcser::Json::object();
    }
}

void MqttService::handleError(const std::string& messageId, const std::exception_ptr& failure,
                              FailOperation fail) {
    // Rethrowing a null exception pointer is undefined, so this test must come before FailureData.
    if (!failure) return;
    zkmdevice::ErrorInfoPayload info;
    // The same text for each failure; what went wrong is in Data.
    info.Message = "MQTT Exception:";
    info.Data = FailureData(failure);
    info.Trace = zkctrace::GetTraceString(0);
    (this->*fail)(messageId, info);
}

}  // namespace srvmanmqtt
