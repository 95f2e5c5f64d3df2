// Attempts: a client per connection attempt, the name lookup, connected and lost.
#include <climits>

#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

ReconnectWait NextReconnectWait(const ReconnectPolicy& policy, double linkHeld, int attempt,
                                double draw) {
    if (linkHeld >= policy.held || attempt < 0) attempt = 0;
    if (!(draw >= 0)) draw = 0;
    if (draw > 1) draw = 1;
    const double cap = std::max(policy.cap, 0.0);
    const double grown = std::ldexp(std::max(policy.first, 0.0), std::min(attempt, 64));
    const double ceiling = std::min(grown, cap);
    // Once grown to the cap the wait keeps a floor: the rate a broker in
    // trouble sees is bounded, not only its average.
    const double floor = grown >= cap ? cap / 2 : 0;
    return {floor + draw * (ceiling - floor), attempt < INT_MAX ? attempt + 1 : attempt};
}

ReconnectPolicy ReconnectPolicyOf(const zkcsettings::Settings& s) {
    ReconnectPolicy p;
    // The older setting stays an upper bound of every wait.
    p.cap = std::min(s.mqtt_reconnect_cap_s, s.mqtt_max_reconnect_s);
    p.first = std::min(s.mqtt_reconnect_first_s, p.cap);
    p.held = s.mqtt_link_held_s;
    return p;
}

void MqttMosquittoHandler::Impl::takeReconnectSettings(const zkcsettings::Settings& s) {
    reconnect = ReconnectPolicyOf(s);
    lookupReuse = s.mqtt_lookup_reuse_s;
}

// Arms the next attempt after a failed one (linkHeld < 0) or a lost link.
void MqttMosquittoHandler::Impl::waitToReconnect(double linkHeld) {
    phase = Phase::Waiting;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const ReconnectWait next = NextReconnectWait(reconnect, linkHeld, attempt, unit(rng));
    attempt = next.attempt;
    armAt(timers[kBackoff], after(next.seconds));
}

// The address being tried did not lead to the broker.
void MqttMosquittoHandler::Impl::addressFailed() {
    if (!currentAddress.empty() && std::find(failedAddresses.begin(), failedAddresses.end(),
                                             currentAddress) == failedAddresses.end()) {
        failedAddresses.push_back(currentAddress);
    }
    currentAddress.clear();
}

// The resolver's last answer serves again, without the addresses that failed
// since, while it is fresh: a fleet reconnecting at once is not also a storm
// on its resolvers.
bool MqttMosquittoHandler::Impl::reuseAddresses() {
    if (knownAddresses.empty() ||
        Clock::now() - knownAt >= std::chrono::duration<double>(lookupReuse)) {
        return false;
    }
    addresses.clear();
    for (const auto& a : knownAddresses) {
        if (std::find(failedAddresses.begin(), failedAddresses.end(), a) == failedAddresses.end()) {
            addresses.push_back(a);
        }
    }
    return !addresses.empty();
}

mosquitto* MqttMosquittoHandler::Impl::newClient() {
    const std::vector<int> before = openDescriptors();
    mosquitto* m = mosquitto_new(nullptr, true, this);
    if (!m) throw std::runtime_error("cannot make an MQTT client");
    muteWakePair(before);
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, version);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!login.empty() || !password.empty()) {
        mosquitto_username_pw_set(m, login.c_str(), password.c_str());
    }
    if (lastWill) {
        mosquitto_will_set(m, lastWill->Topic.c_str(), static_cast<int>(lastWill->Payload.size()),
                           lastWill->Payload.data(), 0, false);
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
void MqttMosquittoHandler::Impl::dropClient() {
    if (linkFd >= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, linkFd, nullptr);
        ::close(linkFd);
    }
    if (mosq) mosquitto_destroy(mosq);
    mosq = nullptr;
    linkFd = -1;
    linkEvents = 0;
}

void MqttMosquittoHandler::Impl::startAttempt() {
    dropClient();
    lastRc = MOSQ_ERR_SUCCESS;
    lastErrno = 0;
    cutCause.clear();
    tlsText.clear();
    verifyText.clear();
    connackSeen = false;
    connackCode = -1;
    currentAddress.clear();
    armAt(timers[kConnectTimeout], after(connectTimeout));
    if (isNumericHost(target.host)) {
        addresses = {target.host};
        nextAddress = 0;
        tryNextAddress();
        return;
    }
    if (reuseAddresses()) {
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

void MqttMosquittoHandler::Impl::takeResolved() {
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
    knownAddresses = found;
    knownAt = Clock::now();
    failedAddresses.clear();
    if (found.empty()) {
        attemptFailed("cannot resolve the broker's name " + target.host + ": " +
                      (error.empty() ? "no address" : error));
        return;
    }
    addresses = std::move(found);
    nextAddress = 0;
    tryNextAddress();
}

void MqttMosquittoHandler::Impl::tryNextAddress() {
    while (nextAddress < addresses.size()) {
        addressFailed();  // the one before, if any
        const std::string& address = addresses[nextAddress++];
        currentAddress = address;
        dropClient();
        mosq = newClient();
        errno = 0;
        const int rc =
            mosquitto_connect_bind_async(mosq, address.c_str(), target.port, keepAlive, nullptr);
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
bool MqttMosquittoHandler::Impl::registerSocket(uint32_t events) {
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
void MqttMosquittoHandler::Impl::attemptFailed(const std::string& cause) {
    dropClient();
    // An address whose broker answered CONNECT leads to the broker.
    if (connackSeen) currentAddress.clear();
    addressFailed();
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
    waitToReconnect(-1);
}

void MqttMosquittoHandler::Impl::connected() {
    phase = Phase::Online;
    overflowed = false;
    everConnected = true;
    versionSettled = true;
    linkSince = Clock::now();
    failedAddresses.clear();
    firstCause.clear();
    armAt(timers[kConnectTimeout], {});
    lastRead = lastWrite = Clock::now();
    keepAliveDue = lastRead + std::chrono::seconds(keepAlive);
    armAt(timers[kKeepAlive], keepAliveDue);
    online = true;
    if (first) first->Finish();
    reportConnected();
}

void MqttMosquittoHandler::Impl::lost() {
    const std::string cause = linkCause(true);
    dropClient();
    online = false;
    armAt(timers[kKeepAlive], {});
    silenceArmed = false;
    failPending("the connection was lost: " + cause);
    if (closing || disconnecting) {
        phase = Phase::Ended;
        return;
    }
    reportLost(cause);
    waitToReconnect(std::chrono::duration<double>(Clock::now() - linkSince).count());
}

// Why the link (or the attempt) ended, from what the loop saw.
std::string MqttMosquittoHandler::Impl::linkCause(bool wasOnline) {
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
            return std::string(wasOnline ? "socket error: " : "cannot connect to the broker: ") +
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
void MqttMosquittoHandler::Impl::cut(const std::string& cause) {
    if (!mosq || linkFd < 0) return;
    if (cutCause.empty()) cutCause = cause;
    if (phase == Phase::Online) {
        lost();
    } else {
        attemptFailed(linkCause(false));
    }
}

}  // namespace zkcmqtt
