/*
 * Turns "key = value" text into one Settings object and publishes it to the whole process. A
 * static table ties each key to a setter that checks the text and only then writes its member;
 * ParseAll walks the lines, looks each key up there and gathers the problems, while Parse raises
 * the first of them. Load feeds Parse from the file that DefaultFile names. Install stores the
 * result behind an atomic pointer that Current reads without a lock, so Install has to run before
 * code that relies on the configured values. Keys reads the same table to produce the
 * documentation rows.
 */
#include "components/zkcsettings/zkcsettings.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

namespace zkcsettings {
namespace {

using Setter = std::function<void(Settings&, const std::string&)>;

// Thrown by a setter with the problem; the caller adds file, line and key.
struct BadValue {
    // Says what was expected and leaves out the value given, since secrets pass through the same
    // setters and this text ends up in error messages.
    std::string why;
};

// One row of the table in keys(): how a key is named, documented, checked and stored.
struct Key {
    std::string name;
    // When true, ParseAll reports a problem if no line of the file names the key.
    bool required;
    // Text for Keys() only. The default that takes effect is the member's initializer in Settings,
    // so the two have to be changed together.
    std::string def;  // as shown in docs/settings.md
    std::string meaning;
    // Checks the trimmed text, then writes the member. It throws BadValue before touching
    // Settings, so a refused value leaves the member as it was.
    Setter set;
};

// Returns a view into the caller's characters, which must outlive it. "  a b " gives b = 2 and e =
// 5, so "a b": inner white space stays. A blank string gives an empty view.
std::string_view trim(std::string_view s) {
    // The casts to unsigned char below are needed because isspace is undefined for negative
    // values, which bytes above 127 can be where char is signed.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Takes whatever strtod takes, provided the whole text is used up. Infinity gets through here and
// is refused by the upper bound in seconds().
double parseNumber(const std::string& v) {
    if (v.empty()) throw BadValue{"expected a number"};
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // "5s" stops strtod at the 's', so end falls short of the end of the text and the value is
    // refused. NaN is the one value that differs from itself, which is what d == d tests.
    if (end != v.c_str() + v.size() || !(d == d)) throw BadValue{"expected a number"};
    return d;
}

// Whole number within lo and hi, both included. The text is checked by hand first because stol
// would skip leading blanks, accept a '+' and stop quietly at trailing text.
long parseInt(const std::string& v, long lo, long hi) {
    bool ok = !v.empty();
    for (size_t i = 0; ok && i < v.size(); ++i) {
        // A minus sign counts only in first place: "-5" passes this test, "5-" does not.
        ok = std::isdigit(static_cast<unsigned char>(v[i])) || (i == 0 && v[i] == '-');
    }
    // A lone "-" passes the loop but holds no digit, and stol would throw its own exception type,
    // which ParseAll does not catch.
    if (!ok || v == "-" || v.size() > 12) throw BadValue{"expected a whole number"};
    long n = std::stol(v);
    if (n < lo || n > hi) {
        throw BadValue{"expected a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi)};
    }
    return n;
}

// Turns pairs of hex digits into raw bytes: "0aff" with digits = 4 gives the two bytes 0x0a and
// 0xff. The count must be even, as it is for each caller here, because the digits are read two at
// a time.
std::string decodeHex(const std::string& v, size_t digits, bool lowerOnly) {
    bool ok = v.size() == digits;
    for (char c : v) {
        ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') ||
                    (!lowerOnly && c >= 'A' && c <= 'F'));
    }
    // Must come before the conversion: stoi throws on text without a leading digit and would
    // accept a half-valid pair such as "1g" as 1.
    if (!ok) {
        throw BadValue{"expected " + std::to_string(digits) + (lowerOnly ? " lower-case" : "") +
                       " hexadecimal digits"};
    }
    std::string out;
    for (size_t i = 0; i < v.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16)));
    }
    // The result may contain zero bytes, so its length has to come from size() and not from a C
    // string function.
    return out;
}

