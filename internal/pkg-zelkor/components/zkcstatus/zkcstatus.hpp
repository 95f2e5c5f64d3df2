// What the running agent knows about itself, for the support tool
// (quorvanctl status): its start-up stage, the broker session, the cloud's
// last requests, the device objects, the public address and the
// authentication-hash service. Never a secret: no password, key or token is
// ever handed in.
//
// The agent's own threads report with short steps (an atomic, or a copy
// under a mutex held only for that copy); nothing here ever waits on the
// agent's work. The registry's states are copied in by the thread that owns
// the registry (the start-up thread, then the MQTT delivery thread); the
// status thread reads only these copies.
//
// The channel: a Unix-domain stream socket, root + /var/run/quorvan/status.sock,
// in a folder of mode 0700, the socket of mode 0600, a peer accepted only
// with the agent's own user id (root on the gateway). A client connects and
// reads one JSON document to the end. No network listener; the thread that
// answers sleeps in poll until a client comes, so it costs nothing idle.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zkctask {
class TaskGroup;
}

namespace zkcstatus {

// Where the agent stands in its start-up and its session.
enum class Stage {
    Starting,      // the start-up thread runs its first steps
    InternetWait,  // waiting for name resolution
    Clock,         // setting the clock through the time client
    BrokerAccess,  // asking the broker-access service (credentials, public address)
    Connecting,    // connecting to the broker
    Announcing,    // connected, announcing "online" until the cloud confirms
    Online,        // the cloud confirmed "online"
    Reconnecting,  // the connection was lost; the watchdog runs
};
const char* StageName(Stage stage);

// One device object as the registry holds it.
struct ObjectState {
    std::string path;
    std::string syncState;
    int32_t prior = 0;
};

// Reports of the agent's threads; each returns at once.
void SetStage(Stage stage);
// The connection was lost (its cause, as the MQTT client gave it); the
// watchdog reboots after `watchdogSeconds` unless the connection comes back.
void NoteLost(const std::string& cause, double watchdogSeconds);
// The session's broker: its address, its backup and the login (no password).
void SetBroker(const std::string& uri, const std::string& backupUri, const std::string& login);
// A connection to the broker was made.
void NoteConnected();
// The request topics the broker refused on the latest connection (none: an
// empty list).
void SetRefusedTopics(std::vector<std::string> topics);
// The cloud confirmed "online".
void NoteOnlineConfirmed();
// A request arrived on a topic (its suffix, e.g. "/device/get").
void NoteRequest(const std::string& suffix);
// An error report was sent to the cloud on a fail topic.
void NoteErrorReport(const std::string& suffix, const std::string& messageId,
                     const std::string& text);
// The registry's objects (called by the thread that owns the registry).
void SetObjects(std::vector<ObjectState> objects);
// Digests reported to the cloud, by path.
void NoteDigests(const std::vector<std::pair<std::string, std::string>>& digests);
void SetPublicAddress(const std::string& address);
// The authentication-hash service: its cap, its open connections, and one
// more request answered.
void SetAuthCap(int cap);
void SetAuthOpen(int open);
void NoteAuthAnswered();

// The snapshot as the channel serves it: one JSON document.
std::string Render();
// Forgets every report (tests).
void Reset();

// The channel's socket: root + /var/run/quorvan/status.sock.
std::string SocketPath();

// Opens the channel and serves it on a task ("status") of `owner` until the
// owner stops it. `version` is the agent's. When the channel cannot be opened
// this says so on standard error and the agent goes on without it.
void Start(zkctask::TaskGroup& owner, const std::string& version);

}  // namespace zkcstatus
