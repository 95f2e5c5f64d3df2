#include "components/zkcmqtt/zkcmqtt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <vector>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcmqtt {
namespace {

int wholeSeconds(double s, int least) {
    return std::max(least, static_cast<int>(std::ceil(s)));
}

std::chrono::milliseconds millis(double s) {
    return std::chrono::milliseconds(std::max(0L, std::lround(s * 1000)));
}

[[noreturn]] void openSslFailure(const std::string& what) {
    unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// The TLS library only reads the pair when it connects; reading it here makes
// a broken pair a failure of the set-up, with the parser's text.
void checkClientPair(const std::string& certFile, const std::string& keyFile) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_file(certFile.c_str(), "r"),
                                                      BIO_free);
    if (!certBio) openSslFailure("cannot read the client certificate " + certFile);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) openSslFailure("cannot parse the client certificate " + certFile);

    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
    if (!keyBio) openSslFailure("cannot read the client key " + keyFile);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) openSslFailure("cannot parse the client key " + keyFile);

    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        openSslFailure("the client certificate and key do not belong together");
    }
}

// MQTT topic filter matching ("+" one level, "#" the rest).
bool filterMatches(const std::string& filter, const std::string& topic) {
    size_t f = 0, t = 0;
    while (f < filter.size()) {
        size_t fEnd = filter.find('/', f);
        if (fEnd == std::string::npos) fEnd = filter.size();
        std::string level = filter.substr(f, fEnd - f);
        if (level == "#") return true;
        if (t > topic.size()) return false;
        size_t tEnd = topic.find('/', t);
        if (tEnd == std::string::npos) tEnd = topic.size();
        if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
        f = fEnd + 1;
        t = tEnd + 1;
        if (fEnd == filter.size()) return tEnd == topic.size();
    }
    return false;
}

// Host and port of a broker URI as the client reads it; port 0 when it
// cannot be told. Without a port the client uses its scheme's default.
struct Endpoint {
    std::string host;
    int port = 0;
};

Endpoint endpointOf(const std::string& uri) {
    std::string scheme, rest = uri;
    if (auto at = rest.find("://"); at != std::string::npos) {
        scheme = rest.substr(0, at);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        rest = rest.substr(at + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    Endpoint e;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return {};
        e.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        e.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        e.host = rest;
    }
    if (port.empty()) {
        e.port = scheme == "ws"                                              ? 80
                 : scheme == "wss"                                           ? 443
                 : (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") ? 8883
                                                                             : 1883;
    } else if (port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit)) {
        e.port = std::atoi(port.c_str());
    }
    return e;
}

// An address and port in one comparable form (IPv4-mapped IPv6 as IPv4).
std::string addressKey(const sockaddr* a, int port) {
    std::string key;
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        key.assign(reinterpret_cast<const char*>(&v4->sin_addr), 4);
        if (port < 0) port = ntohs(v4->sin_port);
    } else if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            key.assign(reinterpret_cast<const char*>(&v6->sin6_addr) + 12, 4);
        } else {
            key.assign(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
        }
        if (port < 0) port = ntohs(v6->sin6_port);
    } else {
        return "";
    }
    return key + ":" + std::to_string(port);
}

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::set<ino_t> inodesOf(const std::vector<int>& fds) {
    std::set<ino_t> out;
    for (int fd : fds) out.insert(inodeOf(fd));
    return out;
}

bool setNoDelay(int fd) {
    int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// What the socket of a lost connection tells about its end; empty when it
// looks whole (the client library ended the connection itself).
std::string socketCause(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        // A write after the broker's end of stream: the broker closed first.
        if (err == EPIPE) return "end of stream: the broker closed the connection";
        return std::string("socket error: ") + std::strerror(err);
    }
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return "end of stream: the broker closed the connection";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::string("socket error: ") + std::strerror(errno);
    }
    return "";
}

std::atomic<int> failingStarts{0};

// One line on standard error about the failure being handled; only inside
// a catch block.
void logCaught(const std::string& what) {
    std::string line = "mqtt: " + what;
    if (auto failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            line += std::string(": ") + e.what();
        } catch (...) {
            line += ": unknown failure";
        }
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

}  // namespace

