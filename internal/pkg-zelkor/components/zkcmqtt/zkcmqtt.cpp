#include "components/zkcmqtt/zkcmqtt.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <vector>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcmqtt {
namespace {

using Clock = std::chrono::steady_clock;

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

// Where a broker URI leads. `error` says why it cannot be used.
struct Target {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string error;
};

Target targetOf(const std::string& uri) {
    Target t;
    const auto at = uri.find("://");
    if (at == std::string::npos) {
        t.error = "the broker URI " + uri + " names no scheme";
        return t;
    }
    std::string scheme = uri.substr(0, at);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
        t.tls = true;
        t.port = 8883;
    } else if (scheme == "tcp" || scheme == "mqtt") {
        t.port = 1883;
    } else if (scheme == "ws" || scheme == "wss") {
        t.error = "the MQTT client has no WebSocket transport: the scheme \"" + scheme +
                  "\" of the broker URI " + uri + " is not supported";
        return t;
    } else {
        t.error = "the scheme \"" + scheme + "\" of the broker URI " + uri + " is not supported";
        return t;
    }
    std::string rest = uri.substr(at + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            t.error = "the broker URI " + uri + " has an unclosed IPv6 address";
            return t;
        }
        t.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        t.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        t.host = rest;
    }
    if (t.host.empty()) {
        t.error = "the broker URI " + uri + " names no host";
    } else if (!port.empty()) {
        const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
        t.port = digits ? std::atoi(port.c_str()) : 0;
        if (t.port <= 0 || t.port > 65535) t.error = "the broker URI " + uri + " has a bad port";
    }
    return t;
}

// Numeric form of each address of a resolver answer, in its order, once each.
std::vector<std::string> numericAddresses(const addrinfo* list) {
    std::vector<std::string> out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

bool isNumericHost(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::atomic<int> failingStarts{0};

std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

std::string errnoText(int err) {
    return err ? std::strerror(err) : "unknown error";
}

std::mutex lookupMu;
std::function<std::vector<std::string>(const std::string&)> lookupForTest;  // guarded by lookupMu

// The broker's addresses, numeric; an empty list and `error` when none.
std::vector<std::string> lookUp(const std::string& host, int port, std::string* error) {
    std::function<std::vector<std::string>(const std::string&)> seam;
    {
        std::lock_guard<std::mutex> g(lookupMu);
        seam = lookupForTest;
    }
    if (seam) return seam(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
        return {};
    }
    std::vector<std::string> found = numericAddresses(list);
    ::freeaddrinfo(list);
    return found;
}

// What an adapter shares with the threads of its name lookups. A lookup
// cannot be interrupted and may outlive its adapter (a resolver that never
// answers): it then finds `wake` gone and ends without a word.
struct Lookups {
    std::mutex mu;
    uint64_t wanted = 0;  // the lookup the loop waits for
    std::optional<std::pair<uint64_t, std::vector<std::string>>> resolved;
    std::string error;
    int wake = -1;  // the loop's eventfd while the adapter is open
};

// The lookups' threads belong to the process, not to an adapter, so that
// closing an adapter never waits for one. Never destroyed: a lookup may
// still be running when the process exits.
zkctask::TaskGroup& lookupTasks() {
    static auto* group = new zkctask::TaskGroup("mqtt");
    return *group;
}

void logLine(const std::string& text) {
    const std::string line = "mqtt: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The TLS library's queued failures as one text, oldest first; the queue is emptied.
std::string drainOpenSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

int timerFd() {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    return fd;
}

// Arms `fd` to fire once at `when`; a time point of zero disarms it.
void armAt(int fd, Clock::time_point when) {
    itimerspec timer{};
    if (when != Clock::time_point{}) {
        // steady_clock is CLOCK_MONOTONIC on Linux.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(when.time_since_epoch(), std::chrono::nanoseconds(1)))
                            .count();
        timer.it_value.tv_sec = ns / 1000000000;
        timer.it_value.tv_nsec = ns % 1000000000;
    }
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void drainFd(int fd) {
    uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
}

// What a waiting caller is told: done, and a failure text or none.
struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string error;

    void Finish(const std::string& e = "") {
        std::lock_guard<std::mutex> g(mu);
        if (done) return;
        done = true;
        error = e;
        cv.notify_all();
    }
    // False when `limit` passed first.
    bool Wait(std::chrono::duration<double> limit) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, limit, [&] { return done; });
    }
};

// What the other threads hand the loop.
struct Command {
    enum Kind { Publish, Subscribe, Unsubscribe, Cut, Disconnect, Stop } kind;
    std::string topic;
    std::string payload;
    std::shared_ptr<Reply> reply;
};

// What may wait for the message handlers before the link is cut as lost.
constexpr size_t kMaxWaitingMessages = 1000;
constexpr size_t kMaxWaitingBytes = 4u << 20;

// Tags of the loop's epoll entries.
enum Source : uint32_t { kWake = 1, kSocket, kKeepAlive, kSilence, kBackoff, kConnectTimeout };

}  // namespace

void FailTaskStartsForTest(int count) {
    failingStarts = count;
}

void SetLookupForTest(std::function<std::vector<std::string>(const std::string& host)> lookup) {
    std::lock_guard<std::mutex> g(lookupMu);
    lookupForTest = std::move(lookup);
}

bool MatchDevicePart(const std::string& topic, std::string* device) {
    // [A-z] on purpose: the letters and the six characters between "Z" and "a".
    static const std::regex pattern("/virtual/([A-z0-9_]+)/");
    std::smatch m;
    if (!std::regex_search(topic, m, pattern)) return false;
    if (device) *device = m[1].str();
    return true;
}

