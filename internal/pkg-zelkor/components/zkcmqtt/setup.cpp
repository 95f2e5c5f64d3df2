// Set-up: the options, the TLS context and the checks of the broker's name.
#include "components/zkccerttime/zkccerttime.hpp"
#include "components/zkcmqtt/zkcmqtt_impl.hpp"

namespace zkcmqtt {

void FailTaskStartsForTest(int count) {
    failingStarts = count;
}

void SetLookupForTest(std::function<std::vector<std::string>(const std::string& host)> lookup) {
    std::lock_guard<std::mutex> g(lookupMu);
    lookupForTest = std::move(lookup);
    // The lookups that have ended are joined.
    lookupTasks().Reap();
}

bool MatchDevicePart(const std::string& topic, std::string* device) {
    // [A-z] on purpose: the letters and the six characters between "Z" and "a".
    static const std::regex pattern("/virtual/([A-z0-9_]+)/");
    std::smatch m;
    if (!std::regex_search(topic, m, pattern)) return false;
    if (device) *device = m[1].str();
    return true;
}

void MqttMosquittoHandler::Impl::buildTls(const zkcsettings::Settings& s) {
    checkClientPair(s.mqtt_cert_file, s.mqtt_key_file);
    ERR_clear_error();
    tls = SSL_CTX_new(TLS_client_method());
    if (!tls) openSslFailure("cannot make a TLS context");
    // The configured roots only: no system store. Whether the file holds
    // any root is not checked; without one no broker is trusted.
    if (SSL_CTX_load_verify_locations(tls, s.mqtt_ca_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
    }
    if (SSL_CTX_use_certificate_chain_file(tls, s.mqtt_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, s.mqtt_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        openSslFailure("cannot load the client certificate and key");
    }
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, &Impl::onVerify);
    // Certificate dates by our 64-bit clock, not the library's 32-bit one.
    zkccerttime::Use(tls);
    SSL_CTX_set_app_data(tls, this);
    SSL_CTX_set_info_callback(tls, &Impl::onTlsState);
}

// The library is handed a numeric address (the name was looked up on a
// thread of its own), and would present and check that: before the
// first handshake message is made, the broker's name goes in its place,
// as the name to present (SNI) and the one the certificate must carry.
void MqttMosquittoHandler::Impl::onTlsState(const SSL* cssl, int where, int /*ret*/) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    SSL* ssl = const_cast<SSL*>(cssl);
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self || SSL_is_init_finished(ssl)) return;
    const std::string& host = self->target.host;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isNumericHost(host)) {
        SSL_set_tlsext_host_name(ssl, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
}

int MqttMosquittoHandler::Impl::onVerify(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
        if (self && self->verifyText.empty()) {
            self->verifyText = std::string("the broker's certificate is not trusted: ") +
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        }
    }
    return ok;
}

MqttMosquittoHandler::MqttMosquittoHandler() : impl(std::make_unique<Impl>()) {
    static const int init = mosquitto_lib_init();
    (void)init;
}

MqttMosquittoHandler::~MqttMosquittoHandler() {
    Close();
}

void MqttMosquittoHandler::setInitialParameters(
    const std::string& uri, const std::string& /*backupUri*/, const std::string& login,
    const std::string& password, const MqttCallback& callbacks, const MqttLastWill* lastWill) {
    const auto& s = zkcsettings::Current();
    Impl& m = *impl;
    m.uri = uri;
    m.target = ParseBrokerUri(uri);
    m.login = login;
    m.password = password;
    m.callbacks = callbacks;
    // The library takes whole seconds, at least 5.
    m.keepAlive = std::max(5, static_cast<int>(std::ceil(s.mqtt_keepalive_s)));
    m.pingTimeout = std::max(0.0, s.mqtt_ping_timeout_s);
    m.connectTimeout = std::max(1.0, s.mqtt_connect_timeout_s);
    m.takeReconnectSettings(s);
    m.quiesce = std::max(0.0, s.mqtt_quiesce_s);
    if (lastWill) {
        m.lastWill = *lastWill;
    } else {
        m.lastWill.reset();
    }
    m.buildTls(s);
}

}  // namespace zkcmqtt