std::vector<int> SocketsConnectedTo(const std::string& uri) {
    std::vector<int> out;
    const Endpoint e = endpointOf(uri);
    if (e.host.empty() || e.port <= 0) return out;
    std::set<std::string> peers;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(e.host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) peers.insert(addressKey(a->ai_addr, e.port));
    ::freeaddrinfo(found);

    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        // The link names a socket "socket:[inode]". Reading it asks nothing of
        // the descriptor itself, which other threads may be opening or closing.
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 ||
            std::strncmp(link, "socket:[", 8) != 0)
            continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != SOCK_STREAM) {
            continue;
        }
        sockaddr_storage peer{};
        len = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            continue;
        }
        if (peers.count(addressKey(reinterpret_cast<sockaddr*>(&peer), -1))) {
            out.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    return out;
}

int SetNoDelayTowards(const std::string& uri) {
    int n = 0;
    for (int fd : SocketsConnectedTo(uri)) n += setNoDelay(fd) ? 1 : 0;
    return n;
}

void FailTaskStartsForTest(int count) {
    failingStarts = count;
}

bool MatchDevicePart(const std::string& topic, std::string* device) {
    // [A-z] on purpose: the letters and the six characters between "Z" and "a".
    static const std::regex pattern("/virtual/([A-z0-9_]+)/");
    std::smatch m;
    if (!std::regex_search(topic, m, pattern)) return false;
    if (device) *device = m[1].str();
    return true;
}

struct MqttPahoHandler::Impl {
    mqtt::connect_options opts;
    std::unique_ptr<mqtt::async_client> client;
    std::optional<MqttLastWill> lastWill;
    std::string uri;
    MqttCallback callbacks;

    std::mutex subsMu;
    std::vector<std::pair<std::string, MsgHandler>> subs;  // filter, handler

    // Held while a message is handed over, so teardown can wait for it.
    std::mutex deliveryMu;
    bool closed = false;

    // The owner's callbacks, a thread each; Close waits for them.
    zkctask::TaskGroup tasks{"mqtt"};
    // The ping watch, stopped on its own by Disconnect.
    zkctask::TaskGroup watch{"mqtt"};
    bool watching = false;  // only Connect and Close touch it

    // Starts a callback task. Failing starts can be arranged by tests; a
    // closed adapter starts nothing.
    void spawn(const char* name, std::function<void()> body) {
        for (int n = failingStarts.load(); n > 0;) {
            if (failingStarts.compare_exchange_weak(n, n - 1)) {
                throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
            }
        }
        tasks.Spawn(name, [body = std::move(body)](std::stop_token) { body(); });
    }

    // Runs on the client's single delivery thread, one message at a time.
    void onMessage(const mqtt::const_message_ptr& msg) {
        zkcerror::CatchAll(
            [&] {
                std::lock_guard<std::mutex> g(deliveryMu);
                if (closed || !msg) return;
                const std::string& topic = msg->get_topic();
                bool claimed = false;
                MsgHandler handler;
                {
                    std::lock_guard<std::mutex> s(subsMu);
                    for (const auto& [filter, h] : subs) {
                        if (filterMatches(filter, topic)) {
                            claimed = true;
                            handler = h;
                            break;
                        }
                    }
                }
                if (!claimed) {
                    if (callbacks.DefaultMessageHandler) {
                        callbacks.DefaultMessageHandler({topic, msg->to_string()});
                    }
                    return;
                }
                if (!handler) return;
                std::string device;
                if (!MatchDevicePart(topic, &device)) return;
                handler(device, msg->to_string());
            },
            zkcerror::LogError);
    }

    void onConnected() {
        zkcerror::CatchAll(
            [&] {
                adoptSocket();
                if (!callbacks.OnConnect) return;
                auto cb = callbacks.OnConnect;
                try {
                    spawn("mqtt-connect", [cb] { zkcerror::CatchAll(cb, zkcerror::LogError); });
                } catch (const std::exception& e) {
                    // Up but silent (no subscriptions, no watchdog) would be
                    // worse than lost: end it, so that the client reconnects
                    // and the owner's loss handling runs.
                    loseConnection(
                        std::string("the task of the new connection could not be started: ") +
                        e.what());
                    throw;
                }
            },
            zkcerror::LogError);
    }

    void onLost() { onConnectionLost(lostCause()); }

    void onConnectionLost(const std::string& cause) {
        zkcerror::CatchAll(
            [&] {
                if (!callbacks.OnConnectionLost) return;
                auto cb = callbacks.OnConnectionLost;
                spawn("mqtt-lost",
                      [cb, cause] { zkcerror::CatchAll([&] { cb(cause); }, zkcerror::LogError); });
            },
            zkcerror::LogError);
    }

