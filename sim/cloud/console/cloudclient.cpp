/*
 * Plays the cloud's side of the MQTT link to the gateways: it builds the JSON bodies and holds one
 * broker connection. Connect starts a network thread that drives the mosquitto loop; the library's
 * callbacks run there, record the CONNACK, acknowledgements and messages under one mutex, and
 * signal one condition variable. Connect, SendTo and WaitFor block on that variable until their
 * event or a time limit comes. Publishing needs an earlier Connect, and Disconnect ends the thread
 * before it frees the client. Messages already received stay stored across connections.
 */
#include "cloudclient.hpp"

#include <mosquitto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

namespace cloudconsole {

const std::vector<std::string>& GatewaySuffixes() {
    static const std::vector<std::string> suffixes = {
        "/status/connection", "/cloud/sync",      "/cloud/sync/all",
        "/cloud/put",         "/device/put/done", "/device/sync/fail",
        "/device/get/fail",   "/device/put/fail", "/device/put/done/fail"};
    return suffixes;
}

std::string NewMessageId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    // The high nibble becomes the UUID version, so 0xa7 turns into 0x47; the next line sets the
    // top two bits to 10, so 0xff turns into 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string PathMessage(const std::string& id, const std::vector<std::string>& paths) {
    return nlohmann::json{{"MessageId", id}, {"Path", paths}}.dump();
}

std::string StatusMessage(const std::string& id, const std::string& status) {
    return nlohmann::json{{"MessageId", id}, {"Status", status}}.dump();
}

// Each pair is a path and its data as JSON text. The text is parsed and embedded as a value, so
// malformed data throws here rather than going out; order and repeated paths are kept.
std::string DeviceMessage(const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, data] : objects) {
        list.push_back(
            {{"Data", nlohmann::json::parse(data)}, {"Hash", ""}, {"Path", path}, {"Prior", 0}});
    }
    return nlohmann::json{{"MessageId", id}, {"Objects", list}}.dump();
}

