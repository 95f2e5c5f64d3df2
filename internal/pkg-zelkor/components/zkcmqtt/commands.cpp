// Commands of the other threads, and the adapter's public operations.
#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

void MqttMosquittoHandler::Impl::takeCommands() {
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
void MqttMosquittoHandler::Impl::startDisconnect(const std::shared_ptr<Reply>& reply,
                                                 bool withWill) {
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
                          static_cast<int>(lastWill->Payload.size()), lastWill->Payload.data(), 0,
                          false);
    }
    armAt(timers[kConnectTimeout], after(quiesce));
}

void MqttMosquittoHandler::Impl::finishDisconnect() {
    if (mosq && linkFd >= 0) {
        mosquitto_disconnect(mosq);
        write();  // the DISCONNECT; the library closes the socket after it
    }
    dropClient();
    online = false;
    phase = Phase::Ended;
}

void MqttMosquittoHandler::Impl::failPending(const std::string& why) {
    for (auto& [mid, p] : pendingSubs) p.second->Finish(why);
    pendingSubs.clear();
    for (auto& [mid, r] : pendingUnsubs) r->Finish(why);
    pendingUnsubs.clear();
}

// Asks the loop to end and waits for it.
void MqttMosquittoHandler::Impl::stopLoop(bool withWill) {
    if (!started) return;
    auto reply = std::make_shared<Reply>();
    post({withWill ? Command::Disconnect : Command::Stop, "", "", reply});
    if (std::this_thread::get_id() != loopThread) {
        // The quiesce time, and the system's slack.
        reply->Wait(std::chrono::duration<double>(quiesce + 5));
    }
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
    lookupTasks().Reap();
    m.online = false;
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