    // Set once the adapter is being closed: waits for the broker end early.
    std::atomic<bool> closing{false};

    // The live connection's socket, for its options, the ping time-out and
    // the cause of its loss. The library keeps its socket to itself, so it
    // is the one socket to the broker that appeared with the connection.
    std::mutex connMu;
    int sock = -1;             // a duplicate of it; -1 while not known
    std::set<ino_t> earlier;   // sockets to the broker from before the attempt
    std::string cutCause;      // why the adapter ended the connection itself
    std::string tlsComplaint;  // the TLS library's last complaint
    uint64_t adopted = 0;      // connections whose socket was looked for
    double keepAlive = 0, pingTimeout = 0;
    std::condition_variable_any watchCv;

    void closeSock() {
        if (sock >= 0) ::close(sock);
        sock = -1;
    }

    // Before each attempt: what is already connected belongs to others.
    void noteEarlierSockets() {
        auto before = inodesOf(SocketsConnectedTo(uri));
        std::lock_guard<std::mutex> g(connMu);
        earlier = std::move(before);
    }

    // After each connection: small writes go out at once (the library sets
    // no socket option, and a reply would otherwise wait for the broker's
    // delayed acknowledgement of the packet before it), and the socket is
    // kept for the ping watch. Should another client of this process have
    // connected to the same broker meanwhile, both get the option and
    // neither is watched: only the library's own keep-alive then applies.
    void adoptSocket() {
        std::vector<int> fresh;
        for (int fd : SocketsConnectedTo(uri)) {
            std::lock_guard<std::mutex> g(connMu);
            if (!earlier.count(inodeOf(fd))) fresh.push_back(fd);
        }
        for (int fd : fresh) setNoDelay(fd);
        std::lock_guard<std::mutex> g(connMu);
        closeSock();
        cutCause.clear();
        tlsComplaint.clear();
        if (fresh.size() == 1) sock = ::fcntl(fresh[0], F_DUPFD_CLOEXEC, 0);
        adopted++;
        watchCv.notify_all();
    }

    // Ends the live connection as a network failure would; the client then
    // reports the loss with `cause` and reconnects by itself.
    void loseConnection(const std::string& cause) {
        {
            std::lock_guard<std::mutex> g(connMu);
            if (sock >= 0 && cutCause.empty()) {
                cutCause = cause;
                ::shutdown(sock, SHUT_RD);
                return;
            }
        }
        // The socket is not known: report the loss at least.
        onConnectionLost(cause);
    }

    // Never empty: the library hands over no cause of its own.
    std::string lostCause() {
        std::string cause;
        {
            std::lock_guard<std::mutex> g(connMu);
            cause = cutCause;
            if (cause.empty() && sock >= 0) cause = socketCause(sock);
            if (cause.empty() && !tlsComplaint.empty()) cause = "TLS failure: " + tlsComplaint;
            if (cause.empty() && sock >= 0 && keepAlive > 0) {
                tcp_info info{};
                socklen_t len = sizeof info;
                if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                    info.tcpi_last_data_recv >= keepAlive * 1000) {
                    cause =
                        "no answer to a ping within the keep-alive of " + secondsText(keepAlive);
                }
            }
            if (cause.empty()) cause = "the client library ended the connection without a cause";
            closeSock();
            cutCause.clear();
            tlsComplaint.clear();
        }
        noteEarlierSockets();
        return cause;
    }

    // A broker that stops answering is noticed within the keep-alive plus the
    // ping time-out: the client pings once nothing has come for the
    // keep-alive, so nothing received for that long plus the time-out is a
    // ping left unanswered. (The library alone waits a second keep-alive.)
    // The watch sleeps until the moment the link would be overdue if nothing
    // came meanwhile, or until the next connection; an idle link that answers
    // its pings costs a look about once a keep-alive.
    void watchPings(std::stop_token stop) {
        const auto limitMs = static_cast<uint32_t>(std::ceil((keepAlive + pingTimeout) * 1000));
        std::unique_lock<std::mutex> g(connMu);
        while (!stop.stop_requested()) {
            const uint64_t seen = adopted;
            const auto nextConnection = [&] { return adopted != seen; };
            tcp_info info{};
            socklen_t len = sizeof info;
            if (sock < 0 || !cutCause.empty() ||
                ::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
                // Nothing to watch until the next connection.
                watchCv.wait(g, stop, nextConnection);
                continue;
            }
            if (info.tcpi_last_data_recv >= limitMs) {
                cutCause = "no answer to a ping within " + secondsText(pingTimeout) +
                           " (keep-alive " + secondsText(keepAlive) + ")";
                ::shutdown(sock, SHUT_RD);
                continue;
            }
            // The kernel counts in clock ticks: a millisecond more spares a
            // second look just before the limit.
            const auto due = std::chrono::milliseconds(limitMs - info.tcpi_last_data_recv + 1);
            watchCv.wait_for(g, stop, due, nextConnection);
        }
    }

    void stopWatching() {
        closing = true;
        watch.StopAndJoin();
        std::lock_guard<std::mutex> g(connMu);
        closeSock();
    }

    // Waits for the broker's answer to `tok`, at most the connect time-out,
    // and no longer once the adapter is closing (a closed client may never
    // complete what was pending).
    void await(const mqtt::token_ptr& tok) {
        const auto deadline = std::chrono::steady_clock::now() +
                              millis(zkcsettings::Current().mqtt_connect_timeout_s);
        while (!tok->wait_for(std::chrono::milliseconds(100))) {
            if (closing || std::chrono::steady_clock::now() >= deadline) return;
        }
    }
};

