// Events: the library's callbacks, the owner's callbacks, the socket and the timers.
#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

void MqttMosquittoHandler::Impl::onLibConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    self->connackSeen = true;
    self->connackCode = rc;
}

void MqttMosquittoHandler::Impl::onLibMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    static_cast<Impl*>(obj)->enqueue(msg);
}

void MqttMosquittoHandler::Impl::onLibSubscribe(mosquitto*, void* obj, int mid, int count,
                                                const int* granted) {
    auto* self = static_cast<Impl*>(obj);
    auto it = self->pendingSubs.find(mid);
    if (it == self->pendingSubs.end()) return;
    auto [topic, reply] = it->second;
    self->pendingSubs.erase(it);
    bool refused = false;
    for (int i = 0; i < count; ++i) refused = refused || granted[i] >= 0x80;
    reply->Finish(refused ? "the broker refused the subscription to " + topic : "");
}

void MqttMosquittoHandler::Impl::onLibUnsubscribe(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<Impl*>(obj);
    auto it = self->pendingUnsubs.find(mid);
    if (it == self->pendingUnsubs.end()) return;
    it->second->Finish();
    self->pendingUnsubs.erase(it);
}

void MqttMosquittoHandler::Impl::onLibLog(mosquitto*, void* obj, int level, const char* text) {
    // The library reports the TLS library's failures only through its log.
    if (level == MOSQ_LOG_ERR && text && std::strncmp(text, "OpenSSL Error", 13) == 0) {
        auto* self = static_cast<Impl*>(obj);
        std::string t = text;
        if (auto colon = t.find("]: "); colon != std::string::npos) t = t.substr(colon + 3);
        if (self->tlsText.empty()) self->tlsText = t;
    }
}

// Starts a callback task. Failing starts can be arranged by tests; a
// closed adapter starts nothing.
void MqttMosquittoHandler::Impl::spawn(const char* name, std::function<void()> body) {
    for (int n = failingStarts.load(); n > 0;) {
        if (failingStarts.compare_exchange_weak(n, n - 1)) {
            throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
        }
    }
    tasks.Spawn(name, [body = std::move(body)](std::stop_token) { body(); });
}

void MqttMosquittoHandler::Impl::reportConnected() {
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

void MqttMosquittoHandler::Impl::reportLost(const std::string& cause) {
    if (!callbacks.OnConnectionLost || closing) return;
    auto cb = callbacks.OnConnectionLost;
    zkcerror::CatchAll(
        [&] {
            spawn("mqtt-lost",
                  [cb, cause] { zkcerror::CatchAll([&] { cb(cause); }, zkcerror::LogError); });
        },
        zkcerror::LogError);
}

void MqttMosquittoHandler::Impl::onSocket(uint32_t events) {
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

bool MqttMosquittoHandler::Impl::tlsDone() {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
    return ssl && SSL_is_init_finished(ssl);
}

// The TLS handshake advances only in the library's read call; while it
// runs the library also claims to want to write (its CONNECT is queued),
// so the socket is watched for writing only when the TLS library itself
// waits to write.
void MqttMosquittoHandler::Impl::handshake() {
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

void MqttMosquittoHandler::Impl::read() {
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
            // The ping was answered: the timer goes back to the keep-alive.
            silenceArmed = false;
            armAt(timers[kKeepAlive], keepAliveDeadline());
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

void MqttMosquittoHandler::Impl::write() {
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

void MqttMosquittoHandler::Impl::endLink() {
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
void MqttMosquittoHandler::Impl::settle() {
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

void MqttMosquittoHandler::Impl::setInterest(uint32_t events) {
    if (linkFd < 0 || events == linkEvents) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = kSocket;
    if (::epoll_ctl(ep, EPOLL_CTL_MOD, linkFd, &ev) == 0) linkEvents = events;
}

Clock::time_point MqttMosquittoHandler::Impl::keepAliveDeadline() const {
    return std::min(lastRead, lastWrite) + std::chrono::seconds(keepAlive);
}

Clock::time_point MqttMosquittoHandler::Impl::silenceDeadline() const {
    return lastRead + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(keepAlive + pingTimeout));
}

void MqttMosquittoHandler::Impl::onTimer(Source which) {
    const auto now = Clock::now();
    switch (which) {
        case kKeepAlive: {
            if (phase != Phase::Online || !mosq) return;
            // One timer serves the keep-alive and, while a ping is out, the
            // ping time-out: nothing read for both ends the link.
            if (silenceArmed && silenceDeadline() <= now) {
                cut("no answer to a ping within " + secondsText(pingTimeout) + " (keep-alive " +
                    secondsText(keepAlive) + ")");
                return;
            }
            // Traffic since the timer was set moves the moment on.
            if (silenceArmed || keepAliveDeadline() > now) {
                armAt(timers[kKeepAlive], silenceArmed ? silenceDeadline() : keepAliveDeadline());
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
            // The answer is due within the ping time-out; the read that
            // brings it sets the timer back to the keep-alive. The next
            // keep-alive counts from the write just made, not from `now`,
            // which is earlier: a timer set from `now` would fire before
            // the moment it checks and have to be set again.
            if (pinged && pingTimeout > 0) silenceArmed = true;
            armAt(timers[kKeepAlive], silenceArmed ? silenceDeadline()
                                      : pinged     ? keepAliveDeadline()
                                                   : now + std::chrono::seconds(1));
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
                cutCause =
                    "no connection within the connect time-out of " + secondsText(connectTimeout);
                attemptFailed(cutCause);
            }
            return;
        case kWake:
        case kSocket:
            return;
    }
}

}  // namespace zkcmqtt
