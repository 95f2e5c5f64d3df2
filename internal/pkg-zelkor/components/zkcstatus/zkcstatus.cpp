/*
 * Holds the latest reports of the agent's threads on one process-wide board and turns them into a
 * JSON document on request. The reporting functions overwrite, merge or count what is there, so
 * the board shows the present state and a few last events rather than a history. Single numbers
 * are atomics, while texts, lists and times share one mutex. Render reads both, adds the error log
 * from disk and returns the text that the channel sends to a client. setIdentity is to run before
 * the first Render that should show a version and an uptime.
 */
#include "components/zkcstatus/zkcstatus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "components/zkcclock/zkcclock.hpp"
#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcstatus {
namespace {

using Json = zkcser::Json;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

struct Stamp {
    SystemClock::time_point at;
    std::string text;
};

// `count` starts at 0 so that the entry the map creates for a new suffix becomes 1 with its first
// request.
struct Request {
    SystemClock::time_point at;
    uint64_t count = 0;
};

struct ErrorReport {
    SystemClock::time_point at;
    std::string suffix, messageId, text;
};

// Whatever is guarded by `mu` can be read as one consistent group. The atomics are loaded one at a
// time, so they may be slightly older or newer than that group and than each other.
struct Board {
    std::atomic<int> stage{static_cast<int>(Stage::Starting)};
    // Has a meaning only while the stage is Reconnecting; a later connection leaves the old value
    // standing, and Render ignores it.
    std::atomic<int64_t> watchdogDeadlineNs{0};  // steady clock
    std::atomic<int> authCap{0};
    std::atomic<int> authOpen{0};
    std::atomic<uint64_t> authAnswered{0};
    std::atomic<uint64_t> connections{0};

    zkctask::Mutex mu;
    std::string version GUARDED_BY(mu);
    SystemClock::time_point started GUARDED_BY(mu);
    SteadyClock::time_point startedSteady GUARDED_BY(mu);
    std::string uri GUARDED_BY(mu), backupUri GUARDED_BY(mu), login GUARDED_BY(mu);
    std::optional<SystemClock::time_point> connectedSince GUARDED_BY(mu);
    std::vector<std::string> refusedTopics GUARDED_BY(mu);
    std::optional<Stamp> lastLoss GUARDED_BY(mu);
    std::optional<SystemClock::time_point> onlineConfirmed GUARDED_BY(mu);
    // One entry for each topic suffix, kept until Reset. The map's order also makes the rendering
    // independent of the order of arrival.
    std::map<std::string, Request> requests GUARDED_BY(mu);
    std::optional<ErrorReport> lastErrorReport GUARDED_BY(mu);
    std::vector<ObjectState> objects GUARDED_BY(mu);
    // Kept apart from `objects` because the two are reported separately: SetObjects replaces its
    // whole list, and the digests must outlast that. Render joins them by path.
    std::map<std::string, std::string> digests GUARDED_BY(mu);
    std::string publicAddress GUARDED_BY(mu);
};

// The static is built on the first call, and the language makes simultaneous first calls wait for
// that one construction, so threads may report without any set-up.
Board& board() {
    // Never destroyed: threads of the agent report until the process ends.
    static Board* b = new Board();
    return *b;
}

// A plain integer lets the deadline live in a lock-free-style atomic instead of under the mutex.
// It can only be compared with other steady-clock values, not shown as a date.
int64_t steadyNs(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// UTC with whole seconds, as in "1970-01-01T00:00:00Z" for the epoch; these 20 characters and the
// terminator fit the buffer. gmtime_r fills the caller's own `tm`, where gmtime would share one
// between threads.
std::string isoTime(SystemClock::time_point t) {
    const std::time_t secs = SystemClock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// Null in the document stands for "has not happened" or "no longer holds", so a reader need not
// know a special date.
Json timeOrNull(const std::optional<SystemClock::time_point>& t) {
    return t ? Json(isoTime(*t)) : Json(nullptr);
}

// The error log's entry: its first line (without "Error: "), its trace and
// when it was written; null when there is none.
Json errorLog() {
    const std::string path = zkcsettings::Current().Path("/var/config/log/sys_error.log");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // The first "\r\n" divides the entry: "Error: disk full\r\nat a\r\nat b" gives the text "disk
    // full" and the trace "at a\r\nat b". Without one, `find` gives npos, the whole text counts as
    // the first line and the trace is empty.
    std::string first = text.substr(0, text.find("\r\n"));
    std::string trace =
        text.find("\r\n") == std::string::npos ? "" : text.substr(text.find("\r\n") + 2);
    // `rfind` with position 0 tests the beginning only, so an "Error: " further along the line
    // stays; 7 is the length of the prefix.
    if (first.rfind("Error: ", 0) == 0) first = first.substr(7);
    const auto at = SystemClock::from_time_t(st.st_mtim.tv_sec);
    return Json{{"text", first}, {"trace", trace}, {"written", isoTime(at)}};
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new stage is added without a name.
// The final return serves a number outside the enumeration.
const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Starting:
            return "starting";
        case Stage::InternetWait:
            return "internet wait";
        case Stage::Clock:
            return "clock";
        case Stage::BrokerAccess:
            return "broker access";
        case Stage::Connecting:
            return "connecting";
        case Stage::Announcing:
            return "announcing";
        case Stage::Online:
            return "online";
        case Stage::Reconnecting:
            return "reconnecting";
    }
    return "unknown";
}

void SetStage(Stage stage) {
    board().stage.store(static_cast<int>(stage));
}

// The deadline is taken on the steady clock, so setting the wall clock during an outage does not
// stretch or shorten the time left. The time of the loss is wall time because it is shown to
// people.
void NoteLost(const std::string& cause, double watchdogSeconds) {
    Board& b = board();
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(watchdogSeconds));
    {
        zkctask::MutexLock g(&b.mu);
        b.lastLoss = Stamp{zkcclock::WallNow(), cause};
        b.connectedSince.reset();
    }
    // The deadline is stored before the stage. A Render that sees the Reconnecting stored here
    // therefore finds this outage's deadline too; the other way round it could count down from an
    // old one and show 0.
    b.watchdogDeadlineNs.store(steadyNs(deadline));
    b.stage.store(static_cast<int>(Stage::Reconnecting));
}

// The three texts change under one lock, so a snapshot cannot pair one broker's address with
// another's login.
void SetBroker(const std::string& uri, const std::string& backupUri, const std::string& login) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    b.uri = uri;
    b.backupUri = backupUri;
    b.login = login;
}