MqttPahoHandler::MqttPahoHandler() : impl(std::make_unique<Impl>()) {}

MqttPahoHandler::~MqttPahoHandler() {
    Close();
}

void MqttPahoHandler::Close() {
    Impl& m = *impl;
    m.stopWatching();
    if (m.client) {
        // Stops the automatic reconnection as well.
        try {
            m.client->disconnect(0)->wait_for(std::chrono::seconds(5));
        } catch (...) {
            // Already disconnected, or the link is gone: the client is
            // dropped below either way and the broker ends the session.
        }
    }
    {
        std::lock_guard<std::mutex> g(m.deliveryMu);
        m.closed = true;
    }
    m.tasks.StopAndJoin();
    if (m.client) {
        try {
            m.client->disable_callbacks();
        } catch (...) {
            // The client goes next; no callback of it reaches the owner any
            // more (closed is set), whether this took or not.
        }
    }
    m.client.reset();
}

void MqttPahoHandler::setInitialParameters(const std::string& uri, const std::string& /*backupUri*/,
                                           const std::string& login, const std::string& password,
                                           const MqttCallback& callbacks,
                                           const MqttLastWill* lastWill) {
    const auto& s = zkcsettings::Current();
    Impl& m = *impl;
    mqtt::connect_options opts;  // 3.1.1 first, 3.1 as fall-back; clean session
    m.uri = uri;
    opts.set_user_name(login);
    opts.set_password(password);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(wholeSeconds(s.mqtt_keepalive_s, 0));
    m.keepAlive = wholeSeconds(s.mqtt_keepalive_s, 0);
    m.pingTimeout = std::max(0.0, s.mqtt_ping_timeout_s);
    opts.set_connect_timeout(wholeSeconds(s.mqtt_connect_timeout_s, 1));
    opts.set_automatic_reconnect(1, wholeSeconds(s.mqtt_max_reconnect_s, 1));
    if (lastWill) {
        mqtt::will_options will(lastWill->Topic, lastWill->Payload, 0, false);
        opts.set_will(will);
        m.lastWill = *lastWill;
    } else {
        m.lastWill.reset();
    }

    checkClientPair(s.mqtt_cert_file, s.mqtt_key_file);
    mqtt::ssl_options ssl;
    ssl.set_trust_store(s.mqtt_ca_file);  // the only roots: no system store
    ssl.set_key_store(s.mqtt_cert_file);
    ssl.set_private_key(s.mqtt_key_file);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // the broker's certificate must name the host of the URI
    Impl* self = &m;
    ssl.set_error_handler([self](const std::string& text) {
        std::string t = text.substr(0, text.find_last_not_of("\r\n") + 1);
        std::lock_guard<std::mutex> g(self->connMu);
        self->tlsComplaint = t;
    });
    opts.set_ssl(std::move(ssl));

    m.opts = std::move(opts);
    m.callbacks = callbacks;
}

