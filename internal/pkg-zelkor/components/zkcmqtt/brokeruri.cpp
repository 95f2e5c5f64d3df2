/*
 * Splits a broker URI into host, port and a TLS flag, with the scheme choosing the flag and the
 * default port. Nothing is thrown here: a failure is told by a non-empty error in the result,
 * which Connect later throws.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "components/zkcmqtt/zkcmqtt.hpp"

namespace zkcmqtt {

BrokerAddress ParseBrokerUri(const std::string& uri) {
    BrokerAddress t;
    const auto at = uri.find("://");
    if (at == std::string::npos) {
        t.error = "the broker URI " + uri + " names no scheme";
        return t;
    }
    std::string scheme = uri.substr(0, at);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
        t.tls = true;
        t.port = 8883;
    } else if (scheme == "tcp" || scheme == "mqtt") {
        t.port = 1883;
    } else if (scheme == "ws" || scheme == "wss") {
        t.error = "the MQTT client has no WebSocket transport: the scheme \"" + scheme +
                  "\" of the broker URI " + uri + " is not supported";
        return t;
    } else {
        t.error = "the scheme \"" + scheme + "\" of the broker URI " + uri + " is not supported";
        return t;
    }
    std::string rest = uri.substr(at + 3);
    // Without a slash, find gives npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find('/'));
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            t.error = "the broker URI " + uri + " has an unclosed IPv6 address";
            return t;
        }
        // For [::1]:8884 close is 4, so the host is the 3 characters ::1 and the port text starts
        // at index 6.
        t.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        t.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        t.host = rest;
    }
    if (t.host.empty()) {
        t.error = "the broker URI " + uri + " names no host";
    } else if (!port.empty()) {
        // Five digits at most keep atoi within int; 70000 passes here but fails the range check
        // below, and non-digits become 0, which fails it too.
        const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                            });
        t.port = digits ? std::atoi(port.c_str()) : 0;
        if (t.port <= 0 || t.port > 65535) t.error = "the broker URI " + uri + " has a bad port";
    }
    return t;
}

}  // namespace zkcmqtt