// Builds a setter for one text member. The pointer to member is captured by value, so the setter
// outlives this call and works on whichever Settings it is handed.
Setter nonEmpty(std::string Settings::*m) {
    return [m](Settings& s, const std::string& v) {
        if (v.empty()) throw BadValue{"must not be empty"};
        s.*m = v;
    };
}
// A value that becomes one word of a command line (root, host names).
Setter word(std::string Settings::*m, bool allowEmpty) {
    return [m, allowEmpty](Settings& s, const std::string& v) {
        if (v.empty() && !allowEmpty) throw BadValue{"must not be empty"};
        // The value arrives trimmed from ParseAll, so what this finds is white space inside it,
        // which would split the word in two.
        for (char c : v) {
            if (std::isspace(static_cast<unsigned char>(c)))
                throw BadValue{"must hold no white space"};
        }
        s.*m = v;
    };
}
// The longest duration a setting may hold. Far beyond any sensible wait, and
// far inside what every consumer converts it to (milliseconds in a long,
// whole seconds in an int, clock ticks in 64 bits).
constexpr double kMaxSeconds = 86400;
// The keep-alive travels in a 16-bit field of the MQTT connect packet.
constexpr double kMaxKeepAliveSeconds = 65535;

// Formats a limit for a message. to_string writes six decimals, so 0.05 goes from "0.050000" to
// "0.05", and 86400 from "86400.000000" to "86400." and then "86400". The decimal point stops the
// erasing before it reaches the zeros of the whole part.
std::string shortNumber(double d) {
    std::string t = std::to_string(d);
    t.erase(t.find_last_not_of('0') + 1);
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

// A duration of at least `least` seconds (a wait of nothing, a deadline
// that has passed before the call starts, or a pause that turns a retry
// loop into a busy one is refused), and at most `most`. With zeroMeans, 0
// is taken too: it has a meaning of its own for that key.
Setter seconds(double Settings::*m, double least, double most = kMaxSeconds,
               bool zeroMeans = false) {
    return [m, least, most, zeroMeans](Settings& s, const std::string& v) {
        double d = parseNumber(v);
        // Tested before the lower bound so that a negative number gets its own message.
        if (d < 0) throw BadValue{"must not be negative"};
        if (!(d <= most)) throw BadValue{"must be at most " + shortNumber(most) + " seconds"};
        // With least = 1 and zeroMeans, as for mqtt_ping_timeout_s, 0 and 1 are taken while 0.5 is
        // refused with "must be 0 or at least 1 seconds".
        if (d < least && !(zeroMeans && d == 0)) {
            throw BadValue{std::string("must be ") + (zeroMeans ? "0 or " : "") + "at least " +
                           shortNumber(least) + " seconds"};
        }
        s.*m = d;
    };
}
// The narrowing cast below relies on hi fitting an int; the largest bound used in the table is
// 86400.
Setter integer(int Settings::*m, long lo, long hi) {
    return [m, lo, hi](Settings& s, const std::string& v) {
        s.*m = static_cast<int>(parseInt(v, lo, hi));
    };
}
Setter hexBytes(std::string Settings::*m, size_t digits) {
    // Stores the decoded bytes, not the digits: 8 digits become a 4-byte string. Both letter cases
    // are accepted.
    return [m, digits](Settings& s, const std::string& v) { s.*m = decodeHex(v, digits, false); };
}
Setter printable(std::string Settings::*m, size_t length) {
    return [m, length](Settings& s, const std::string& v) {
        bool ok = v.size() == length;
        // Accepts ASCII from space up to '~'. Bytes outside ASCII fail whether char is signed or
        // not: they are either negative or above 0x7f.
        for (char c : v) ok = ok && c >= 0x20 && c < 0x7f;
        if (!ok) throw BadValue{"expected " + std::to_string(length) + " printable characters"};
        s.*m = v;
    };
}

// The single list of accepted keys, built on the first call. It must stay unchanged afterwards,
// because ParseAll keeps pointers to its elements and uses their positions as indexes. A new
// setting needs a row here and a member in Settings.
const std::vector<Key>& keys() {
    static const std::vector<Key> table = {
        {"root", false, "(empty)",
         "prefix in front of every fixed file path of the agent (storage and log folders, version "
         "file, provisioning file, feature paths); no white space",
         word(&Settings::root, true)},
        {"system_path", false, "/sbin:/usr/sbin:/bin:/usr/bin", "the PATH every program runs with",
         nonEmpty(&Settings::system_path)},
        {"command_timeout_s", false, "60",
         "longest run of one program (flash tool, time client, sync, reboot); past it the program "
         "and everything it started are killed and the run fails",
         seconds(&Settings::command_timeout_s, 0.5)},
        {"access_host", true, "", "primary broker-access service host",
         word(&Settings::access_host, false)},
        {"access_fallback_host", true, "",
         "fallback broker-access service host; also the host of the default backup broker",
         word(&Settings::access_fallback_host, false)},
        {"access_port", false, "18330", "broker-access service port",
         integer(&Settings::access_port, 1, 65535)},
        {"backup_broker_port", false, "18183", "port of the default backup broker URI",
         integer(&Settings::backup_broker_port, 1, 65535)},
        {"access_deadline_s", false, "60", "deadline of one broker-access call",
         seconds(&Settings::access_deadline_s, 1)},
        {"internet_hosts", false, "www.example.com,www.example.net,www.example.org",
         "comma-separated host names tried in turn by the internet wait",
         [](Settings& s, const std::string& v) {
             // Collected in a local list so that a bad name halfway through leaves the earlier
             // hosts in place.
             std::vector<std::string> hosts;
             std::stringstream in(v);
             // "a, b" gives "a" and "b" after trimming. "a,,b" is refused for its empty middle
             // name, whereas a single comma after the last name adds no further item.
             for (std::string h; std::getline(in, h, ',');) {
                 const std::string_view name = trim(h);
                 if (name.empty()) throw BadValue{"holds an empty host name"};
                 hosts.emplace_back(name);
             }
             // Reached with no hosts only when the value is empty, since getline then yields
             // nothing.
             if (hosts.empty()) throw BadValue{"must name at least one host"};
             s.internet_hosts = hosts;
         }},
        {"internet_wait_limit_s", false, "3600", "how long the internet wait lasts before a reboot",
         seconds(&Settings::internet_wait_limit_s, 10)},
        {"internet_retry_pause_s", false, "10", "pause between two failed name look-ups",
         seconds(&Settings::internet_retry_pause_s, 0.1)},
        {"ntp_command", false, "/bin/vsntp -s pool.ntp.org", "the time-client command line",
         nonEmpty(&Settings::ntp_command)},
        {"clock_trusted_year", false, "2025",
         "a clock showing an earlier year is set by the time client",
         integer(&Settings::clock_trusted_year, 1970, 9999)},
        {"ntp_limit_s", false, "10", "how long the time client is retried",
         seconds(&Settings::ntp_limit_s, 1)},
        {"ntp_retry_pause_s", false, "10", "pause between two time-client runs",
         seconds(&Settings::ntp_retry_pause_s, 0.1)},
        {"remote_info_limit_s", false, "300", "how long the public address is asked for",
         seconds(&Settings::remote_info_limit_s, 1)},
        {"remote_info_pause_min_s", false, "5",
         "shortest pause between two failed remote-information requests",
         integer(&Settings::remote_info_pause_min_s, 1, 86400)},
        {"remote_info_pause_max_s", false, "14",
         "longest pause between two failed remote-information requests",
         integer(&Settings::remote_info_pause_max_s, 1, 86400)},
        {"access_schedule_poll_s", false, "30",
         "poll interval of the scheduler task that starts the MQTT service",
         integer(&Settings::access_schedule_poll_s, 1, 65535)},
        {"web_host", false, "127.0.0.1", "host of the local web management server",
         word(&Settings::web_host, false)},
        {"web_port", false, "80", "port of the local web management server",
         integer(&Settings::web_port, 1, 65535)},
        {"web_timeout_s", false, "30", "time-out of one form post to the local web server",
         seconds(&Settings::web_timeout_s, 1)},
        {"web_token", true, "", "64 lower-case hex digits: the web server access token (secret)",
         [](Settings& s, const std::string& v) {
             // Called for its check alone; the decoded bytes are dropped and the token is kept as
             // its 64 characters of text.
             decodeHex(v, 64, true);
             s.web_token = v;
         }},
        {"auth_listen", false, "127.0.0.1:8001",
         "listen address (host:port) of the authentication-hash service",
         [](Settings& s, const std::string& v) {
             // Splits at the last colon, so a bracketed IPv6 host such as "[::1]:8001" still
             // yields port 8001.
             auto colon = v.rfind(':');
             if (colon == std::string::npos) throw BadValue{"expected host:port"};
             // Called for its range check; the address is stored whole as text. The part in front
             // of the colon is not examined.
             parseInt(v.substr(colon + 1), 0, 65535);
             s.auth_listen = v;
         }},
        {"auth_request_timeout_s", false, "2",
         "an authentication-hash connection without its whole request this long after it was "
         "accepted is closed without a reply",
         seconds(&Settings::auth_request_timeout_s, 0.1)},
        {"auth_max_connections", false, "64",
         "authentication-hash connections held at once while their requests arrive; a new one "
         "past it takes the place of the oldest",
         integer(&Settings::auth_max_connections, 1, 65535)},
        {"auth_hash_table", true, "",
         "32 hex digits: the one-byte substitutes of \"0\"..\"9\", \"a\"..\"f\" (secret)",
         hexBytes(&Settings::auth_hash_table, 32)},
        {"auth_hash_second_suffix", true, "", "8 hex digits (4 bytes) (secret)",
         hexBytes(&Settings::auth_hash_second_suffix, 8)},
        {"auth_hash_first_suffix", true, "", "6 hex digits (3 bytes) (secret)",
         hexBytes(&Settings::auth_hash_first_suffix, 6)},
        {"access_hash_prefix", true, "", "3 printable characters (secret)",
         printable(&Settings::access_hash_prefix, 3)},
        {"access_hash_suffix", true, "", "3 printable characters (secret)",
         printable(&Settings::access_hash_suffix, 3)},
        {"access_hash_salt", true, "", "29 printable characters (secret)",
         printable(&Settings::access_hash_salt, 29)},
        {"mqtt_ca_file", true, "", "PEM file of the broker's trusted root certificates",
         nonEmpty(&Settings::mqtt_ca_file)},
        {"mqtt_cert_file", true, "", "PEM file of the broker client certificate",
         nonEmpty(&Settings::mqtt_cert_file)},
        {"mqtt_key_file", true, "", "PEM file of the broker client private key",
         nonEmpty(&Settings::mqtt_key_file)},
        {"access_ca_file", true, "", "PEM file of the broker-access trusted root certificates",
         nonEmpty(&Settings::access_ca_file)},
        {"access_cert_file", true, "", "PEM file of the broker-access client certificate",
         nonEmpty(&Settings::access_cert_file)},
        {"access_key_file", true, "", "PEM file of the broker-access client private key",
         nonEmpty(&Settings::access_key_file)},
        {"storage_key", true, "", "64 hex digits: the AES-256 storage key (secret)",
         hexBytes(&Settings::storage_key, 64)},
        {"mqtt_keepalive_s", false, "30", "MQTT keep-alive interval",
         seconds(&Settings::mqtt_keepalive_s, 5, kMaxKeepAliveSeconds)},
        {"mqtt_ping_timeout_s", false, "10", "MQTT ping time-out",
         seconds(&Settings::mqtt_ping_timeout_s, 1, kMaxSeconds, true)},
        {"mqtt_connect_timeout_s", false, "300", "MQTT connect time-out (network and handshake)",
         seconds(&Settings::mqtt_connect_timeout_s, 1)},
        {"mqtt_max_reconnect_s", false, "600",
         "upper bound of every wait between two reconnection attempts",
         seconds(&Settings::mqtt_max_reconnect_s, 1)},
        {"mqtt_reconnect_first_s", false, "2",
         "longest random wait before the first reconnection attempt after a loss",
         seconds(&Settings::mqtt_reconnect_first_s, 0.05)},
        {"mqtt_reconnect_cap_s", false, "50",
         "longest random wait between two reconnection attempts once grown",
         seconds(&Settings::mqtt_reconnect_cap_s, 1)},
        {"mqtt_link_held_s", false, "60",
         "how long a broker connection must last for the reconnection back-off to start again",
         seconds(&Settings::mqtt_link_held_s, 0)},
        {"mqtt_lookup_reuse_s", false, "60",
         "how long the broker name's addresses are reused before it is looked up again",
         seconds(&Settings::mqtt_lookup_reuse_s, 0)},
        {"mqtt_quiesce_s", false, "1", "quiesce time of the MQTT disconnection",
         seconds(&Settings::mqtt_quiesce_s, 0)},
        {"online_pause_min_s", false, "60", "shortest pause between two \"online\" announcements",
         seconds(&Settings::online_pause_min_s, 0.1)},
        {"online_pause_max_s", false, "179", "longest pause between two \"online\" announcements",
         seconds(&Settings::online_pause_max_s, 0.1)},
        {"reconnect_watchdog_s", false, "300",
         "how long a lost broker connection may take to come back before a reboot",
         seconds(&Settings::reconnect_watchdog_s, 1)},
        {"reconnect_poll_s", false, "1", "how often the reconnection watchdog looks",
         seconds(&Settings::reconnect_poll_s, 0.05)},
        {"reboot_sync_pause_s", false, "1",
         "pause after each of the five syncs before a reboot or halt",
         seconds(&Settings::reboot_sync_pause_s, 0)},
        {"reboot_retry_pause_s", false, "5", "pause between two reboot or halt attempts",
         seconds(&Settings::reboot_retry_pause_s, 0.05)},
    };
    return table;
}

// Keys of earlier releases: a file that still names one is accepted, its
// value ignored, and the reason noted.
struct RetiredKey {
    const char* name;
    const char* why;
};
// A name listed here must not also be in keys(), because ParseAll lets the live key win. A line
// "auth_idle_timeout_s = 9" only adds a note, and auth_request_timeout_s keeps its 2 unless it has
// a line of its own.
constexpr RetiredKey kRetired[] = {
    {"auth_idle_timeout_s",
     "replaced by 'auth_request_timeout_s' (counted from the accept, not from the last byte)"},
};

// The agent installs its settings once, before any thread starts. Tests
// install new ones between cases while threads of an earlier case may still
// hold a reference, so installed settings are never freed.
std::atomic<const Settings*>& installed() {
    // Null until the first Install, which is how Current knows to fall back to the defaults. Being
    // local to the function, it is ready even if called during static initialization.
    static std::atomic<const Settings*> s{nullptr};
    return s;
}

}  // namespace