struct MqttMosquittoHandler::Impl {
    // Prepared by setInitialParameters, read-only afterwards.
    std::string uri;
    Target target;
    std::string login, password;
    std::optional<MqttLastWill> lastWill;
    MqttCallback callbacks;
    int keepAlive = 30;
    double pingTimeout = 10, connectTimeout = 300, maxBackoff = 600, quiesce = 1;
    SSL_CTX* tls = nullptr;

    ~Impl() {
        // The loop has ended (Close): nothing reads these any more, and a
        // late request of another thread still finds its eventfd open.
        closeFds();
        if (tls) SSL_CTX_free(tls);
    }

    // ---- Shared with the other threads ----
    std::atomic<bool> online{false};
    std::atomic<bool> closing{false};
    std::mutex queueMu;
    std::deque<Command> queue;
    std::atomic<std::thread::id> loopThread{};
    bool loopEnded = false;  // guarded by queueMu: commands are answered at once

    std::mutex subsMu;
    std::vector<std::pair<std::string, MsgHandler>> subs;  // filter, handler

    // The outcome of the first connection, for Connect.
    std::shared_ptr<Reply> first;

    // The loop and the owner's callbacks, each a thread.
    zkctask::TaskGroup loopTask{"mqtt"};
    zkctask::TaskGroup tasks{"mqtt"};

    // Name lookups' answers, handed over by their threads.
    std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();

    // ---- The loop's own (touched by the loop thread only) ----
    mosquitto* mosq = nullptr;
    int ep = -1, wake = -1;
    int timers[kConnectTimeout + 1] = {-1, -1, -1, -1, -1, -1, -1};  // by Source
    int linkFd = -1;  // the loop's own descriptor of the library's socket
    uint32_t linkEvents = 0;

    enum class Phase { Idle, Resolving, TcpConnect, Handshake, Online, Waiting, Ended };
    Phase phase = Phase::Idle;
    bool everConnected = false;
    int version = MQTT_PROTOCOL_V311;
    bool versionSettled = false;
    bool triedOlderVersion = false;
    double backoff = 1;
    std::vector<std::string> addresses;
    size_t nextAddress = 0;

    // Why the link ended, as far as known.
    int lastRc = MOSQ_ERR_SUCCESS;
    int lastErrno = 0;
    std::string cutCause;    // the adapter ended it itself
    std::string tlsText;     // the TLS library's complaint
    std::string verifyText;  // why the broker's certificate was not trusted
    int connackCode = -1;    // the broker's answer to CONNECT, -1 before
    bool connackSeen = false;

    Clock::time_point lastRead, lastWrite, keepAliveDue;
    // A ping is out: nothing read for the keep-alive plus the ping time-out
    // ends the link.
    bool silenceArmed = false;
    bool disconnecting = false;
    std::shared_ptr<Reply> disconnectReply;

    std::map<int, std::pair<std::string, std::shared_ptr<Reply>>> pendingSubs;  // mid
    std::map<int, std::shared_ptr<Reply>> pendingUnsubs;                        // mid

    // ---- Set-up ----

    void buildTls(const zkcsettings::Settings& s) {
        checkClientPair(s.mqtt_cert_file, s.mqtt_key_file);
        ERR_clear_error();
        tls = SSL_CTX_new(TLS_client_method());
        if (!tls) openSslFailure("cannot make a TLS context");
        // The configured roots only: no system store. Whether the file holds
        // any root is not checked; without one no broker is trusted.
        if (SSL_CTX_load_verify_locations(tls, s.mqtt_ca_file.c_str(), nullptr) != 1) {
            ERR_clear_error();
        }
        if (SSL_CTX_use_certificate_chain_file(tls, s.mqtt_cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls, s.mqtt_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            openSslFailure("cannot load the client certificate and key");
        }
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, &Impl::onVerify);
        SSL_CTX_set_app_data(tls, this);
        SSL_CTX_set_info_callback(tls, &Impl::onTlsState);
    }

    // The library is handed a numeric address (the name was looked up on a
    // thread of its own), and would present and check that: before the
    // first handshake message is made, the broker's name goes in its place,
    // as the name to present (SNI) and the one the certificate must carry.
    static void onTlsState(const SSL* cssl, int where, int /*ret*/) {
        if (!(where & SSL_CB_HANDSHAKE_START)) return;
        SSL* ssl = const_cast<SSL*>(cssl);
        auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (!self || SSL_is_init_finished(ssl)) return;
        const std::string& host = self->target.host;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (isNumericHost(host)) {
            SSL_set_tlsext_host_name(ssl, nullptr);
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
    }

    static int onVerify(int ok, X509_STORE_CTX* store) {
        if (!ok) {
            auto* ssl = static_cast<SSL*>(
                X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
            auto* self =
                ssl ? static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
            if (self && self->verifyText.empty()) {
                self->verifyText = std::string("the broker's certificate is not trusted: ") +
                                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
            }
        }
        return ok;
    }

    // ---- Callbacks of the library (on the loop thread, inside its calls) ----

    static void onLibConnect(mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Impl*>(obj);
        self->connackSeen = true;
        self->connackCode = rc;
    }

    static void onLibMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
        static_cast<Impl*>(obj)->enqueue(msg);
    }

    static void onLibSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
        auto* self = static_cast<Impl*>(obj);
        auto it = self->pendingSubs.find(mid);
        if (it == self->pendingSubs.end()) return;
        auto [topic, reply] = it->second;
        self->pendingSubs.erase(it);
        bool refused = false;
        for (int i = 0; i < count; ++i) refused = refused || granted[i] >= 0x80;
        reply->Finish(refused ? "the broker refused the subscription to " + topic : "");
    }