void MqttPahoHandler::Connect() {
    Impl& m = *impl;
    m.client = std::make_unique<mqtt::async_client>(
        m.uri, std::string(), static_cast<mqtt::iclient_persistence*>(nullptr));
    Impl* self = &m;
    m.client->set_message_callback([self](mqtt::const_message_ptr msg) { self->onMessage(msg); });
    m.client->set_connected_handler([self](const std::string&) { self->onConnected(); });
    m.client->set_connection_lost_handler([self](const std::string&) { self->onLost(); });
    m.noteEarlierSockets();
    // With no ping time-out the library's own check alone applies: it waits
    // a second keep-alive for the answer.
    if (m.keepAlive > 0 && m.pingTimeout > 0 && !m.watching) {
        m.watching = true;
        m.watch.Spawn("mqtt-pingwatch", [self](std::stop_token stop) { self->watchPings(stop); });
    }
    try {
        m.client->connect(m.opts)->wait();
    } catch (...) {
        // With automatic reconnection on, the client would go on trying in
        // the background; a failed first attempt is final, so the client goes.
        try {
            m.client->disable_callbacks();
        } catch (...) {
            // The failure of the attempt is what the caller is told; the
            // client goes in any case.
        }
        m.client.reset();
        throw;
    }
}

void MqttPahoHandler::Disconnect() {
    Impl& m = *impl;
    if (!m.client) return;
    const auto quiesce = millis(zkcsettings::Current().mqtt_quiesce_s);
    if (m.lastWill) {
        try {
            m.await(m.client->publish(m.lastWill->Topic, m.lastWill->Payload.data(),
                                      m.lastWill->Payload.size(), 0, false));
        } catch (...) {
            logCaught("the last will was not sent");
        }
    }
    m.stopWatching();
    try {
        m.client->disconnect(static_cast<int>(quiesce.count()))
            ->wait_for(quiesce + std::chrono::seconds(5));
    } catch (...) {
        logCaught("disconnect");
    }
}

bool MqttPahoHandler::IsConnectionOpen() const {
    return impl->client && impl->client->is_connected();
}

void MqttPahoHandler::Publish(const std::string& topic, const std::string& payload) {
    Impl& m = *impl;
    if (!m.client) return;
    // The client queues the message and sends it from its own thread, so the
    // caller never waits for the network; failures are dropped (QoS 0).
    try {
        m.client->publish(topic, payload.data(), payload.size(), 0, false);
    } catch (...) {
        // QoS 0: a message the client cannot take now is lost, as one lost
        // on the way would be; a lost connection is reported on its own.
    }
}

void MqttPahoHandler::Subscribe(const std::string& topic, MsgHandler handler) {
    Impl& m = *impl;
    {
        std::lock_guard<std::mutex> g(m.subsMu);
        auto it = std::find_if(m.subs.begin(), m.subs.end(),
                               [&](const auto& e) { return e.first == topic; });
        if (it != m.subs.end()) {
            it->second = std::move(handler);
        } else {
            m.subs.emplace_back(topic, std::move(handler));
        }
    }
    if (!m.client) return;
    // A topic the broker refuses (or a subscription that fails) would leave
    // the connection deaf to it while it looks up: it is ended as lost, so
    // the client reconnects and its owner subscribes again, and the owner's
    // watchdog runs meanwhile.
    std::string refused;
    try {
        auto tok = m.client->subscribe(topic, 1);
        m.await(tok);
        if (tok->is_complete()) {
            const mqtt::subscribe_response answer = tok->get_subscribe_response();
            for (auto code : answer.get_reason_codes()) {
                if (code >= 0x80) refused = "the broker refused the subscription to " + topic;
            }
        }
    } catch (const mqtt::exception& e) {
        refused = e.get_return_code() == 0x80 || e.get_reason_code() >= 0x80
                      ? "the broker refused the subscription to " + topic
                      : "the subscription to " + topic + " failed: " + e.what();
    }
    if (refused.empty()) return;
    std::string line = "mqtt: " + refused + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    m.loseConnection(refused);
    throw std::runtime_error(refused);
}

void MqttPahoHandler::Unsubscribe(const std::string& topic) {
    Impl& m = *impl;
    {
        std::lock_guard<std::mutex> g(m.subsMu);
        m.subs.erase(std::remove_if(m.subs.begin(), m.subs.end(),
                                    [&](const auto& e) { return e.first == topic; }),
                     m.subs.end());
    }
    if (!m.client) return;
    try {
        m.await(m.client->unsubscribe(topic));
    } catch (...) {
        logCaught("unsubscribe from " + topic);
    }
}

}  // namespace zkcmqtt
