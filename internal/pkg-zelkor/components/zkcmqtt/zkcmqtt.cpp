#include "components/zkcmqtt/zkcmqtt.hpp"

#include <mqtt/async_client.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"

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

}  // namespace

bool MatchDevicePart(const std::string& topic, std::string* device) {
    // [A-z] on purpose: the letters and the six characters between "Z" and "a".
    static const std::regex pattern("/virtual/([A-z0-9_]+)/");
    std::smatch m;
    if (!std::regex_search(topic, m, pattern)) return false;
    if (device) *device = m[1].str();
    return true;
}

void TaskGroup::Spawn(std::function<void()> body) {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return;
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    tasks.push_back({std::move(thread), done});
}

void TaskGroup::JoinAll() {
    std::list<Task> all;
    {
        std::lock_guard<std::mutex> g(mu);
        closed = true;
        all.swap(tasks);
    }
    for (auto& t : all) {
        if (t.thread.joinable()) t.thread.join();
    }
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

    TaskGroup tasks;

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
                if (!callbacks.OnConnect) return;
                auto cb = callbacks.OnConnect;
                tasks.Spawn([cb] { zkcerror::CatchAll(cb, zkcerror::LogError); });
            },
            zkcerror::LogError);
    }

    void onConnectionLost(const std::string& cause) {
        zkcerror::CatchAll(
            [&] {
                if (!callbacks.OnConnectionLost) return;
                auto cb = callbacks.OnConnectionLost;
                tasks.Spawn(
                    [cb, cause] { zkcerror::CatchAll([&] { cb(cause); }, zkcerror::LogError); });
            },
            zkcerror::LogError);
    }

    // Set once the adapter is being closed: waits for the broker end early.
    std::atomic<bool> closing{false};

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
    m.closing = true;
    if (m.client) {
        // Stops the automatic reconnection as well.
        try {
            m.client->disconnect(0)->wait_for(std::chrono::seconds(5));
        } catch (...) {
        }
    }
    {
        std::lock_guard<std::mutex> g(m.deliveryMu);
        m.closed = true;
    }
    m.tasks.JoinAll();
    if (m.client) {
        try {
            m.client->disable_callbacks();
        } catch (...) {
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
    m.client->set_connection_lost_handler(
        [self](const std::string& cause) { self->onConnectionLost(cause); });
    try {
        m.client->connect(m.opts)->wait();
    } catch (...) {
        // With automatic reconnection on, the client would go on trying in
        // the background; a failed first attempt is final, so the client goes.
        try {
            m.client->disable_callbacks();
        } catch (...) {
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
        }
    }
    m.closing = true;
    try {
        m.client->disconnect(static_cast<int>(quiesce.count()))
            ->wait_for(quiesce + std::chrono::seconds(5));
    } catch (...) {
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
    try {
        m.await(m.client->subscribe(topic, 1));
    } catch (...) {
    }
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
    }
}

}  // namespace zkcmqtt