    static void onLibUnsubscribe(mosquitto*, void* obj, int mid) {
        auto* self = static_cast<Impl*>(obj);
        auto it = self->pendingUnsubs.find(mid);
        if (it == self->pendingUnsubs.end()) return;
        it->second->Finish();
        self->pendingUnsubs.erase(it);
    }

    static void onLibLog(mosquitto*, void* obj, int level, const char* text) {
        // The library reports the TLS library's failures only through its log.
        if (level == MOSQ_LOG_ERR && text && std::strncmp(text, "OpenSSL Error", 13) == 0) {
            auto* self = static_cast<Impl*>(obj);
            std::string t = text;
            if (auto colon = t.find("]: "); colon != std::string::npos) t = t.substr(colon + 3);
            if (self->tlsText.empty()) self->tlsText = t;
        }
    }

    // ---- The delivery thread ----

    // A message read by the loop, waiting for its handler.
    struct Waiting {
        std::string topic;
        std::string payload;
    };
    std::mutex deliverMu;
    std::condition_variable deliverCv;
    std::deque<Waiting> waiting;  // guarded by deliverMu
    size_t waitingBytes = 0;      // guarded by deliverMu
    bool deliverStopped = false;  // guarded by deliverMu
    bool overflowed = false;      // the loop's: the queue was dropped, the cut is on its way
    zkctask::TaskGroup deliverTask{"mqtt"};

    // On the loop, inside the library's read. The library has already
    // queued the acknowledgement of a QoS 1 message: its output is one FIFO
    // that the loop must keep writing for the pings to leave, so the
    // acknowledgement goes out before the handler runs. With a clean session
    // a message left unacknowledged is never sent again anyway; what matters
    // is that the handlers see the messages in order and that the link lives.
    void enqueue(const mosquitto_message* msg) {
        if (closing || overflowed || !msg || !msg->topic) return;
        Waiting w{msg->topic, std::string(static_cast<const char*>(msg->payload),
                                          static_cast<size_t>(std::max(0, msg->payloadlen)))};
        std::string overflow;
        {
            std::lock_guard<std::mutex> g(deliverMu);
            if (deliverStopped) return;
            waitingBytes += w.topic.size() + w.payload.size();
            waiting.push_back(std::move(w));
            if (waiting.size() > kMaxWaitingMessages || waitingBytes > kMaxWaitingBytes) {
                overflow = waiting.size() > kMaxWaitingMessages
                               ? std::to_string(kMaxWaitingMessages) + " messages"
                               : std::to_string(kMaxWaitingBytes >> 20) + " MiB";
                // Dropped: the cut makes the broker send the will, and the
                // cloud learns that these requests go unanswered.
                waiting.clear();
                waitingBytes = 0;
            }
        }
        if (overflow.empty()) {
            deliverCv.notify_one();
            return;
        }
        overflowed = true;
        // Not from inside the library's read: through the loop's own queue.
        const std::string cause =
            "the message handlers fell behind: more than " + overflow + " wait for them";
        post({Command::Cut, "", cause, nullptr});
    }

    // The delivery thread's body: one message at a time, in arrival order,
    // until stopDelivery.
    void deliverAll() {
        for (;;) {
            Waiting w;
            {
                std::unique_lock<std::mutex> g(deliverMu);
                deliverCv.wait(g, [&] { return deliverStopped || !waiting.empty(); });
                if (deliverStopped) return;
                w = std::move(waiting.front());
                waiting.pop_front();
                waitingBytes -= w.topic.size() + w.payload.size();
            }
            deliver(w.topic, w.payload);
        }
    }

    // Drops what waits and waits for a handler in progress to return (from
    // the delivery thread itself, for none).
    void stopDelivery() {
        {
            std::lock_guard<std::mutex> g(deliverMu);
            deliverStopped = true;
            waiting.clear();
            waitingBytes = 0;
        }
        deliverCv.notify_all();
        deliverTask.StopAndJoin();
    }

