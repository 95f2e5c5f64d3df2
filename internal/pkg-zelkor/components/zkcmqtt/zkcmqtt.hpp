// The agent's MQTT adapter: one fixed way of talking to the cloud's broker.
//
// Everything about the connection that the rest of the agent must not vary
// lives here: client options and time-outs (from the settings), TLS from the
// configured PEM files, the last will, QoS 1 subscriptions, QoS 0
// publications that never block, and the rule that hands a message to its
// handler only when its topic holds "/virtual/<device>/".
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zkcsettings {
struct Settings;
}

namespace zkcmqtt {

// The device part of the topic and the payload bytes.
using MsgHandler = std::function<void(const std::string& device, const std::string& payload)>;

struct MqttMessage {
    std::string Topic;
    std::string Payload;
};

struct MqttLastWill {
    std::string Topic;
    std::string Payload;
};

// Subscribe's failure when the broker refuses the topic (SUBACK 0x80); the
// text names the topic.
class SubscriptionRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Each callback may be empty. OnConnect and OnConnectionLost run on a thread
// of their own for every connection and every loss, a task of the adapter's
// (owner "mqtt" in zkctask::List()) that Close waits for. The cause of a loss is
// never empty: the end of the stream from the broker, a socket error or a TLS
// failure with the system's or the TLS library's text, or the adapter's own
// reason for ending the connection (no answer to a ping within the ping
// time-out, message handlers too far behind).
struct MqttCallback {
    std::function<void(const MqttMessage&)> DefaultMessageHandler;
    std::function<void()> OnConnect;
    std::function<void(const std::string& cause)> OnConnectionLost;
};

class MqttHandler {
  public:
    virtual ~MqttHandler() = default;
    // Blocks until the first connection attempt has ended; throws its failure,
    // after which nothing retries in the background.
    virtual void Connect() = 0;
    // Publishes the last will itself, then closes with the quiesce time.
    // Messages not yet handed to their handler are dropped; one in progress
    // finishes first (unless this is called from that handler).
    virtual void Disconnect() = 0;
    virtual bool IsConnectionOpen() const = 0;
    // Returns at once; a publication made while the connection is down is lost.
    virtual void Publish(const std::string& topic, const std::string& payload) = 0;
    // Blocks until the broker has answered. When it refuses the topic this
    // says so on standard error and throws SubscriptionRefused; the
    // connection stays up, deaf to that topic only.
    virtual void Subscribe(const std::string& topic, MsgHandler handler) = 0;
    virtual void Unsubscribe(const std::string& topic) = 0;
    // Ends every call of the adapter into its owner: afterwards none of its
    // threads runs an owner's handler or callback. Idempotent.
    virtual void Close() {}
};

// The adapter on libmosquitto, driven by one event-loop thread of its own
// ("mqtt-loop"): epoll over the broker's socket, an eventfd through which the
// other threads hand over publications, subscriptions and the disconnect, and
// a timerfd for the keep-alive and, while a ping is out, its time-out, one for
// the reconnection back-off and one for the connect time-out. Only that thread calls the library,
// and it sleeps until the socket or a timer needs it. Message handlers run on a thread of their own
// ("mqtt-deliver"), one message at a time in arrival order, so a slow handler holds back later
// messages and never the link (its pings, reads and writes). At most 1,000 messages or 4 MiB wait
// for the handlers: past that they are dropped and the connection is ended as lost. A single
// message larger than 4 MiB is dropped alone, with a line on standard error naming its topic and
// size, and the connection stays. The acknowledgement of a QoS 1 message leaves when it is read,
// before its handler runs.
//
// Broker URIs: "ssl://", "tls://", "mqtts://" (TLS, port 8883 by default),
// "tcp://", "mqtt://" (port 1883). The library has no WebSocket transport:
// "ws://" and "wss://" make Connect fail, naming the scheme.
class MqttMosquittoHandler : public MqttHandler {
  public:
    MqttMosquittoHandler();
    ~MqttMosquittoHandler() override;
    MqttMosquittoHandler(const MqttMosquittoHandler&) = delete;
    MqttMosquittoHandler& operator=(const MqttMosquittoHandler&) = delete;

