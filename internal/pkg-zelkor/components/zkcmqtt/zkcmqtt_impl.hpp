// The adapter's inside, shared by its files: the helpers and the one
// Impl that the loop, the delivery thread and the callers' threads work on.
// Not part of the package's face (zkcmqtt.hpp).
#pragma once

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
#include <random>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <vector>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcmqtt {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void openSslFailure(const std::string& what) {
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
inline void checkClientPair(const std::string& certFile, const std::string& keyFile) {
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
inline bool filterMatches(const std::string& filter, const std::string& topic) {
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

// Numeric form of each address of a resolver answer, in its order, once each.
inline std::vector<std::string> numericAddresses(const addrinfo* list) {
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

inline bool isNumericHost(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

inline std::atomic<int> failingStarts{0};

inline std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

inline std::string errnoText(int err) {
    return err ? std::strerror(err) : "unknown error";
}

inline std::mutex lookupMu;
inline std::function<std::vector<std::string>(const std::string&)>
    lookupForTest;  // guarded by lookupMu

// The broker's addresses, numeric; an empty list and `error` when none.
inline std::vector<std::string> lookUp(const std::string& host, int port, std::string* error) {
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
inline zkctask::TaskGroup& lookupTasks() {
    static auto* group = new zkctask::TaskGroup("mqtt");
    return *group;
}

inline void logLine(const std::string& text) {
    const std::string line = "mqtt: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The TLS library's queued failures as one text, oldest first; the queue is emptied.
inline std::string drainOpenSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

inline int timerFd() {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    return fd;
}

// Arms `fd` to fire once at `when`; a time point of zero disarms it.
inline void armAt(int fd, Clock::time_point when) {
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

inline Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One read takes a timerfd's or an eventfd's whole count.
inline void drainFd(int fd) {
    uint64_t n;
    [[maybe_unused]] auto got = ::read(fd, &n, sizeof n);
}

std::vector<int> openDescriptors();
void muteWakePair(const std::vector<int>& before);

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
enum Source : uint32_t { kWake = 1, kSocket, kKeepAlive, kBackoff, kConnectTimeout };

struct MqttMosquittoHandler::Impl {
    // Prepared by setInitialParameters, read-only afterwards.
    std::string uri;
    BrokerAddress target;
    std::string login, password;
    std::optional<MqttLastWill> lastWill;
    MqttCallback callbacks;
    int keepAlive = 30;
    double pingTimeout = 10, connectTimeout = 300, quiesce = 1;
    ReconnectPolicy reconnect;
    double lookupReuse = 60;  // seconds a resolver's answer serves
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
    int timers[kConnectTimeout + 1] = {-1, -1, -1, -1, -1, -1};  // by Source
    int linkFd = -1;  // the loop's own descriptor of the library's socket
    uint32_t linkEvents = 0;

    enum class Phase { Idle, Resolving, TcpConnect, Handshake, Online, Waiting, Ended };
    Phase phase = Phase::Idle;
    bool everConnected = false;
    int version = MQTT_PROTOCOL_V311;
    bool versionSettled = false;
    bool triedOlderVersion = false;
    // Reconnection: attempts since the last connection that held, and
    // when the current one was made.
    int attempt = 0;
    std::mt19937_64 rng{std::random_device{}()};
    Clock::time_point linkSince;
    std::vector<std::string> addresses;
    size_t nextAddress = 0;
    // The resolver's last answer, reused until it is too old or every
    // address in it has failed since; the address being tried.
    std::vector<std::string> knownAddresses;
    Clock::time_point knownAt;
    std::vector<std::string> failedAddresses;
    std::string currentAddress;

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
    void buildTls(const zkcsettings::Settings& s);
    static void onTlsState(const SSL* cssl, int where, int /*ret*/);
    static int onVerify(int ok, X509_STORE_CTX* store);

    // ---- Callbacks of the library (on the loop thread, inside its calls) ----
    static void onLibConnect(mosquitto*, void* obj, int rc);
    static void onLibMessage(mosquitto*, void* obj, const mosquitto_message* msg);
    static void onLibSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
    static void onLibUnsubscribe(mosquitto*, void* obj, int mid);
    static void onLibLog(mosquitto*, void* obj, int level, const char* text);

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

    void enqueue(const mosquitto_message* msg);
    void deliverAll();
    void stopDelivery();
    void deliver(const std::string& topic, const std::string& payload);

    // ---- Owner's callbacks, a task each ----
    void spawn(const char* name, std::function<void()> body);
    void reportConnected();
    void reportLost(const std::string& cause);

    // ---- The loop ----
    void open();
    void watch(int fd, Source tag);
    void closeFds();
    void post(Command c);
    void run();

    // ---- Attempts ----
    mosquitto* newClient();
    void dropClient();
    void startAttempt();
    void takeResolved();
    void tryNextAddress();
    bool registerSocket(uint32_t events);
    void attemptFailed(const std::string& cause);
    void takeReconnectSettings(const zkcsettings::Settings& s);
    void waitToReconnect(double linkHeld);
    void addressFailed();
    bool reuseAddresses();
    std::string firstCause;  // the 3.1.1 attempt's failure, while 3.1 is tried

    void connected();
    void lost();
    std::string linkCause(bool wasOnline);
    void cut(const std::string& cause);

    // ---- Events ----
    void onSocket(uint32_t events);
    bool tlsDone();
    void handshake();
    void read();
    void write();
    void endLink();
    void settle();
    void setInterest(uint32_t events);
    void onTimer(Source which);
    Clock::time_point keepAliveDeadline() const;
    Clock::time_point silenceDeadline() const;

    // ---- Commands of the other threads ----
    void takeCommands();
    void startDisconnect(const std::shared_ptr<Reply>& reply, bool withWill);
    void finishDisconnect();
    void failPending(const std::string& why);

    // ---- For the other threads ----
    void stopLoop(bool withWill);
    bool started = false;
};

}  // namespace zkcmqtt
