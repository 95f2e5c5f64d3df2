#include "cloudclient.hpp"

#include <mqtt/async_client.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "components/zkcmqtt/zkcmqtt.hpp"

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

std::string DeviceMessage(const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, data] : objects) {
        list.push_back(
            {{"Data", nlohmann::json::parse(data)}, {"Hash", ""}, {"Path", path}, {"Prior", 0}});
    }
    return nlohmann::json{{"MessageId", id}, {"Objects", list}}.dump();
}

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

std::string Line(const Received& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) body = r.body;
    return nlohmann::json{{"body", body}, {"topic", r.topic}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct CloudClient::Impl {
    std::unique_ptr<mqtt::async_client> client;
    mqtt::connect_options opts;
    std::vector<std::string> topics;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Received> kept;
    bool keep = true;
    std::function<void(const Received&)> callback;

    std::string tickTopic;
    std::thread ticker;
    bool stopTicking = false;  // guarded by mu

    void subscribeAll() {
        for (const auto& t : topics) client->subscribe(t, 1);
    }

    void onMessage(const mqtt::const_message_ptr& msg) {
        try {
            if (msg->get_topic() == tickTopic) return;
            Received r{msg->get_topic(), msg->to_string(), std::chrono::steady_clock::now(),
                       msg->get_qos(), msg->is_retained()};
            std::function<void(const Received&)> cb;
            {
                std::lock_guard<std::mutex> g(mu);
                cb = callback;
            }
            if (cb) cb(r);
            std::lock_guard<std::mutex> g(mu);
            if (keep) kept.push_back(std::move(r));
            cv.notify_all();
        } catch (...) {
            // Nothing may escape into the client's thread.
        }
    }
};

CloudClient::CloudClient(Options options)
    : opt_(std::move(options)), impl_(std::make_unique<Impl>()) {}

CloudClient::~CloudClient() {
    Disconnect();
    if (impl_->client) {
        try {
            impl_->client->disable_callbacks();
        } catch (...) {
        }
    }
}

void CloudClient::Connect() {
    Impl& m = *impl_;
    // No client identifier, as the gateways: the broker gives each connection
    // a fresh one. A clustered broker keeps a subscriber's queue under its
    // identifier on one node; reconnecting under the same one after that node
    // is lost would wait on the dead queue and never subscribe again.
    m.client = std::make_unique<mqtt::async_client>(
        opt_.broker, std::string(), static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::ssl_options ssl;
    ssl.set_trust_store(opt_.ca);
    ssl.set_key_store(opt_.cert);
    ssl.set_private_key(opt_.key);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    m.opts.set_ssl(std::move(ssl));
    m.opts.set_user_name(opt_.user);
    m.opts.set_password(opt_.password);
    m.opts.set_clean_session(true);
    m.opts.set_keep_alive_interval(30);
    m.opts.set_connect_timeout(30);
    m.opts.set_automatic_reconnect(1, 2);
    m.topics.clear();
    for (const auto& s : GatewaySuffixes()) m.topics.push_back(Topic(s));
    m.tickTopic = Topic("/console/tick/" + NewMessageId());

    Impl* self = &m;
    m.client->set_message_callback([self](mqtt::const_message_ptr msg) { self->onMessage(msg); });
    // After an automatic reconnection the clean session has forgotten them.
    // Every connection sends small writes at once: a request would otherwise
    // wait for the broker's delayed acknowledgement of the packet before it.
    const std::string broker = opt_.broker;
    m.client->set_connected_handler([self, broker](const std::string&) {
        try {
            zkcmqtt::SetNoDelayTowards(broker);
            self->subscribeAll();
        } catch (...) {
        }
    });
    m.client->connect(m.opts)->wait();
    for (const auto& t : m.topics) m.client->subscribe(t, 1)->wait_for(std::chrono::seconds(30));
}

void CloudClient::KeepLoopBusy(std::chrono::milliseconds interval) {
    Impl& m = *impl_;
    if (!m.client || m.ticker.joinable()) return;
    m.client->subscribe(m.tickTopic, 0)->wait_for(std::chrono::seconds(30));
    m.ticker = std::thread([&m, interval] {
        std::unique_lock<std::mutex> g(m.mu);
        while (!m.cv.wait_for(g, interval, [&] { return m.stopTicking; })) {
            g.unlock();
            try {
                m.client->publish(m.tickTopic, "tick", 4, 0, false);
            } catch (...) {
            }
            g.lock();
        }
    });
}

void CloudClient::Disconnect() {
    if (!impl_->client) return;
    if (impl_->ticker.joinable()) {
        {
            std::lock_guard<std::mutex> g(impl_->mu);
            impl_->stopTicking = true;
        }
        impl_->cv.notify_all();
        impl_->ticker.join();
    }
    try {
        impl_->client->disconnect(0)->wait_for(std::chrono::seconds(5));
    } catch (...) {
    }
}

bool CloudClient::Connected() const {
    return impl_->client && impl_->client->is_connected();
}

void CloudClient::Send(const std::string& suffix, const std::string& body) {
    if (!impl_->client) throw std::runtime_error("not connected");
    impl_->client->publish(Topic(suffix), body.data(), body.size(), 1, false)->wait();
}

void CloudClient::SendAsync(const std::string& suffix, const std::string& body, int qos) {
    if (!impl_->client) throw std::runtime_error("not connected");
    impl_->client->publish(Topic(suffix), body.data(), body.size(), qos, false);
}

void CloudClient::SendTo(const std::string& topic, const std::string& body) {
    if (!impl_->client) throw std::runtime_error("not connected");
    impl_->client->publish(topic, body.data(), body.size(), 1, false)->wait();
}

void CloudClient::SendToAsync(const std::string& topic, const std::string& body, int qos) {
    if (!impl_->client) throw std::runtime_error("not connected");
    impl_->client->publish(topic, body.data(), body.size(), qos, false);
}

void CloudClient::OnMessage(std::function<void(const Received&)> callback) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->callback = std::move(callback);
}

void CloudClient::KeepMessages(bool keep) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->keep = keep;
}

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
