// The delivery thread: the messages the loop has read, handed to their handlers.
#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

// On the loop, inside the library's read. The library has already
// queued the acknowledgement of a QoS 1 message: its output is one FIFO
// that the loop must keep writing for the pings to leave, so the
// acknowledgement goes out before the handler runs. With a clean session
// a message left unacknowledged is never sent again anyway; what matters
// is that the handlers see the messages in order and that the link lives.
void MqttMosquittoHandler::Impl::enqueue(const mosquitto_message* msg) {
    if (closing || overflowed || !msg || !msg->topic) return;
    const size_t payloadSize = static_cast<size_t>(std::max(0, msg->payloadlen));
    // One message larger than the whole backlog may hold is the sender's
    // fault, not a sign that the handlers fell behind: it alone is dropped,
    // before it is copied, and the link stays.
    if (std::strlen(msg->topic) + payloadSize > kMaxWaitingBytes) {
        logLine("dropped a message of " + std::to_string(payloadSize) + " bytes on " + msg->topic +
                ": more than the " + std::to_string(kMaxWaitingBytes >> 20) +
                " MiB that may wait for the message handlers");
        return;
    }
    Waiting w{msg->topic, std::string(static_cast<const char*>(msg->payload), payloadSize)};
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
void MqttMosquittoHandler::Impl::deliverAll() {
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
void MqttMosquittoHandler::Impl::stopDelivery() {
    {
        std::lock_guard<std::mutex> g(deliverMu);
        deliverStopped = true;
        waiting.clear();
        waitingBytes = 0;
    }
    deliverCv.notify_all();
    deliverTask.StopAndJoin();
}

void MqttMosquittoHandler::Impl::deliver(const std::string& topic, const std::string& payload) {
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

}  // namespace zkcmqtt
