// The cloud's requests: the six entry points and their handlers. All run on
// the MQTT client's delivery thread, one message at a time.
#include <any>
#include <functional>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkctrace/zkctrace.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"

namespace srvmanmqtt {
namespace {

// The catch-all of the status and cloud-put-done entry points: logged only.
void logFailure(const std::string& messageId, const std::exception_ptr& failure) {
    // The failure is wrapped in a new error because LogError takes an exception pointer. The
    // request's id goes into the text, since these two topics send no failure report that could
    // carry it.
    zkcerror::LogError(std::make_exception_ptr(zkcerror::SysError(
        0, "MessageId: " + messageId + ", Error: " + zkcerror::FailureText(failure))));
}

// A body without a Path and one with an empty Path reach the handlers alike, as an empty list.
std::vector<std::string> pathsOf(const zkmdevice::PathMessage& msg) {
    return msg.Path ? *msg.Path : std::vector<std::string>{};
}

// The common shape of the entry points: decode the body, then handle it; a
// failure of either goes to `onFailure` with the request's id, which stays
// "Undefined" when the body could not be decoded.
template <class Msg, class Handle, class OnFailure>
void serveRequest(const std::string& payload, Handle&& handle, OnFailure&& onFailure) {
    // Declared outside both lambdas, which share it by reference: the first fills it in and the
    // second reads it after a throw.
    std::string messageId = kUndefinedMessageId;
    zkcerror::CatchAll(
        [&] {
            Msg msg;
            zkcser::JsonSerDes::Deserialize(payload, msg);
            // Set before the handler runs, so a failure inside the handler is reported under the
            // real id.
            messageId = msg.MessageId;
            handle(msg);
        },
        [&](const std::exception_ptr& failure) { onFailure(messageId, failure); });
}

}  // namespace

void MqttService::onStatusConnectionDone(const std::string&, const std::string& payload) {
    serveRequest<zkmdevice::StatusMessage>(
        payload, [&](const auto& msg) { handleStatusMessage(msg.MessageId, msg.Status); },
        logFailure);
}

void MqttService::onDeviceSyncMessage(const std::string&, const std::string& payload) {
    serveRequest<zkmdevice::PathMessage>(
        payload,
        [&](const auto& msg) { handleDeviceSyncMessage(msg.MessageId, pathsOf(msg), false); },
        reportOn(&MqttService::SendDeviceSyncFail));
}

void MqttService::onDeviceGetMessage(const std::string&, const std::string& payload) {
    serveRequest<zkmdevice::PathMessage>(
        payload, [&](const auto& msg) { handleDeviceGetMessage(msg.MessageId, pathsOf(msg)); },
        reportOn(&MqttService::SendDeviceGetFail));
}

void MqttService::onDevicePutMessage(const std::string&, const std::string& payload) {
    serveRequest<zkmdevice::DeviceMessage>(
        payload,
        [&](const auto& msg) {
            // Absent Objects become an empty list, for which the handler sends no reply and raises
            // no event.
            handleDevicePutMessage(
                msg.MessageId,
                msg.Objects ? *msg.Objects : std::vector<zkmdevice::DeviceObjectPayload>{});
        },
        reportOn(&MqttService::SendDevicePutFail));
}

void MqttService::onCloudSyncDone(const std::string&, const std::string& payload) {
    // The cloud reports trouble with its own acknowledgements on the put fail
    // topic; there is no fail topic of its own.
    serveRequest<zkmdevice::PathMessage>(
        payload, [&](const auto& msg) { handleCloudSyncDone(pathsOf(msg)); },
        reportOn(&MqttService::SendDevicePutFail));
}

void MqttService::onCloudPutDone(const std::string&, const std::string& payload) {
    serveRequest<zkmdevice::PathMessage>(
        payload, [&](const auto& msg) { handleCloudPutDone(pathsOf(msg)); }, logFailure);
}

// Binds one of the Send...Fail methods to this service, in the form serveRequest expects. The
// closure holds a bare `this`, which is enough because serveRequest uses it before the entry point
// returns.
std::function<void(const std::string&, const std::exception_ptr&)> MqttService::reportOn(
    FailOperation fail) {
    return [this, fail](const std::string& messageId, const std::exception_ptr& failure) {
        handleError(messageId, failure, fail);
    };
}

void MqttService::handleStatusMessage(const std::string&, const std::string& status) {
    // Exactly "online"; the answer's own id is not compared with any announcement.
    if (status != "online") return;
    // The full sync comes first on purpose. If it throws, the lines below are skipped, the
    // announcements go on, and the cloud's next "online" answer tries the sync again.
    handleDeviceSyncMessage(NewMessageId(), {}, true);
    cloudIsOnline = true;
    endAnnouncements();
    zkcstatus::NoteOnlineConfirmed();
}

void MqttService::handleDeviceSyncMessage(const std::string& messageId,
                                          const std::vector<std::string>& paths, bool all) {
    zkmdevice::SerializedObjects objects = dev->SerializeObjects(paths, false);
    // Payloads and error are tested independently, so one request can get both a sync and a fail
    // report under the same id.
    if (!objects.payloads.empty()) {
        SendCloudSync(messageId, objects.payloads, all);
        // Marked after sending: if publishing throws, the states stay as they were and the entry
        // point reports the failure.
        dev->SetSyncStateObjects(objects.found, zkmdevice::kSyncing);
    }
    if (objects.error) SendDeviceSyncFail(messageId, *objects.error);
}

void MqttService::handleDeviceGetMessage(const std::string& messageId,
                                         const std::vector<std::string>& paths) {
    zkmdevice::SerializedObjects objects = dev->SerializeObjects(paths, true);
    if (!objects.payloads.empty()) {
        SendCloudPut(messageId, objects.payloads);
        dev->SetSyncStateObjects(objects.found, zkmdevice::kReading);
    }
    // A failed sync leaves the states alone, but a failed get moves the found objects to
    // kReadFailed, replacing a kReading set just above, and tells the listeners.
    if (objects.error) {
        SendDeviceGetFail(messageId, *objects.error);
        dev->SetSyncStateObjects(objects.found, zkmdevice::kReadFailed);
        notifyFinished(zkmdevice::kReadFailed, objects.found);
    }
}

// Handles the objects one by one, so that a bad one does not stop the rest, and replies after the
// loop. With one good path and one unknown path, the cloud gets a done message naming the first
// and a fail message for the second, and the listeners get one kSynced and one kWriteFailed event.
void MqttService::handleDevicePutMessage(
    const std::string& messageId, const std::vector<zkmdevice::DeviceObjectPayload>& objects) {
    std::vector<std::string> written, failed;
    std::vector<zkmdevice::ErrorInfoPayload> errors;
    for (const auto& object : objects) {
        try {
            // Raises "Invalid Device Object <path>" for an unknown path.
            auto target = dev->GetDeviceObject(object.Path);
            dev->SetSyncStateObjects({object.Path}, zkmdevice::kWriting);
            target->Update(object.Data);
            // Reached only when Update did not throw, so a refused object ends up in `failed` and
            // not here.
            written.push_back(object.Path);
        } catch (...) {
            zkmdevice::ErrorInfoPayload info;
            // The exception has to be read inside the catch block; after it, current_exception
            // would no longer return it.
            info.Message = zkcerror::FailureText(std::current_exception());
            info.Data = zkcser::Json::array({object.Path});
            info.Trace = zkctrace::GetTraceString(1);
            errors.push_back(std::move(info));
            failed.push_back(object.Path);
        }
    }
    if (!written.empty()) {
        SendDevicePutDone(messageId, written);
        dev->SetSyncStateObjects(written, zkmdevice::kSynced);
        notifyFinished(zkmdevice::kSynced, written);
    }
    // One report per failed object, whereas the written ones share a single message. The path
    // travels in Data as a one-element array.
    for (const auto& info : errors) SendDevicePutDoneFail(messageId, info);
    if (!failed.empty()) {
        dev->SetSyncStateObjects(failed, zkmdevice::kWriteFailed);
        notifyFinished(zkmdevice::kWriteFailed, failed);
    }
}

// The cloud's acknowledgement of a sync completes it. The paths are taken from the message as they
// come, without comparing them with what was sent or with their present state.
void MqttService::handleCloudSyncDone(const std::vector<std::string>& paths) {
    dev->SetSyncStateObjects(paths, zkmdevice::kSynced);
    notifyFinished(zkmdevice::kSynced, paths);
}

void MqttService::handleCloudPutDone(const std::vector<std::string>& paths) {
    // Acknowledging a put also resets the objects' priority to 0, which acknowledging a sync does
    // not. Both changes come before the event, so a listener that looks at the registry finds them
    // made.
    dev->SetPriorObjects(paths, 0);
    dev->SetSyncStateObjects(paths, zkmdevice::kSynced);
    notifyFinished(zkmdevice::kSynced, paths);
}

void MqttService::notifyFinished(const zkmdevice::SyncState& state,
                                 const std::vector<std::string>& paths) {
    zkmdevice::EventSyncStateChanged event;
    event.SyncState = state;
    event.ArrPath = paths;
    // Listeners unpack the payload with any_cast, which needs this exact type; another type in the
    // any would give them a null pointer. The event holds its own copy of the paths and does not
    // depend on the caller's list.
    cbEvent->NotifyCallbackEvent(srvmandev::kEventSyncStateFinished, std::any(std::move(event)));
}

}  // namespace srvmanmqtt