// Counts the first connection as well as later ones; Render derives the reconnections from that.
// The last loss is left in place, so its cause can still be read after recovery.
void NoteConnected() {
    Board& b = board();
    {
        zkctask::MutexLock g(&b.mu);
        b.connectedSince = zkcclock::WallNow();
    }
    ++b.connections;
    b.stage.store(static_cast<int>(Stage::Announcing));
}

void SetRefusedTopics(std::vector<std::string> topics) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    // The swap hands the old list to the parameter, which is destroyed after the lock is released,
    // so freeing it does not lengthen the time others wait.
    b.refusedTopics.swap(topics);
}

// A later loss does not clear this time, so it can be older than the present connection; the stage
// tells whether the confirmation still holds.
void NoteOnlineConfirmed() {
    Board& b = board();
    {
        zkctask::MutexLock g(&b.mu);
        b.onlineConfirmed = zkcclock::WallNow();
    }
    b.stage.store(static_cast<int>(Stage::Online));
}

void NoteRequest(const std::string& suffix) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    Request& r = b.requests[suffix];
    r.at = zkcclock::WallNow();
    ++r.count;
}

void NoteErrorReport(const std::string& suffix, const std::string& messageId,
                     const std::string& text) {
    Board& b = board();
    // A report's data may be long (a whole failed object's paths); the
    // beginning says what support needs.
    constexpr size_t kMaxText = 512;
    // Copied and cut before the lock is taken. The limit counts bytes and may split a multi-byte
    // character; the replacement of invalid UTF-8 in Render deals with the remainder. A shorter
    // text is kept whole.
    ErrorReport r{zkcclock::WallNow(), suffix, messageId, text.substr(0, kMaxText)};
    zkctask::MutexLock g(&b.mu);
    b.lastErrorReport = std::move(r);
}

void SetObjects(std::vector<ObjectState> objects) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    b.objects.swap(objects);
}

// Merges rather than replaces: a path not in this list keeps its earlier digest. One whose object
// is gone stays stored but is not rendered.
void NoteDigests(const std::vector<std::pair<std::string, std::string>>& digests) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    for (const auto& [path, digest] : digests) b.digests[path] = digest;
}

void SetPublicAddress(const std::string& address) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    b.publicAddress = address;
}

void SetAuthCap(int cap) {
    board().authCap.store(cap);
}

// Takes the current number, not a change to it, so the caller does the counting. The answered
// requests, by contrast, are counted here.
void SetAuthOpen(int open) {
    board().authOpen.store(open);
}

void NoteAuthAnswered() {
    ++board().authAnswered;
}