Settings Parse(const std::string& text, const std::string& file) {
    std::vector<std::string> problems;
    Settings s = ParseAll(text, file, problems);
    // The front is the earliest bad line, if there is one; missing keys and crossed limits come
    // after the line problems, so they surface only once all lines are accepted.
    if (!problems.empty()) throw SettingsError(problems.front());
    return s;
}

// Works in three steps: apply the lines, report required keys that never appeared, then compare
// settings that depend on each other. Problems are appended, so entries already in the caller's
// list stay.
Settings ParseAll(const std::string& text, const std::string& file,
                  std::vector<std::string>& problems) {
    // Built once: the table of keys never changes.
    static const std::map<std::string, const Key*, std::less<>> byName = [] {
        // The transparent std::less<> lets find take a string_view without building a std::string
        // for each line.
        std::map<std::string, const Key*, std::less<>> m;
        for (const auto& k : keys()) m[k.name] = &k;
        return m;
    }();

    const std::vector<Key>& table = keys();
    Settings s;
    // Runs parallel to the table: seen[i] belongs to table[i].
    std::vector<bool> seen(table.size());
    int lineNo = 0;
    // Line by line, a last line without a newline included.
    for (std::string_view rest(text); !rest.empty();) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // Drops the line and its newline. For "a=1\nb", nl is 3, so 4 characters go and "b"
        // remains; on the last pass there is no newline and everything goes, which ends the loop.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        ++lineNo;
        // Also removes the carriage return of files with Windows line ends.
        const std::string_view t = trim(line);
        // '#' starts a comment only as the first visible character; later in a line it belongs to
        // the value, so a secret may contain it.
        if (t.empty() || t[0] == '#') continue;
        // Builds the message prefix, such as "quorvan.conf:12: ", and only when a message is
        // needed.
        auto where = [&] { return file + ":" + std::to_string(lineNo) + ": "; };
        // The first '=' separates key from value, so the value may hold further ones.
        auto eq = t.find('=');
        if (eq == std::string_view::npos) {
            problems.push_back(where() + "expected 'key = value'");
            continue;
        }
        const std::string_view key = trim(t.substr(0, eq));
        auto it = byName.find(key);
        auto retired = std::find_if(std::begin(kRetired), std::end(kRetired),
                                    [&](const RetiredKey& r) { return key == r.name; });
        if (it == byName.end() && retired != std::end(kRetired)) {
            s.notes.push_back(where() + "key '" + std::string(key) +
                              "' is ignored: " + retired->why);
            continue;
        }
        if (it == byName.end()) {
            // Reported instead of skipped, so a misspelt optional key cannot silently leave its
            // default in force.
            problems.push_back(where() + "unknown key '" + std::string(key) + "'");
            continue;
        }
        try {
            // A repeated key simply runs its setter again: the last valid line wins, and a bad
            // repeat is reported while the earlier value stays.
            it->second->set(s, std::string(trim(t.substr(eq + 1))));
        } catch (const BadValue& bad) {
            problems.push_back(where() + "key '" + std::string(key) + "': " + bad.why);
        }
        // Present, even when its value is bad: that is the one problem with it.
        seen[static_cast<size_t>(it->second - table.data())] = true;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        // Text with no lines at all ends up here with one problem for each required key.
        if (table[i].required && !seen[i]) {
            problems.push_back(file + ": missing required key '" + table[i].name + "'");
        }
    }
    // Checked after the whole file because the two keys may come in either order or be left at
    // their defaults. Setting only the minimum to 20 is refused, as it exceeds the default maximum
    // of 14; equal values pass.
    if (s.remote_info_pause_min_s > s.remote_info_pause_max_s) {
        problems.push_back(file +
                           ": key 'remote_info_pause_min_s' is above 'remote_info_pause_max_s'");
    }
    if (s.online_pause_min_s > s.online_pause_max_s) {
        problems.push_back(file + ": key 'online_pause_min_s' is above 'online_pause_max_s'");
    }
    return s;
}

