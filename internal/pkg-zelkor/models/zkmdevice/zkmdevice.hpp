// The registry of device objects: the one live instance of each object the
// cloud sees, under its path, with its sync state and priority mark; and the
// records exchanged with the cloud and on the event bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/zkcser/zkcser.hpp"

namespace zkmdevice {

// Every object kind implements this.
class DeviceObject {
  public:
    virtual ~DeviceObject() = default;
    virtual void Deserialize(const std::string& text) = 0;
    virtual std::string GetObjectPath() const = 0;
    virtual void IsValid() const = 0;  // throws TextError naming the bad field
    virtual bool Load() = 0;           // false: nothing to load from
    virtual void Save() = 0;
    virtual std::string Serialize() const = 0;  // canonical JSON text
    virtual void Update(const zkcser::Json& value) = 0;
};

// Fills an object for which no stored state exists.
using Initialiser = std::function<void(DeviceObject&)>;

using SyncState = std::string;
inline const SyncState kNoSync = "no sync";
inline const SyncState kSyncing = "syncing";
inline const SyncState kReading = "reading";
inline const SyncState kWriting = "writing";
inline const SyncState kSynced = "synced";
inline const SyncState kReadFailed = "read failed";
inline const SyncState kWriteFailed = "write failed";

// One object on its way to or from the cloud.
struct DeviceObjectPayload {
    std::string Hash;  // SHA-1 of the object's Serialize text, 40 lower-case hex digits
    std::string Path;
    int32_t Prior = 0;
    zkcser::Json Data;  // the object as a JSON object, or null when only the digest goes

    template <class F>
    void Fields(F& f) {
        f("Hash", Hash);
        f("Path", Path);
        f("Prior", Prior);
        f("Data", Data);
    }
};

struct ErrorInfoPayload {
    std::string Message;
    zkcser::Json Data;  // the paths concerned, or the caught failure value
    std::string Trace;

    template <class F>
    void Fields(F& f) {
        f("Message", Message);
        f("Data", Data);
        f("Trace", Trace);
    }
};

struct PathMessage {
    std::string MessageId;
    std::optional<std::vector<std::string>> Path;

    template <class F>
    void Fields(F& f) {
        f("MessageId", MessageId);
        f("Path", Path);
    }
};

struct DeviceMessage {
    std::string MessageId;
    std::optional<std::vector<DeviceObjectPayload>> Objects;

    template <class F>
    void Fields(F& f) {
        f("MessageId", MessageId);
        f("Objects", Objects);
    }
};

struct ErrorMessage {
    std::string MessageId;
    ErrorInfoPayload Info;

    template <class F>
    void Fields(F& f) {
        f("MessageId", MessageId);
        f("Info", Info);
    }
};

struct StatusMessage {
    std::string MessageId;
    std::string Status;

    template <class F>
    void Fields(F& f) {
        f("MessageId", MessageId);
        f("Status", Status);
    }
};

// Payload of "CBE_DEV_DEVOBJ_SYNC_STATE_FINISHED"; never encoded.
struct EventSyncStateChanged {
    zkmdevice::SyncState SyncState;
    std::vector<std::string> ArrPath;
};

struct SerializedObjects {
    std::vector<DeviceObjectPayload> payloads;
    std::vector<std::string> found;  // paths, same order as payloads
    std::optional<ErrorInfoPayload> error;
};

// No lock, on purpose: every registration happens on the start-up task before
// the cloud session exists, and afterwards only the MQTT service touches the
// registry, once in its start and then on its single delivery thread, one
// message at a time. Code that breaks either ordering must add a lock here.
class Device {
  public:
    // Load, then (when nothing was loaded and an initialiser is given) the
    // initialiser and Save, then IsValid; only then is the object stored, in
    // place of any object under the same path, as "no sync" with mark 0.
    // A failure of any step goes to the caller and nothing is stored.
    void RegisterDeviceObject(std::shared_ptr<DeviceObject> object, Initialiser init = {});

    // Raises TextError "Invalid Device Object <path>" for an unknown path.
    std::shared_ptr<DeviceObject> GetDeviceObject(const std::string& path) const;
    std::vector<std::string> GetAllPathObject() const;
    std::map<std::string, SyncState> GetAllSyncObject() const;
    // Every object's path, sync state and priority mark.
    struct Mark {
        std::string Path;
        zkmdevice::SyncState SyncState;
        int32_t Prior = 0;
    };
    std::vector<Mark> GetAllMarks() const;

    // Unknown paths are skipped.
    void SetPriorObjects(const std::vector<std::string>& paths, int32_t prior);
    void SetSyncStateObjects(const std::vector<std::string>& paths, const SyncState& state);

    // True when every object is "synced", "read failed" or "write failed".
    bool HasFinishedToSyncObjects() const;

    // Payloads of the listed paths (all objects for an empty list), with the
    // object's data or null. Paths not found, duplicates included, are named
    // in an error report "Device Objects not found"; they are never raised.
    // Callers must not rely on the order of the payloads.
    SerializedObjects SerializeObjects(const std::vector<std::string>& paths, bool withData) const;

  private:
    struct deviceContainer {
        std::shared_ptr<DeviceObject> devObj;
        int32_t Prior = 0;
        zkmdevice::SyncState SyncState = kNoSync;
    };
    std::map<std::string, deviceContainer> arrDevObj;
};

// The process-wide registry, created on first use.
Device& GetDevice();

// 40 lower-case hex digits of the SHA-1 of the text's bytes.
std::string Sha1Hex(const std::string& text);

}  // namespace zkmdevice
