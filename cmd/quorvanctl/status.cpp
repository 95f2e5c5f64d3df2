// quorvanctl status: one JSON document from the agent's status channel,
// shown as a table or handed on as it is.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstatus/zkcstatus.hpp"
#include "quorvanctl.hpp"

namespace quorvanctl {
namespace {

using Json = zkcser::Json;

// How long the agent may take to answer; it answers from memory at once.
constexpr int kAnswerSeconds = 5;

// Gives "-" for a missing key and for a JSON null alike, and callers compare with "-" to learn
// that there is no value. A string comes back without its quotes, anything else as JSON text, so
// the number 42 gives "42".
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "-";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// "2026-12-15T21:30:00Z" as seconds since the epoch; -1 when unreadable.
long long epochOf(const std::string& iso) {
    // Zeroed first because strptime fills in only the fields its format names, while timegm reads
    // others too.
    std::tm tm{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
    // timegm takes the fields as UTC, which the "Z" means; mktime would shift the result by the
    // local time zone.
    return static_cast<long long>(timegm(&tm));
}

// Shows at most two units and cuts off the rest without rounding: 59 gives "59s", 182 gives "3m
// 2s", 3700 gives "1h 1m" and 90000 gives "1d 1h".
std::string span(long long s) {
    if (s < 0) s = 0;
    char out[64];
    if (s < 60) {
        std::snprintf(out, sizeof out, "%llds", s);
    } else if (s < 3600) {
        std::snprintf(out, sizeof out, "%lldm %llds", s / 60, s % 60);
    } else if (s < 86400) {
        std::snprintf(out, sizeof out, "%lldh %lldm", s / 3600, s % 3600 / 60);
    } else {
        std::snprintf(out, sizeof out, "%lldd %lldh", s / 86400, s % 86400 / 3600);
    }
    return out;
}

// A time with its age ("… (3m 2s ago)"), or "-".
std::string when(const Json& doc, const Json& j, const char* key) {
    const std::string t = text(j, key);
    if (t == "-") return t;
    // The age is counted from the document's own "now", not from this process's clock. If either
    // time is missing or unreadable, epochOf gives -1 and the time is shown without an age.
    const long long now = epochOf(text(doc, "now")), at = epochOf(t);
    if (now < 0 || at < 0) return t;
    return t + " (" + span(now - at) + " ago)";
}

// An empty name still takes up the 20 columns, which is how table() lines up the further values of
// a list under the first.
void row(const std::string& name, const std::string& value) {
    std::printf("%-20s %s\n", name.c_str(), value.c_str());
}

void table(const Json& doc) {
    // The default object stands in for an absent section, so text() finds nothing in it and its
    // rows show "-".
    const Json& broker = doc.value("broker", Json::object());
    const Json& cloud = doc.value("cloud", Json::object());
    const Json& auth = doc.value("auth", Json::object());
    row("agent", "quorvan " + text(doc, "version") + ", pid " + text(doc, "pid") + ", up " +
                     span(doc.value("uptime_s", 0LL)) + " (since " + text(doc, "started") + ")");
    std::string stage = text(doc, "stage");
    // doc is const, so operator[] may be used only on a key known to be there, and get<double>
    // throws on anything but a number or boolean; both tests must come first.
    if (doc.contains("watchdog_left_s") && doc["watchdog_left_s"].is_number()) {
        char left[64];
        std::snprintf(left, sizeof left, " (reboot in %.0f s unless the broker comes back)",
                      doc["watchdog_left_s"].get<double>());
        stage += left;
    }
    row("stage", stage);
    bool first = true;
    // text() screens out a missing or null uri before value() is asked for a string, as value()
    // throws when it meets a null there.
    if (text(broker, "uri") != "-" && !broker.value("uri", "").empty()) {
        // The agent reads the URI with the MQTT adapter's parser; no host
        // means the adapter refuses it.
        const Json tls = broker.value("tls", Json());
        // An absent "tls" becomes null and adds nothing to the row, so an unknown state is not
        // shown as "plain".
        const std::string where =
            text(broker, "host") == "-"
                ? "an address the agent cannot use"
                : text(broker, "host") + " port " + text(broker, "port") +
                      (tls.is_boolean() ? (tls.get<bool>() ? ", TLS" : ", plain, no TLS") : "");
        row("broker", where + " (" + text(broker, "uri") + "), login " + text(broker, "login"));
        if (!broker.value("backup_uri", "").empty())
            row("backup broker", text(broker, "backup_uri"));
    } else {
        row("broker", "- (no session yet)");
    }
    row("connected since", when(doc, broker, "connected_since"));
    row("reconnections", text(broker, "reconnections"));
    // Topics whose requests never arrive: the broker's access list refuses them.
    const Json& refused = broker.value("refused_topics", Json::array());
    if (refused.empty()) row("refused topics", "-");
    first = true;
    for (const auto& t : refused) {
        // Only the first topic carries the label; the rows after it have an empty name.
        row(first ? "refused topics" : "", t.is_string() ? t.get<std::string>() : t.dump());
        first = false;
    }
    const Json& loss = broker.value("last_loss", Json());
    row("last loss", loss.is_object() ? when(doc, loss, "at") + ": " + text(loss, "cause") : "-");
    row("cloud online", when(doc, cloud, "online_confirmed"));
    const Json& requests = cloud.value("requests", Json::object());
    if (requests.empty()) row("requests", "-");
    first = true;
    for (const auto& [topic, r] : requests.items()) {
        char line[256];
        // snprintf cuts the line at 255 characters, so a long topic shortens the row instead of
        // overrunning the buffer. The temporary strings behind c_str() live until the call
        // returns.
        std::snprintf(line, sizeof line, "%-18s %6s  last %s", topic.c_str(),
                      text(r, "count").c_str(), when(doc, r, "last").c_str());
        row(first ? "requests" : "", line);
        first = false;
    }
    const Json& report = cloud.value("last_error_report", Json());
    row("last error report",
        report.is_object()
            ? when(doc, report, "at") + " on " + text(report, "topic") + ": " + text(report, "text")
            : "-");
    const Json& objects = doc.value("objects", Json::array());
    if (objects.empty()) row("objects", "-");
    first = true;
    for (const auto& o : objects) {
        char line[256];
        std::snprintf(line, sizeof line, "%-16s %-13s prior %-3s %s", text(o, "path").c_str(),
                      text(o, "sync_state").c_str(), text(o, "prior").c_str(),
                      text(o, "digest").c_str());
        row(first ? "objects" : "", line);
        first = false;
    }
    row("public address", text(doc, "public_address"));
    row("auth-hash service", text(auth, "open") + " of " + text(auth, "max") +
                                 " connections open, " + text(auth, "answered") +
                                 " requests answered");
    const Json& log = doc.value("error_log", Json());
    row("error log",
        log.is_object() ? when(doc, log, "written") + ": " + text(log, "text") : "- (empty)");
}

}  // namespace

std::string SettingsFile() {
    return zkcsettings::DefaultFile();
}

// On success `answered` is set and `doc` filled; otherwise `why` holds the reason, and `denied`
// tells a refusal to this user from an agent that cannot be reached.
Answer Ask(const std::string& root) {
    Answer a;
    zkcsettings::Settings s;
    s.root = root;
    // Installed before SocketPath() is called, since that takes no root as an argument.
    zkcsettings::Install(s);
    const std::string path = zkcstatus::SocketPath();

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, hence >= and not >: with a 108-byte sun_path, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        a.why = path + ": path too long";
        return a;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        a.why = std::string("socket: ") + std::strerror(errno);
        return a;
    }
    // Bounds each read; when it runs out, read fails and the loop below ends with that error in
    // `why`.
    timeval tv{kAnswerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        a.denied = e == EACCES || e == EPERM;
        a.why = path + ": " + std::strerror(e);
        return a;
    }
    std::string body;
    char buf[4096];
    // The answer has no length in front: it is complete when the agent closes the connection and
    // read returns 0.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            a.why = path + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (body.empty()) {
        // The agent closes on a user other than its own without a word.
        if (a.why.empty()) {
            a.denied = true;
            a.why = path + ": the agent answers only its own user (root)";
        }
        return a;
    }
    try {
        a.doc = Json::parse(body);
        // Set only after parse has returned, so an answer cut off midway throws and does not count
        // as one.
        a.answered = true;
    } catch (const std::exception& e) {
        a.why = path + ": unreadable answer: " + e.what();
    }
    return a;
}

