// The device service: the listener of the event that the cloud sync fires
// when objects reach a final sync state.
#pragma once

#include <any>
#include <string>

namespace srvmandev {

// Fired with an EventSyncStateChanged after objects became "synced",
// "read failed" or "write failed".
inline constexpr const char* kEventSyncStateFinished = "CBE_DEV_DEVOBJ_SYNC_STATE_FINISHED";

// Binds cbeSyncStateFinished to the event on the process-wide bus. Called
// once by the start-up, before the cloud access starts: without a listener
// every notification of the event would fail.
void registerAllCallbackEvent();

// Runs on its own thread for every notification; any failure is logged.
// A payload that is not an EventSyncStateChanged is such a failure.
void cbeSyncStateFinished(const std::string& name, const std::any& payload);

}  // namespace srvmandev
