// The agent's settings: one file of "key = value" lines, read once at start.
//
// Every fixed value of the agent (paths, hosts, ports, waits, secrets) is a
// setting. Secrets and key material have no default. The loaded settings are
// installed once, before any task starts, and read through Current().
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zkcsettings {

struct Settings {
    // Paths and programs.
    std::string root;  // prefix in front of every fixed file path
    std::string system_path = "/sbin:/usr/sbin:/bin:/usr/bin";
    double command_timeout_s = 60;

    // Broker-access service and backup broker.
    std::string access_host;
    std::string access_fallback_host;
    int access_port = 18330;
    int backup_broker_port = 18183;
    double access_deadline_s = 60;

    // Internet wait, clock and remote information.
    std::vector<std::string> internet_hosts = {"www.example.com", "www.example.net",
                                               "www.example.org"};
    double internet_wait_limit_s = 3600;
    double internet_retry_pause_s = 10;
    std::string ntp_command = "/bin/vsntp -s pool.ntp.org";
    int clock_trusted_year = 2025;
    double ntp_limit_s = 10;
    double ntp_retry_pause_s = 10;
    double remote_info_limit_s = 300;
    int remote_info_pause_min_s = 5;
    int remote_info_pause_max_s = 14;
    int access_schedule_poll_s = 30;

    // Local web management server.
    std::string web_host = "127.0.0.1";
    int web_port = 80;
    double web_timeout_s = 30;
    std::string web_token;  // secret

    // Authentication-hash service.
    std::string auth_listen = "127.0.0.1:8001";
    double auth_request_timeout_s = 2;
    int auth_max_connections = 64;
    std::string auth_hash_table;          // secret: 16 bytes
    std::string auth_hash_second_suffix;  // secret: 4 bytes
    std::string auth_hash_first_suffix;   // secret: 3 bytes

    // Credential hash of the broker-access requests.
    std::string access_hash_prefix;  // secret
    std::string access_hash_suffix;  // secret
    std::string access_hash_salt;    // secret

    // TLS material (PEM files).
    std::string mqtt_ca_file;
    std::string mqtt_cert_file;
    std::string mqtt_key_file;
    std::string access_ca_file;
    std::string access_cert_file;
    std::string access_key_file;

    // Storage.
    std::string storage_key;  // secret: 32 bytes (decoded from 64 hex digits)

    // MQTT session.
    double mqtt_keepalive_s = 30;
    double mqtt_ping_timeout_s = 10;
    double mqtt_connect_timeout_s = 300;
    double mqtt_max_reconnect_s = 600;
    double mqtt_reconnect_first_s = 2;
    double mqtt_reconnect_cap_s = 50;
    double mqtt_link_held_s = 60;
    double mqtt_lookup_reuse_s = 60;
    double mqtt_quiesce_s = 1;
    double online_pause_min_s = 60;
    double online_pause_max_s = 179;
    double reconnect_watchdog_s = 300;
    double reconnect_poll_s = 1;

    // Reboot and halt.
    double reboot_sync_pause_s = 1;
    double reboot_retry_pause_s = 5;

    // What the file says that is accepted but has no effect (keys of earlier
    // releases), one text per line of the file, for the agent to print.
    std::vector<std::string> notes;

    // The path of a fixed file of the agent, moved under root.
    std::string Path(const std::string& fixed) const { return root + fixed; }
};

// Raised by Parse/Load; its text names the file, the line and the key, never a value.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses settings text; `file` is only used in messages. Throws the first
// problem.
Settings Parse(const std::string& text, const std::string& file);

// Like Parse, but goes on past a problem: each one, in the order of the
// file, is added to `problems` (texts as Parse throws them), and a key with
// a bad value keeps its default.
Settings ParseAll(const std::string& text, const std::string& file,
                  std::vector<std::string>& problems);

// Reads the file named by QUORVAN_SETTINGS, or /etc/quorvan/quorvan.conf.
Settings Load();

// The default file path (QUORVAN_SETTINGS or /etc/quorvan/quorvan.conf).
std::string DefaultFile();

// Installs the settings for the process; done once before any task starts.
void Install(Settings settings);

// The installed settings (defaults until Install is called).
const Settings& Current();

// One line per key for docs/settings.md: "key | default | meaning".
struct KeyDoc {
    std::string key;
    std::string def;
    std::string meaning;
};
std::vector<KeyDoc> Keys();

}  // namespace zkcsettings
