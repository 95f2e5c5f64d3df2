// The settings file parser over any file text. Properties: it either gives
// settings or raises its own error, and every duration it accepts is finite,
// not negative and within its bound.
#include <cmath>
#include <cstdint>
#include <string>

#include "components/zkcsettings/zkcsettings.hpp"
#include "fuzz_support.hpp"

namespace {

void checkDurations(const zkcsettings::Settings& s) {
    for (double d : {s.access_deadline_s, s.internet_wait_limit_s, s.internet_retry_pause_s,
                     s.ntp_limit_s, s.ntp_retry_pause_s, s.remote_info_limit_s, s.web_timeout_s,
                     s.auth_request_timeout_s, s.mqtt_keepalive_s, s.mqtt_ping_timeout_s,
                     s.mqtt_connect_timeout_s, s.mqtt_max_reconnect_s, s.mqtt_quiesce_s,
                     s.online_pause_min_s, s.online_pause_max_s, s.reconnect_watchdog_s,
                     s.reconnect_poll_s, s.reboot_sync_pause_s, s.reboot_retry_pause_s}) {
        if (!std::isfinite(d) || d < 0 || d > 86400) {
            fuzz_support::Finding("a duration out of bounds was accepted");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        checkDurations(zkcsettings::Parse(text, "fuzz.conf"));
    } catch (const zkcsettings::SettingsError&) {
    }
    return 0;
}