// Only the first line counts, and an empty file gives an empty password. getline leaves the '\r'
// of a CRLF file, which would otherwise become part of the password; spaces are kept.
std::string ReadPasswordFile(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the password file " + file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

std::string MessageIdOf(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        auto it = j.find("MessageId");
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

// A body that is not JSON is carried as a JSON string. It may hold bytes that are not UTF-8, on
// which dump would throw by default; the replace handler writes U+FFFD for them.
std::string Line(const Received& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) body = r.body;
    return nlohmann::json{{"body", body}, {"topic", r.topic}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// "ssl://host:port" (or tls, mqtts; tcp and mqtt without TLS).
struct Endpoint {
    std::string host;
    int port = 0;
    bool tls = true;
};

Endpoint endpointOf(const std::string& uri) {
    Endpoint e;
    std::string rest = uri;
    if (auto at = rest.find("://"); at != std::string::npos) {
        const std::string scheme = rest.substr(0, at);
        e.tls = scheme != "tcp" && scheme != "mqtt";
        rest = rest.substr(at + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        e.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < rest.size()) port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        e.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        e.host = rest;
    }
    e.port = port.empty() ? (e.tls ? 8883 : 1883) : std::atoi(port.c_str());
    if (e.host.empty() || e.port <= 0) throw std::runtime_error("bad broker URI " + uri);
    return e;
}

void check(int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(
            what + ": " + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
    }
}

}  // namespace

// A network thread of the client's own drives the library (whose own thread
// gives up for good when a TLS link ends); requests wait on the library's
// callbacks.
struct CloudClient::Impl {
    mosquitto* client = nullptr;
    // Filled by Connect before the network thread starts and only read after that, so it needs no
    // lock.
    std::vector<std::string> topics;
    std::thread network;
    std::atomic<bool> stop{false};

    // The library wakes it through its socket pair when a request is queued.
    void serve() {
        while (!stop) {
            if (mosquitto_loop(client, 1000, 1) == MOSQ_ERR_SUCCESS) continue;
            // Pauses a second before reconnecting, in short steps so that Disconnect need not wait
            // it out. If the reconnection fails, the next mosquitto_loop fails too and the cycle
            // repeats.
            for (int i = 0; i < 10 && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!stop) mosquitto_reconnect(client);
        }
    }

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Received> kept;
    bool keep = true;
    std::function<void(const Received&)> callback;

    // Guarded by mu.
    bool connected = false;
    int connackCode = -1;        // the last CONNACK's code, -1 before any
    std::set<int> acknowledged;  // message ids of SUBACKs and PUBACKs

    ~Impl() {
        if (client) mosquitto_destroy(client);
    }

    // The id is stored, not just signalled, because the network thread may see the acknowledgement
    // before the requester begins to wait.
    void acknowledge(int mid) {
        std::lock_guard<std::mutex> g(mu);
        acknowledged.insert(mid);
        cv.notify_all();
    }

    bool waitAcknowledged(int mid, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(mu);
        const bool ok = cv.wait_for(g, limit, [&] { return acknowledged.count(mid) > 0; });
        // The library reuses message ids, so a used one is removed lest it satisfy a later wait.
        acknowledged.erase(mid);
        return ok;
    }

    static void onConnect(mosquitto* m, void* obj, int rc) {
        auto* self = static_cast<Impl*>(obj);
        // After an automatic reconnection the clean session has forgotten them.
        if (rc == 0) {
            for (const auto& t : self->topics) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        }
        // Comes after the subscribe calls: setting connackCode wakes Connect, whose marker
        // subscription must queue up behind them.
        std::lock_guard<std::mutex> g(self->mu);
        self->connackCode = rc;
        self->connected = rc == 0;
        self->cv.notify_all();
    }

    static void onDisconnect(mosquitto*, void* obj, int) {
        auto* self = static_cast<Impl*>(obj);
        std::lock_guard<std::mutex> g(self->mu);
        self->connected = false;
        self->cv.notify_all();
    }

    static void onSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
        static_cast<Impl*>(obj)->acknowledge(mid);
    }

    static void onPublish(mosquitto*, void* obj, int mid) {
        static_cast<Impl*>(obj)->acknowledge(mid);
    }

    static void onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* self = static_cast<Impl*>(obj);
        try {
            Received r{msg->topic,
                       std::string(static_cast<const char*>(msg->payload),
                                   static_cast<size_t>(std::max(0, msg->payloadlen))),
                       std::chrono::steady_clock::now(), msg->qos, msg->retain};
            std::function<void(const Received&)> cb;
            {
                std::lock_guard<std::mutex> g(self->mu);
                cb = self->callback;
            }
            // Runs on the network thread without the lock, so the callback may call methods that
            // take it. It must not wait for anything that thread delivers: SendTo inside it would
            // block until its 30 seconds ran out. If it throws, the message is not stored.
            if (cb) cb(r);
            std::lock_guard<std::mutex> g(self->mu);
            if (self->keep) self->kept.push_back(std::move(r));
            self->cv.notify_all();
        } catch (...) {
            // Nothing may escape into the library's thread.
        }
    }

    int publish(const std::string& topic, const std::string& body, int qos) {
        if (!client) throw std::runtime_error("not connected");
        int mid = 0;
        check(mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(body.size()),
                                body.data(), qos, false),
              "publish on " + topic);
        return mid;
    }
};

CloudClient::CloudClient(Options options)
    : opt_(std::move(options)), impl_(std::make_unique<Impl>()) {
    // A local static runs the library's initialisation once per process, before the first client
    // makes any other call to it.
    static const int init = mosquitto_lib_init();
    (void)init;
}

CloudClient::~CloudClient() {
    Disconnect();
}