    void deliver(const std::string& topic, const std::string& payload) {
        zkcerror::CatchAll(
            [&] {
                if (closing) return;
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
                        callbacks.DefaultMessageHandler({topic, payload});
                    }
                    return;
                }
                if (!handler) return;
                std::string device;
                if (!MatchDevicePart(topic, &device)) return;
                handler(device, payload);
            },
            zkcerror::LogError);
    }

    // ---- Owner's callbacks, a task each ----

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

    void reportConnected() {
        if (!callbacks.OnConnect || closing) return;
        auto cb = callbacks.OnConnect;
        try {
            spawn("mqtt-connect", [cb] { zkcerror::CatchAll(cb, zkcerror::LogError); });
        } catch (const std::exception& e) {
            // Up but silent (no subscriptions, no watchdog) would be worse
            // than lost: end it, so that the loop reconnects and the owner's
            // loss handling runs.
            cut(std::string("the task of the new connection could not be started: ") + e.what());
        }
    }

    void reportLost(const std::string& cause) {
        if (!callbacks.OnConnectionLost || closing) return;
        auto cb = callbacks.OnConnectionLost;
        zkcerror::CatchAll(
            [&] {
                spawn("mqtt-lost",
                      [cb, cause] { zkcerror::CatchAll([&] { cb(cause); }, zkcerror::LogError); });
            },
            zkcerror::LogError);
    }

    // ---- The loop ----

    void open() {
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        {
            std::lock_guard<std::mutex> g(lookups->mu);
            lookups->wake = wake;
        }
        watch(wake, kWake);
        for (uint32_t s = kKeepAlive; s <= kConnectTimeout; ++s) {
            timers[s] = timerFd();
            watch(timers[s], static_cast<Source>(s));
        }
    }

    void watch(int fd, Source tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = tag;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
    }

    void closeFds() {
        for (int& fd : timers) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (wake >= 0) ::close(wake);
        if (ep >= 0) ::close(ep);
        wake = ep = -1;
    }

    void post(Command c) {
        {
            std::lock_guard<std::mutex> g(queueMu);
            if (loopEnded) {
                if (c.reply)
                    c.reply->Finish(c.kind == Command::Disconnect || c.kind == Command::Stop
                                        ? ""
                                        : "not connected");
                return;
            }
            queue.push_back(std::move(c));
        }
        const uint64_t one = 1;
        if (wake >= 0) [[maybe_unused]]
            auto n = ::write(wake, &one, sizeof one);
    }

    void run() {
        loopThread = std::this_thread::get_id();
        startAttempt();
        epoll_event events[8];
        while (phase != Phase::Ended) {
            const int n = ::epoll_wait(ep, events, 8, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                logLine(std::string("epoll_wait: ") + std::strerror(errno));
                break;
            }
            for (int i = 0; i < n && phase != Phase::Ended; ++i) {
                const uint32_t tag = events[i].data.u32;
                if (tag == kSocket) {
                    onSocket(events[i].events);
                } else if (tag == kWake) {
                    drainFd(wake);
                    takeCommands();
                    takeResolved();
                } else {
                    drainFd(timers[tag]);
                    onTimer(static_cast<Source>(tag));
                }
                settle();
            }
        }
        dropClient();
        online = false;
        failPending("the adapter was closed");
        if (first) first->Finish("the adapter was closed");
        std::deque<Command> left;
        {
            std::lock_guard<std::mutex> g(queueMu);
            loopEnded = true;
            left.swap(queue);
        }
        for (auto& c : left) {
            if (c.reply)
                c.reply->Finish(c.kind == Command::Disconnect || c.kind == Command::Stop
                                    ? ""
                                    : "not connected");
        }
        if (disconnectReply) disconnectReply->Finish();
    }

    // ---- Attempts ----

    mosquitto* newClient() {
        mosquitto* m = mosquitto_new(nullptr, true, this);
        if (!m) throw std::runtime_error("cannot make an MQTT client");
        mosquitto_threaded_set(m, true);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, version);
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        if (!login.empty() || !password.empty()) {
            mosquitto_username_pw_set(m, login.c_str(), password.c_str());
        }
        if (lastWill) {
            mosquitto_will_set(m, lastWill->Topic.c_str(),
                               static_cast<int>(lastWill->Payload.size()), lastWill->Payload.data(),
                               0, false);
        }
        if (target.tls) {
            mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls);
            mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        }
        mosquitto_connect_callback_set(m, &Impl::onLibConnect);
        mosquitto_message_callback_set(m, &Impl::onLibMessage);
        mosquitto_subscribe_callback_set(m, &Impl::onLibSubscribe);
        mosquitto_unsubscribe_callback_set(m, &Impl::onLibUnsubscribe);
        mosquitto_log_callback_set(m, &Impl::onLibLog);
        return m;
    }

    // Forgets the client; its socket closes with it.
    void dropClient() {
        if (linkFd >= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, linkFd, nullptr);
            ::close(linkFd);
        }
        if (mosq) mosquitto_destroy(mosq);
        mosq = nullptr;
        linkFd = -1;
        linkEvents = 0;
    }

    void startAttempt() {
        dropClient();
        lastRc = MOSQ_ERR_SUCCESS;
        lastErrno = 0;
        cutCause.clear();
        tlsText.clear();
        verifyText.clear();
        connackSeen = false;
        connackCode = -1;
        armAt(timers[kConnectTimeout], after(connectTimeout));
        if (isNumericHost(target.host)) {
            addresses = {target.host};
            nextAddress = 0;
            tryNextAddress();
            return;
        }
        // The name is looked up on a thread of its own: a slow resolver must
        // not hold the loop.
        phase = Phase::Resolving;
        uint64_t id;
        {
            std::lock_guard<std::mutex> g(lookups->mu);
            id = ++lookups->wanted;
            lookups->resolved.reset();
        }
        try {
            lookupTasks().Spawn("mqtt-resolve", [shared = lookups, id, host = target.host,
                                                 port = target.port](std::stop_token) {
                std::string error;
                std::vector<std::string> found = lookUp(host, port, &error);
                std::lock_guard<std::mutex> g(shared->mu);
                if (id != shared->wanted || shared->wake < 0) return;
                shared->resolved.emplace(id, std::move(found));
                shared->error = error;
                const uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(shared->wake, &one, sizeof one);
            });
        } catch (const std::exception& e) {
            attemptFailed(std::string("cannot look up the broker's name: ") + e.what());
        }
    }

    void takeResolved() {
        if (phase != Phase::Resolving) return;
        std::vector<std::string> found;
        std::string error;
        {
            std::lock_guard<std::mutex> g(lookups->mu);
            if (!lookups->resolved || lookups->resolved->first != lookups->wanted) return;
            found = std::move(lookups->resolved->second);
            error = lookups->error;
            lookups->resolved.reset();
        }
        if (found.empty()) {
            attemptFailed("cannot resolve the broker's name " + target.host + ": " +
                          (error.empty() ? "no address" : error));
            return;
        }
        addresses = std::move(found);
        nextAddress = 0;
        tryNextAddress();
    }

    void tryNextAddress() {
        while (nextAddress < addresses.size()) {
            const std::string& address = addresses[nextAddress++];
            dropClient();
            mosq = newClient();
            errno = 0;
            const int rc = mosquitto_connect_bind_async(mosq, address.c_str(), target.port,
                                                        keepAlive, nullptr);
            const int err = errno;
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0) {
                phase = Phase::TcpConnect;
                if (registerSocket(EPOLLOUT)) return;
                break;
            }
            lastRc = rc;
            lastErrno = err;
            if (rc == MOSQ_ERR_TLS && tlsText.empty()) tlsText = drainOpenSslErrors();
        }
        attemptFailed(linkCause(false));
    }

    // The loop watches a descriptor of its own. Closing a descriptor takes
    // the socket out of the epoll set only if no other process holds it too
    // (a child forked meanwhile does), and the library closes its descriptor
    // by itself when a link ends: a dead socket left in the set would wake
    // the loop for ever and fail every later attempt with its hang-up. The
    // loop's descriptor stays open until the loop has taken it out.
    bool registerSocket(uint32_t events) {
        const int sock = mosquitto_socket(mosq);
        // No command the agent starts keeps the broker's link open.
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        linkFd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
        linkEvents = events;
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = kSocket;
        if (linkFd < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, linkFd, &ev) != 0) {
            lastErrno = errno;
            cutCause = std::string("cannot watch the socket: ") + std::strerror(errno);
            dropClient();
            return false;
        }
        return true;
    }

    // An attempt that did not end in a connection.
    void attemptFailed(const std::string& cause) {
        dropClient();
        if (closing) {
            phase = Phase::Ended;
            return;
        }
        // MQTT 3.1.1 not accepted: one more try with 3.1 on a fresh connection.
        if (!versionSettled && version == MQTT_PROTOCOL_V311 && !triedOlderVersion) {
            triedOlderVersion = true;
            version = MQTT_PROTOCOL_V31;
            // Unless the broker only refused the version, its first answer
            // is the one the caller hears should 3.1 fail as well.
            firstCause = connackSeen && connackCode == 1 ? "" : cause;
            startAttempt();
            return;
        }
        armAt(timers[kConnectTimeout], {});
        if (!everConnected) {
            // The first connection is not retried.
            if (!versionSettled && triedOlderVersion) version = MQTT_PROTOCOL_V311;
            phase = Phase::Ended;
            if (first) first->Finish(firstCause.empty() ? cause : firstCause);
            return;
        }
        phase = Phase::Waiting;
        armAt(timers[kBackoff], after(backoff));
        backoff = std::min(backoff * 2, maxBackoff);
    }
    std::string firstCause;  // the 3.1.1 attempt's failure, while 3.1 is tried

    void connected() {
        phase = Phase::Online;
        overflowed = false;
        everConnected = true;
        versionSettled = true;
        backoff = 1;
        firstCause.clear();
        armAt(timers[kConnectTimeout], {});
        lastRead = lastWrite = Clock::now();
        keepAliveDue = lastRead + std::chrono::seconds(keepAlive);
        armAt(timers[kKeepAlive], keepAliveDue);
        online = true;
        if (first) first->Finish();
        reportConnected();
    }

    void lost() {
        const std::string cause = linkCause(true);
        dropClient();
        online = false;
        armAt(timers[kKeepAlive], {});
        armAt(timers[kSilence], {});
        silenceArmed = false;
        failPending("the connection was lost: " + cause);
        if (closing || disconnecting) {
            phase = Phase::Ended;
            return;
        }
        reportLost(cause);
        phase = Phase::Waiting;
        armAt(timers[kBackoff], after(backoff));
        backoff = std::min(backoff * 2, maxBackoff);
    }

    // Why the link (or the attempt) ended, from what the loop saw.
    std::string linkCause(bool wasOnline) {
        if (!cutCause.empty()) return cutCause;
        if (connackSeen && connackCode != 0) {
            return std::string("the broker refused the connection: ") +
                   mosquitto_connack_string(connackCode);
        }
        if (!verifyText.empty()) return "TLS failure: " + verifyText;
        // The TLS library's word for a stream that ended without its closing message.
        if (tlsText.find("unexpected eof") != std::string::npos) {
            return "end of stream: the broker closed the connection";
        }
        switch (lastRc) {
            case MOSQ_ERR_CONN_LOST:
                return "end of stream: the broker closed the connection";
            case MOSQ_ERR_ERRNO:
                // The library reads a TLS stream's end (with or without the
                // TLS library's closing message) as a protocol error.
                if (lastErrno == EPROTO && tlsText.empty()) {
                    return "end of stream: the broker closed the connection";
                }
                if (lastErrno == EPROTO) return "TLS failure: " + tlsText;
                if (lastErrno == ECONNRESET || lastErrno == EPIPE) {
                    return std::string("socket error: ") + std::strerror(lastErrno);
                }
                return std::string(wasOnline ? "socket error: "
                                             : "cannot connect to the broker: ") +
                       errnoText(lastErrno);
            case MOSQ_ERR_TLS:
                return "TLS failure: " + (tlsText.empty() ? std::string("no detail") : tlsText);
            case MOSQ_ERR_KEEPALIVE:
                return "no answer to a ping within the keep-alive of " + secondsText(keepAlive);
            case MOSQ_ERR_SUCCESS:
                if (lastErrno) return std::string("socket error: ") + std::strerror(lastErrno);
                return "end of stream: the broker closed the connection";
            default:
                return std::string("the MQTT client ended the connection: ") +
                       mosquitto_strerror(lastRc);
        }
    }

    // Ends the live link or attempt on the adapter's own account.
    void cut(const std::string& cause) {
        if (!mosq || linkFd < 0) return;
        if (cutCause.empty()) cutCause = cause;
        if (phase == Phase::Online) {
            lost();
        } else {
            attemptFailed(linkCause(false));
        }
    }

    // ---- Events ----

    void onSocket(uint32_t events) {
        if (!mosq || linkFd < 0) return;
        switch (phase) {
            case Phase::TcpConnect: {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(linkFd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                    lastRc = MOSQ_ERR_ERRNO;
                    lastErrno = err ? err : ECONNREFUSED;
                    if (nextAddress < addresses.size()) {
                        tryNextAddress();
                    } else {
                        attemptFailed(linkCause(false));
                    }
                    return;
                }
                // The TLS handshake, then CONNECT and CONNACK.
                phase = Phase::Handshake;
                if (target.tls) {
                    handshake();
                } else {
                    write();
                }
                return;
            }
            case Phase::Handshake:
                if (target.tls && !tlsDone()) {
                    handshake();
                    return;
                }
                [[fallthrough]];
            case Phase::Online:
                if (events & EPOLLOUT) write();
                if (mosq && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) read();
                return;
            default:
                return;
        }
    }

    bool tlsDone() {
        auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
        return ssl && SSL_is_init_finished(ssl);
    }

    // The TLS handshake advances only in the library's read call; while it
    // runs the library also claims to want to write (its CONNECT is queued),
    // so the socket is watched for writing only when the TLS library itself
    // waits to write.
    void handshake() {
        ERR_clear_error();
        errno = 0;
        const int rc = mosquitto_loop_read(mosq, 1);
        const int err = errno;
        auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
        if (rc != MOSQ_ERR_SUCCESS || !ssl) {
            lastRc = rc ? rc : MOSQ_ERR_TLS;
            lastErrno = err;
            if (tlsText.empty()) tlsText = drainOpenSslErrors();
            attemptFailed(linkCause(false));
            return;
        }
        if (SSL_is_init_finished(ssl)) {
            write();  // the CONNECT
            return;
        }
        const int want = SSL_want(ssl);
        if (want != SSL_READING && want != SSL_WRITING) {
            // The TLS library stopped on a failure of the socket, which the
            // MQTT library takes for "try again": end of stream or reset.
            lastRc = err ? MOSQ_ERR_ERRNO : MOSQ_ERR_CONN_LOST;
            lastErrno = err;
            if (tlsText.empty()) tlsText = drainOpenSslErrors();
            if (!tlsText.empty()) lastRc = MOSQ_ERR_TLS;
            attemptFailed(linkCause(false));
            return;
        }
        setInterest(want == SSL_WRITING ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }

    void read() {
        for (;;) {
            errno = 0;
            const int rc = mosquitto_loop_read(mosq, 1);
            const int err = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) {
                lastRc = rc;
                lastErrno = err;
                endLink();
                return;
            }
            lastRead = Clock::now();
            if (silenceArmed) {
                silenceArmed = false;
                armAt(timers[kSilence], {});
            }
            if (connackSeen && phase == Phase::Handshake) {
                if (connackCode != 0) {
                    attemptFailed(linkCause(false));
                    return;
                }
                connected();
                if (!mosq) return;
            }
            // The TLS library may hold more of what was read than the socket shows.
            auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
            if (!ssl || SSL_pending(ssl) <= 0) return;
        }
    }

    void write() {
        if (!mosq || !mosquitto_want_write(mosq)) return;
        errno = 0;
        const int rc = mosquitto_loop_write(mosq, 1);
        const int err = errno;
        if (mosquitto_socket(mosq) < 0) {
            lastRc = rc;
            lastErrno = err;
            endLink();
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
            lastRc = rc;
            lastErrno = err;
            endLink();
            return;
        }
        lastWrite = Clock::now();
    }

    void endLink() {
        if (tlsText.empty()) tlsText = drainOpenSslErrors();
        if (phase == Phase::Online) {
            lost();
        } else if (disconnecting) {
            dropClient();
            phase = Phase::Ended;
        } else {
            attemptFailed(linkCause(false));
        }
    }

    // After each event: send what was queued and watch the socket for what
    // comes next.
    void settle() {
        if (!mosq || linkFd < 0) {
            if (disconnecting && phase != Phase::Ended) phase = Phase::Ended;
            return;
        }
        if (phase == Phase::Online || (phase == Phase::Handshake && (!target.tls || tlsDone()))) {
            write();
            if (!mosq || linkFd < 0) return;
            bool wantOut;
            if (target.tls) {
                auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
                wantOut = ssl && SSL_want(ssl) == SSL_WRITING;
            } else {
                wantOut = mosquitto_want_write(mosq);
            }
            setInterest(wantOut ? EPOLLIN | EPOLLOUT : EPOLLIN);
            if (disconnecting && !wantOut) finishDisconnect();
        }
    }

    void setInterest(uint32_t events) {
        if (linkFd < 0 || events == linkEvents) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = kSocket;
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, linkFd, &ev) == 0) linkEvents = events;
    }

    void onTimer(Source which) {
        const auto now = Clock::now();
        switch (which) {
            case kKeepAlive: {
                if (phase != Phase::Online || !mosq) return;
                // Traffic since the timer was set moves the moment on.
                const auto due = std::min(lastRead, lastWrite) + std::chrono::seconds(keepAlive);
                if (due > now) {
                    armAt(timers[kKeepAlive], due);
                    return;
                }
                // Nothing went one way or the other for the keep-alive: the
                // library's check sends its ping (its clock counts whole
                // seconds, and agrees by now).
                errno = 0;
                const int rc = mosquitto_loop_misc(mosq);
                if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) {
                    lastRc = rc;
                    lastErrno = errno;
                    endLink();
                    return;
                }
                const bool pinged = mosquitto_want_write(mosq);
                write();
                if (!mosq) return;
                armAt(timers[kKeepAlive],
                      now + (pinged ? std::chrono::seconds(keepAlive) : std::chrono::seconds(1)));
                // The answer is due within the ping time-out; any read
                // disarms the watch again.
                if (pingTimeout > 0 && !silenceArmed) {
                    silenceArmed = true;
                    armAt(timers[kSilence],
                          lastRead + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(keepAlive + pingTimeout)));
                }
                return;
            }
            case kSilence: {
                if (phase != Phase::Online || !mosq || !silenceArmed) return;
                const auto due =
                    lastRead + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(keepAlive + pingTimeout));
                if (due > now) {
                    armAt(timers[kSilence], due);
                    return;
                }
                cut("no answer to a ping within " + secondsText(pingTimeout) + " (keep-alive " +
                    secondsText(keepAlive) + ")");
                return;
            }
            case kBackoff:
                if (phase == Phase::Waiting) startAttempt();
                return;
            case kConnectTimeout:
                if (disconnecting) {
                    finishDisconnect();
                    return;
                }
                if (phase == Phase::Resolving || phase == Phase::TcpConnect ||
                    phase == Phase::Handshake) {
                    {
                        std::lock_guard<std::mutex> g(lookups->mu);
                        ++lookups->wanted;  // a late answer is not waited for
                    }
                    cutCause = "no connection within the connect time-out of " +
                               secondsText(connectTimeout);
                    attemptFailed(cutCause);
                }
                return;
            case kWake:
            case kSocket:
                return;
        }
    }

    // ---- Commands of the other threads ----

    void takeCommands() {
        std::deque<Command> batch;
        {
            std::lock_guard<std::mutex> g(queueMu);
            batch.swap(queue);
        }
        for (auto& c : batch) {
            switch (c.kind) {
                case Command::Publish:
                    if (phase == Phase::Online && mosq && !disconnecting) {
                        mosquitto_publish(mosq, nullptr, c.topic.c_str(),
                                          static_cast<int>(c.payload.size()), c.payload.data(), 0,
                                          false);
                    }
                    if (c.reply) c.reply->Finish();
                    break;
                case Command::Subscribe:
                case Command::Unsubscribe: {
                    if (phase != Phase::Online || !mosq) {
                        c.reply->Finish("not connected");
                        break;
                    }
                    int mid = 0;
                    const int rc = c.kind == Command::Subscribe
                                       ? mosquitto_subscribe(mosq, &mid, c.topic.c_str(), 1)
                                       : mosquitto_unsubscribe(mosq, &mid, c.topic.c_str());
                    if (rc != MOSQ_ERR_SUCCESS) {
                        c.reply->Finish(mosquitto_strerror(rc));
                    } else if (c.kind == Command::Subscribe) {
                        pendingSubs[mid] = {c.topic, c.reply};
                    } else {
                        pendingUnsubs[mid] = c.reply;
                    }
                    break;
                }
                case Command::Cut:
                    if (phase == Phase::Online) cut(c.payload);
                    break;
                case Command::Disconnect:
                    startDisconnect(c.reply, true);
                    break;
                case Command::Stop:
                    startDisconnect(c.reply, false);
                    if (phase != Phase::Ended) finishDisconnect();
                    break;
            }
        }
    }

    // Disconnect: the will's payload first; what is still queued gets up to
    // the quiesce time to leave (the connect time-out's timer counts it),
    // then the library's DISCONNECT closes the link. The reply is given when
    // the loop has ended.
    void startDisconnect(const std::shared_ptr<Reply>& reply, bool withWill) {
        if (reply) {
            if (disconnectReply) disconnectReply->Finish();
            disconnectReply = reply;
        }
        if (disconnecting) return;
        disconnecting = true;
        if (phase != Phase::Online || !mosq) {
            dropClient();
            phase = Phase::Ended;
            return;
        }
        if (withWill && lastWill) {
            mosquitto_publish(mosq, nullptr, lastWill->Topic.c_str(),
                              static_cast<int>(lastWill->Payload.size()), lastWill->Payload.data(),
                              0, false);
        }
        armAt(timers[kConnectTimeout], after(quiesce));
    }

    void finishDisconnect() {
        if (mosq && linkFd >= 0) {
            mosquitto_disconnect(mosq);
            write();  // the DISCONNECT; the library closes the socket after it
        }
        dropClient();
        online = false;
        phase = Phase::Ended;
    }

    void failPending(const std::string& why) {
        for (auto& [mid, p] : pendingSubs) p.second->Finish(why);
        pendingSubs.clear();
        for (auto& [mid, r] : pendingUnsubs) r->Finish(why);
        pendingUnsubs.clear();
    }

    // ---- For the other threads ----

    // Asks the loop to end and waits for it.
    void stopLoop(bool withWill) {
        if (!started) return;
        auto reply = std::make_shared<Reply>();
        post({withWill ? Command::Disconnect : Command::Stop, "", "", reply});
        if (std::this_thread::get_id() != loopThread) {
            // The quiesce time, and the system's slack.
            reply->Wait(std::chrono::duration<double>(quiesce + 5));
        }
    }
    bool started = false;
};