std::string Render() {
    Board& b = board();
    // Loaded once, so that the stage's name and the presence of a countdown agree even if the
    // stage changes meanwhile.
    const auto stage = static_cast<Stage>(b.stage.load());
    const auto nowSteady = SteadyClock::now();
    Json j;
    j["now"] = isoTime(zkcclock::WallNow());
    j["pid"] = static_cast<int64_t>(::getpid());
    j["stage"] = StageName(stage);
    if (stage == Stage::Reconnecting) {
        const double left =
            static_cast<double>(b.watchdogDeadlineNs.load() - steadyNs(nowSteady)) / 1e9;
        // Rounded down to tenths: 12.37 seconds becomes 12.3. A deadline already passed gives a
        // negative number, which is shown as 0.
        j["watchdog_left_s"] = std::max(0.0, std::floor(left * 10) / 10);
    } else {
        j["watchdog_left_s"] = nullptr;
    }
    // One load serves both the connections and the reconnections below, which keeps their
    // difference right.
    const uint64_t connections = b.connections.load();
    {
        zkctask::MutexLock g(&b.mu);
        j["version"] = b.version;
        j["started"] = isoTime(b.started);
        // The difference of two steady times, so an uptime stays true when the wall clock is set
        // after the start.
        j["uptime_s"] =
            std::chrono::duration_cast<std::chrono::seconds>(nowSteady - b.startedSteady).count();
        // Host, port and transport as the adapter reads the URI; none for
        // one it refuses.
        const zkcmqtt::BrokerAddress at = zkcmqtt::ParseBrokerUri(b.uri);
        // An empty URI means that no broker has been reported yet; it gives nulls like a refused
        // one, whatever the parser makes of it.
        const bool usable = !b.uri.empty() && at.error.empty();
        // Three connections give two reconnections. The test for zero matters because the count is
        // unsigned, and 0 - 1 would wrap to a huge number.
        Json broker{{"uri", b.uri},
                    {"host", usable ? Json(at.host) : Json(nullptr)},
                    {"port", usable ? Json(at.port) : Json(nullptr)},
                    {"tls", usable ? Json(at.tls) : Json(nullptr)},
                    {"backup_uri", b.backupUri},
                    {"login", b.login},
                    {"connected_since", timeOrNull(b.connectedSince)},
                    {"connections", connections},
                    {"reconnections", connections > 0 ? connections - 1 : 0},
                    {"refused_topics", b.refusedTopics}};
        broker["last_loss"] =
            b.lastLoss ? Json{{"at", isoTime(b.lastLoss->at)}, {"cause", b.lastLoss->text}}
                       : Json(nullptr);
        j["broker"] = std::move(broker);

        // Created as an object explicitly so that it prints as {} when no request has come; a
        // default Json would print as null. The list of objects below is started as an array for
        // the same reason.
        Json requests = Json::object();
        for (const auto& [suffix, r] : b.requests) {
            requests[suffix] = Json{{"last", isoTime(r.at)}, {"count", r.count}};
        }
        Json cloud{{"online_confirmed", timeOrNull(b.onlineConfirmed)},
                   {"requests", std::move(requests)}};
        cloud["last_error_report"] = b.lastErrorReport
                                         ? Json{{"at", isoTime(b.lastErrorReport->at)},
                                                {"topic", b.lastErrorReport->suffix},
                                                {"message_id", b.lastErrorReport->messageId},
                                                {"text", b.lastErrorReport->text}}
                                         : Json(nullptr);
        j["cloud"] = std::move(cloud);

        Json objects = Json::array();
        for (const auto& o : b.objects) {
            // An object whose digest has not been reported is still listed, with null in that
            // field.
            auto d = b.digests.find(o.path);
            objects.push_back(
                Json{{"path", o.path},
                     {"sync_state", o.syncState},
                     {"prior", o.prior},
                     {"digest", d == b.digests.end() ? Json(nullptr) : Json(d->second)}});
        }
        j["objects"] = std::move(objects);
        j["public_address"] = b.publicAddress.empty() ? Json(nullptr) : Json(b.publicAddress);
    }
    j["auth"] = Json{{"open", b.authOpen.load()},
                     {"max", b.authCap.load()},
                     {"answered", b.authAnswered.load()}};
    // Read after the mutex is released, so a slow disk holds up the caller of Render but not the
    // threads that report.
    j["error_log"] = errorLog();
    // Failures' texts may hold bytes that are not UTF-8; they are replaced,
    // never a reason to answer nothing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The version and the start times stay, since they come from setIdentity and not from a report.
void Reset() {
    Board& b = board();
    b.stage.store(static_cast<int>(Stage::Starting));
    b.watchdogDeadlineNs.store(0);
    b.authCap.store(0);
    b.authOpen.store(0);
    b.authAnswered.store(0);
    b.connections.store(0);
    zkctask::MutexLock g(&b.mu);
    b.uri.clear();
    b.backupUri.clear();
    b.login.clear();
    b.connectedSince.reset();
    b.refusedTopics.clear();
    b.lastLoss.reset();
    b.onlineConfirmed.reset();
    b.requests.clear();
    b.lastErrorReport.reset();
    b.objects.clear();
    b.digests.clear();
    b.publicAddress.clear();
}

// Follows the configured root: with /tmp/box/root the socket is
// /tmp/box/root/var/run/quorvan/status.sock. The channel first binds this path with ".new" added,
// and that longer name must fit a socket address, so a very deep root stops the channel from
// opening.
std::string SocketPath() {
    return zkcsettings::Current().Path("/var/run/quorvan/status.sock");
}

// Start calls this before it spawns the serving task, so the first client already gets the
// version. Both clocks are read: the wall time is shown as the start, and the steady one measures
// the uptime.
void setIdentity(const std::string& version) {
    Board& b = board();
    zkctask::MutexLock g(&b.mu);
    b.version = version;
    b.started = zkcclock::WallNow();
    b.startedSteady = SteadyClock::now();
}

}  // namespace zkcstatus