// Returns only when the broker has accepted the connection and acknowledged the subscriptions, and
// throws otherwise. A failure after the network thread has started leaves it running and retrying
// until Disconnect or the destructor stops it.
void CloudClient::Connect() {
    Impl& m = *impl_;
    const Endpoint e = endpointOf(opt_.broker);
    m.topics.clear();
    for (const auto& s : GatewaySuffixes()) m.topics.push_back(Topic(s));
    if (m.client) mosquitto_destroy(m.client);
    // No client identifier, as the gateways: the broker gives each connection
    // a fresh one. A clustered broker keeps a subscriber's queue under its
    // identifier on one node; reconnecting under the same one after that node
    // is lost would wait on the dead queue and never subscribe again.
    m.client = mosquitto_new(nullptr, true, &m);
    if (!m.client) throw std::runtime_error("cannot make an MQTT client");
    // Needed because other threads publish while the network thread runs the loop, without the
    // library's own mosquitto_loop_start.
    mosquitto_threaded_set(m.client, true);
    if (e.tls) {
        check(mosquitto_tls_set(m.client, opt_.ca.c_str(), nullptr, opt_.cert.c_str(),
                                opt_.key.c_str(), nullptr),
              "TLS set-up");
    }
    check(mosquitto_username_pw_set(m.client, opt_.user.c_str(), opt_.password.c_str()),
          "credentials");
    // A request would otherwise wait for the broker's delayed acknowledgement
    // of the packet before it.
    mosquitto_int_option(m.client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m.client, &Impl::onConnect);
    mosquitto_disconnect_callback_set(m.client, &Impl::onDisconnect);
    mosquitto_subscribe_callback_set(m.client, &Impl::onSubscribe);
    mosquitto_publish_callback_set(m.client, &Impl::onPublish);
    mosquitto_message_callback_set(m.client, &Impl::onMessage);
    {
        // A code left from an earlier connection would end the wait below at once.
        std::lock_guard<std::mutex> g(m.mu);
        m.connackCode = -1;
    }
    check(mosquitto_connect(m.client, e.host.c_str(), e.port, 30), "connect to " + opt_.broker);
    // Disconnect leaves stop set, and serve would return immediately.
    m.stop = false;
    m.network = std::thread([&m] { m.serve(); });
    std::unique_lock<std::mutex> g(m.mu);
    if (!m.cv.wait_for(g, std::chrono::seconds(30), [&] { return m.connackCode >= 0; })) {
        throw std::runtime_error("no answer from the broker " + opt_.broker);
    }
    if (m.connackCode != 0) {
        throw std::runtime_error(std::string("the broker refused the connection: ") +
                                 mosquitto_connack_string(m.connackCode));
    }
    // The subscriptions went out from the connect callback; a marker topic's
    // acknowledgement, which comes after theirs, says they are in place.
    g.unlock();
    int mid = 0;
    const std::string marker = Topic("/console/ready/" + NewMessageId());
    check(mosquitto_subscribe(m.client, &mid, marker.c_str(), 0), "subscribe");
    if (!m.waitAcknowledged(mid, std::chrono::seconds(30))) {
        throw std::runtime_error("the broker did not acknowledge the subscriptions");
    }
}

void CloudClient::Disconnect() {
    Impl& m = *impl_;
    if (!m.client) return;
    // Set before disconnecting, or serve would take the closed link for a lost one and reconnect.
    // The thread is joined before the handle is destroyed because its loop still uses it. The join
    // also rules out calling this from the message callback, which runs on that thread.
    m.stop = true;
    mosquitto_disconnect(m.client);
    if (m.network.joinable()) m.network.join();
    mosquitto_destroy(m.client);
    m.client = nullptr;
    std::lock_guard<std::mutex> g(m.mu);
    m.connected = false;
}

bool CloudClient::Connected() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->connected;
}

void CloudClient::Send(const std::string& suffix, const std::string& body) {
    SendTo(Topic(suffix), body);
}

void CloudClient::SendAsync(const std::string& suffix, const std::string& body, int qos) {
    impl_->publish(Topic(suffix), body, qos);
}

// QoS 1 makes the broker acknowledge the message. That shows the broker has it, not that a gateway
// has received it.
void CloudClient::SendTo(const std::string& topic, const std::string& body) {
    const int mid = impl_->publish(topic, body, 1);
    if (!impl_->waitAcknowledged(mid, std::chrono::seconds(30))) {
        throw std::runtime_error("the broker did not acknowledge a publication on " + topic);
    }
}

void CloudClient::SendToAsync(const std::string& topic, const std::string& body, int qos) {
    impl_->publish(topic, body, qos);
}

void CloudClient::OnMessage(std::function<void(const Received&)> callback) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->callback = std::move(callback);
}

// While off, new messages still reach the callback, but WaitFor, Messages and Count do not see
// them; those stored earlier stay.
void CloudClient::KeepMessages(bool keep) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->keep = keep;
}

// Tests stored messages from index from onwards, then new ones as they arrive. Passing a Count()
// taken before a request skips older messages: with 3 stored, from = 3 starts at the fourth. pred
// runs with the mutex held, so it must not call this client's locking methods.
std::optional<Received> CloudClient::WaitFor(const std::function<bool(const Received&)>& pred,
                                             std::chrono::duration<double> limit, size_t from) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    std::unique_lock<std::mutex> g(impl_->mu);
    for (size_t i = from;;) {
        for (; i < impl_->kept.size(); ++i) {
            if (pred(impl_->kept[i])) return impl_->kept[i];
        }
        if (impl_->cv.wait_until(g, deadline) == std::cv_status::timeout) {
            // A message may have been stored between the deadline and the return of the lock, so
            // the new ones get a last look.
            for (; i < impl_->kept.size(); ++i) {
                if (pred(impl_->kept[i])) return impl_->kept[i];
            }
            return std::nullopt;
        }
    }
}

std::vector<Received> CloudClient::Messages() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->kept;
}

size_t CloudClient::Count() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->kept.size();
}

}  // namespace cloudconsole