MqttMosquittoHandler::MqttMosquittoHandler() : impl(std::make_unique<Impl>()) {
    static const int init = mosquitto_lib_init();
    (void)init;
}

MqttMosquittoHandler::~MqttMosquittoHandler() {
    Close();
}

void MqttMosquittoHandler::Close() {
    Impl& m = *impl;
    m.stopLoop(false);
    m.closing = true;
    m.loopTask.StopAndJoin();
    m.stopDelivery();
    m.tasks.StopAndJoin();
    {
        // A lookup still running keeps its thread, not this adapter.
        std::lock_guard<std::mutex> g(m.lookups->mu);
        m.lookups->wake = -1;
    }
    m.online = false;
}

void MqttMosquittoHandler::setInitialParameters(
    const std::string& uri, const std::string& /*backupUri*/, const std::string& login,
    const std::string& password, const MqttCallback& callbacks, const MqttLastWill* lastWill) {
    const auto& s = zkcsettings::Current();
    Impl& m = *impl;
    m.uri = uri;
    m.target = targetOf(uri);
    m.login = login;
    m.password = password;
    m.callbacks = callbacks;
    // The library takes whole seconds, at least 5.
    m.keepAlive = std::max(5, static_cast<int>(std::ceil(s.mqtt_keepalive_s)));
    m.pingTimeout = std::max(0.0, s.mqtt_ping_timeout_s);
    m.connectTimeout = std::max(1.0, s.mqtt_connect_timeout_s);
    m.maxBackoff = std::max(1.0, s.mqtt_max_reconnect_s);
    m.quiesce = std::max(0.0, s.mqtt_quiesce_s);
    if (lastWill) {
        m.lastWill = *lastWill;
    } else {
        m.lastWill.reset();
    }
    m.buildTls(s);
}

