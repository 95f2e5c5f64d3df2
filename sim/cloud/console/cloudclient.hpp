// The cloud side of the sync session: an MQTT client that connects to the
// broker as the cloud, sends requests to one gateway's topics and keeps the
// gateway's reports as they arrive. Used by the console, the tests and the
// benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cloudconsole {

struct Options {
    std::string broker;  // ssl://host:port
    std::string ca;      // PEM: the roots the broker's certificate must chain to
    std::string cert;    // PEM: the cloud's client certificate
    std::string key;     // PEM: its key
    std::string user;
    std::string password;
    std::string login;  // the gateway's broker login: its topics are /virtual/<login>/...
};

struct Received {
    std::string topic;
    std::string body;
    std::chrono::steady_clock::time_point at;
    int qos = 0;
    bool retained = false;
};

// What a gateway publishes, under its topic root.
const std::vector<std::string>& GatewaySuffixes();

// A fresh version-4 UUID in its 36-character form.
std::string NewMessageId();

// Message bodies the cloud sends (keys sorted as the gateway writes them).
std::string PathMessage(const std::string& id, const std::vector<std::string>& paths);
std::string StatusMessage(const std::string& id, const std::string& status);
// objects: (path, JSON text of the data)
std::string DeviceMessage(const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& objects);

// The first line of a password file, without its line end; throws when the
// file cannot be read.
std::string ReadPasswordFile(const std::string& file);

// The MessageId of a JSON body, or "" when it has none.
std::string MessageIdOf(const std::string& body);

// One line for a received message: {"body":<JSON, or the text as a string>,"topic":"..."}.
std::string Line(const Received& r);

class CloudClient {
  public:
    explicit CloudClient(Options options);
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    // Connects and subscribes to the gateway's report topics. Throws on failure.
    void Connect();
    void Disconnect();
    bool Connected() const;

    // Publishes `body` on /virtual/<login><suffix> at QoS 1 and waits until
    // the broker has it.
    void Send(const std::string& suffix, const std::string& body);
    // Publishes without waiting (for pipelined load), at QoS 1 or 0.
    void SendAsync(const std::string& suffix, const std::string& body, int qos = 1);
    // Publishes on a full topic of any name, waiting for the broker.
    void SendTo(const std::string& topic, const std::string& body);
    // The same without waiting (a fleet's cloud side, whose login is "+").
    void SendToAsync(const std::string& topic, const std::string& body, int qos = 1);

    // Called on the client's delivery thread for every report, before it is kept.
    void OnMessage(std::function<void(const Received&)> callback);
    // Stop keeping reports (a load generator needs only the callback).
    void KeepMessages(bool keep);

    // The first kept report from index `from` on that satisfies `pred`;
    // nothing when `limit` passes first.
    std::optional<Received> WaitFor(const std::function<bool(const Received&)>& pred,
                                    std::chrono::duration<double> limit, size_t from = 0);
    std::vector<Received> Messages() const;
    size_t Count() const;

    std::string Topic(const std::string& suffix) const { return "/virtual/" + opt_.login + suffix; }
    const Options& options() const { return opt_; }

    struct Impl;

  private:
    Options opt_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cloudconsole