    // Prepares the options; called once before Connect. The backup URI is
    // accepted and not used. Throws when the client certificate and key
    // cannot be read or do not belong together.
    void setInitialParameters(const std::string& uri, const std::string& backupUri,
                              const std::string& login, const std::string& password,
                              const MqttCallback& callbacks, const MqttLastWill* lastWill);

    // Closes without the will (the broker sees an orderly end), waits for the
    // loop, for a message handler in progress (the messages still waiting
    // are dropped) and for the callback threads, and drops the client. Afterwards no thread of the
    // adapter calls its owner any more. Idempotent; the destructor calls it.
    void Close() override;

    void Connect() override;
    void Disconnect() override;
    bool IsConnectionOpen() const override;
    void Publish(const std::string& topic, const std::string& payload) override;
    void Subscribe(const std::string& topic, MsgHandler handler) override;
    void Unsubscribe(const std::string& topic) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

// Where a broker URI leads, read as the adapter reads it before it
// connects: the scheme in any case, "ssl", "tls" or "mqtts" (TLS, port 8883
// when none is given) or "tcp" or "mqtt" (plain, port 1883); an IPv6 address
// in brackets; whatever follows the host and port from a "/" on is ignored.
// A URI the adapter refuses (no scheme, another scheme, no host, a bad port)
// has `error` set, naming the URI and why; its other fields then mean nothing.
// quorvanctl reads the stored broker address through this too.
struct BrokerAddress {
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;
    bool tls = false;
    std::string error;
};
BrokerAddress ParseBrokerUri(const std::string& uri);

// How the adapter spaces its reconnection attempts (from the settings).
struct ReconnectPolicy {
    double first = 2;  // ceiling of the first wait after a loss
    double cap = 50;   // ceiling once grown; stays below the reconnection watch
    double held = 60;  // a connection that lasted this long starts the count again
};

// The policy the settings give (the cap bounded by mqtt_max_reconnect_s).
ReconnectPolicy ReconnectPolicyOf(const zkcsettings::Settings& s);

struct ReconnectWait {
    double seconds;  // until the next attempt
    int attempt;     // what to pass as `attempt` after that attempt
};

// The wait before the next reconnection attempt. `attempt` counts the
// attempts since the last connection that held (0 after a loss of one);
// `linkHeld` is how long the connection that just ended lasted, negative
// when the attempt did not connect; `draw` is uniform in [0, 1).
//
// Every wait is random, the first after a loss too, so that gateways that
// lost their broker at the same moment come back spread out. While the
// ceiling grows (doubling from `first`) the wait is anywhere below it; once it
// reaches `cap` it is between half the cap and the cap, so a broker that
// accepts and drops sees one attempt per 0.75 cap on average and never two
// within half a cap, and attempts never stop while the watch runs. A
// connection that ends before `held` counts as an attempt. Pure: the fleet
// storm model runs this same function.
ReconnectWait NextReconnectWait(const ReconnectPolicy& policy, double linkHeld, int attempt,
                                double draw);

// The device part of a topic: the text between the leftmost "/virtual/" that
// is followed by a run of [A-z0-9_] and the next "/". False when none.
bool MatchDevicePart(const std::string& topic, std::string* device);

// For tests: the next `count` thread starts of the adapters fail as they do
// when the system has no thread left.
void FailTaskStartsForTest(int count);

// For tests: broker names are looked up with `lookup` (the numeric addresses,
// none when the name is unknown) instead of the system's resolver; an empty
// function restores that.
void SetLookupForTest(std::function<std::vector<std::string>(const std::string& host)> lookup);

}  // namespace zkcmqtt