void MqttMosquittoHandler::Connect() {
    Impl& m = *impl;
    if (!m.target.error.empty()) throw std::runtime_error(m.target.error);
    if (m.started) throw std::runtime_error("the adapter connects only once");
    m.open();
    m.first = std::make_shared<Reply>();
    Impl* self = &m;
    m.deliverTask.Spawn("mqtt-deliver", [self](std::stop_token) {
        zkcerror::CatchAll([self] { self->deliverAll(); }, zkcerror::LogError);
    });
    m.started = true;
    m.loopTask.Spawn("mqtt-loop", [self](std::stop_token) {
        zkcerror::CatchAll(
            [self] {
                try {
                    self->run();
                } catch (...) {
                    self->online = false;
                    if (self->first) self->first->Finish("the MQTT loop failed");
                    throw;
                }
            },
            zkcerror::LogError);
    });
    // The loop's connect time-out bounds the attempts; the slack covers the
    // second protocol version's attempt.
    if (!m.first->Wait(std::chrono::duration<double>(2 * m.connectTimeout + 10))) {
        m.stopLoop(false);
        m.loopTask.StopAndJoin();
        m.stopDelivery();
        throw std::runtime_error("no connection within the connect time-out of " +
                                 secondsText(m.connectTimeout));
    }
    if (!m.first->error.empty()) {
        // A failed first attempt is final: the loop has ended.
        m.loopTask.StopAndJoin();
        m.stopDelivery();
        throw std::runtime_error(m.first->error);
    }
}