int Status(bool json) {
    // Only `root` matters here; a settings file this user cannot read, or
    // one with problems elsewhere, still names it.
    std::string root;
    {
        std::ifstream in(SettingsFile(), std::ios::binary);
        if (in) {
            std::stringstream buf;
            buf << in.rdbuf();
            std::vector<std::string> problems;
            root = zkcsettings::ParseAll(buf.str(), SettingsFile(), problems).root;
        }
    }
    Answer a = Ask(root);
    if (!a.answered) {
        const int code = a.denied ? kNoAccess : kNotRunning;
        if (json) {
            // "running" is null when access was denied, because this user cannot tell whether the
            // agent runs; false is kept for the other failures.
            Json out{{"running", a.denied ? Json(nullptr) : Json(false)}, {"error", a.why}};
            std::printf("%s\n", out.dump().c_str());
        } else {
            std::printf("quorvan is %s: %s\n",
                        a.denied ? "not reachable for this user" : "not running", a.why.c_str());
        }
        return code;
    }
    a.doc["running"] = true;
    if (json) {
        // By default dump throws on invalid UTF-8; the replace handler writes a substitute
        // character instead. The -1 keeps the document on one line.
        std::printf("%s\n", a.doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        table(a.doc);
    }
    // A missing stage counts as not online.
    return a.doc.value("stage", "") == "online" ? kOnline : kNotOnline;
}

}  // namespace quorvanctl