std::string DefaultFile() {
    const char* env = std::getenv("QUORVAN_SETTINGS");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "/etc/quorvan/quorvan.conf";
}

Settings Load() {
    const std::string file = DefaultFile();
    std::ifstream in(file, std::ios::binary);
    // Without this test an unreadable file would look like an empty one and be reported as missing
    // keys.
    if (!in) throw SettingsError(file + ": cannot be read");
    std::stringstream buf;
    // An empty file sets the fail bit on buf, but buf.str() is still an empty string, so Parse
    // goes on to name the first missing required key.
    buf << in.rdbuf();
    return Parse(buf.str(), file);
}

// Keeps each Settings it is given until the process ends, so references handed out by Current stay
// valid after a later Install.
void Install(Settings settings) {
    static std::mutex mu;
    static std::vector<std::unique_ptr<const Settings>> kept;
    // Guards the list against two installers at once; readers only load the pointer.
    std::lock_guard<std::mutex> lock(mu);
    // Held through unique_ptr so that growth of the vector moves the pointers and not the Settings
    // objects that readers refer to.
    kept.push_back(std::make_unique<const Settings>(std::move(settings)));
    // Stored last, once the object is complete and owned by the list, so a reader that sees the
    // new pointer sees finished settings.
    installed().store(kept.back().get());
}

const Settings& Current() {
    // Holds the member initializers only, so required settings such as hosts and secrets are empty
    // here.
    static const Settings defaults;
    const Settings* s = installed().load();
    // The reference stays with the settings that were current at this call; call again to see a
    // later Install.
    return s ? *s : defaults;
}

// Copies the table in its own order. A required key shows "required" in the default column because
// its def text is empty.
std::vector<KeyDoc> Keys() {
    std::vector<KeyDoc> out;
    for (const auto& k : keys())
        out.push_back({k.name, k.required ? "required" : k.def, k.meaning});
    return out;
}

}  // namespace zkcsettings