void MqttMosquittoHandler::Disconnect() {
    Impl& m = *impl;
    if (!m.started) return;
    m.stopLoop(true);
    // The session is over: what waits is dropped, a handler in progress
    // finishes first.
    m.stopDelivery();
    m.online = false;
}

bool MqttMosquittoHandler::IsConnectionOpen() const {
    return impl->online;
}

void MqttMosquittoHandler::Publish(const std::string& topic, const std::string& payload) {
    Impl& m = *impl;
    // The loop sends it; the caller never waits for the network, and a
    // message the connection cannot take now is lost (QoS 0).
    if (!m.started || !m.online) return;
    m.post({Command::Publish, topic, payload, nullptr});
}

void MqttMosquittoHandler::Subscribe(const std::string& topic, MsgHandler handler) {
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
    if (!m.started) return;
    auto reply = std::make_shared<Reply>();
    m.post({Command::Subscribe, topic, "", reply});
    // A handler that subscribes cannot wait for the loop it runs on.
    if (std::this_thread::get_id() == m.loopThread) return;
    if (!reply->Wait(std::chrono::duration<double>(m.connectTimeout)) || m.closing) return;
    if (reply->error.empty()) return;
    // A refused topic leaves the connection as it is: the other topics and
    // the announcement still work, and ending the link would only bring the
    // same refusal again on the next one.
    const bool refused = reply->error.rfind("the broker refused", 0) == 0;
    const std::string text =
        refused ? reply->error : "the subscription to " + topic + " failed: " + reply->error;
    logLine(text);
    if (refused) throw SubscriptionRefused(text);
    throw std::runtime_error(text);
}

void MqttMosquittoHandler::Unsubscribe(const std::string& topic) {
    Impl& m = *impl;
    {
        std::lock_guard<std::mutex> g(m.subsMu);
        m.subs.erase(std::remove_if(m.subs.begin(), m.subs.end(),
                                    [&](const auto& e) { return e.first == topic; }),
                     m.subs.end());
    }
    if (!m.started) return;
    auto reply = std::make_shared<Reply>();
    m.post({Command::Unsubscribe, topic, "", reply});
    if (std::this_thread::get_id() == m.loopThread) return;
    if (reply->Wait(std::chrono::duration<double>(m.connectTimeout)) && !reply->error.empty() &&
        !m.closing) {
        logLine("unsubscribe from " + topic + ": " + reply->error);
    }
}

}  // namespace zkcmqtt
