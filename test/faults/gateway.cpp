/*
 * Runs one agent process against a simulated gateway and cloud and drives it through broker
 * messages. The constructor brings the servers up in order of need, because the address or port of
 * one is handed to the next, and the agent starts only with StartAgent. ComeOnline, Get and Put
 * share a pattern: note the cloud client's message count, send, then wait for a match from that
 * count on, so a quick answer is not missed and an old one is not taken. The storage methods
 * bypass the broker and look at the files in the sandbox, while Sample reads a process's figures
 * from /proc.
 */
#include "gateway.hpp"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "components/zkccrypto/zkccrypto.hpp"

namespace fs = std::filesystem;
namespace qt = quorvan_testing;

namespace faults {
namespace {

// Takes the first line that begins with `key`. strtol skips the blanks after it and stops at the
// unit, so "Rss:    1234 kB" gives 1234. -1 means that no line has the key; a key without digits
// gives 0.
long field(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

}  // namespace

int Iterations(int shortForm, int longForm) {
    const char* v = std::getenv("QUORVAN_FAULTS_LONG");
    // Unset, empty and exactly "0" choose the short form; any other text, even "no", chooses the
    // long one.
    return v && *v && std::string(v) != "0" ? longForm : shortForm;
}

// Nothing when either file reads as empty, as for a process that is gone. A single figure that is
// absent from its file comes back as -1 instead, so callers comparing samples must allow for it.
std::optional<Usage> Sample(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string status = qt::ReadFile(proc + "/status");
    std::string rollup = qt::ReadFile(proc + "/smaps_rollup");
    if (status.empty() || rollup.empty()) return std::nullopt;
    Usage u;
    u.rssKb = field(rollup, "Rss:");
    u.privateDirtyKb = field(rollup, "Private_Dirty:");
    u.threads = static_cast<int>(field(status, "Threads:"));
    std::error_code ec;
    // The error_code forms keep a process that exits during the count from throwing here; the
    // count then stays at what was reached.
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++u.fds;
    }
    return u;
}

Gateway::Gateway(const Overrides& overrides, Route route) {
    settings = {{"online_pause_min_s", "0.3"},
                {"online_pause_max_s", "0.6"},
                {"mqtt_max_reconnect_s", "1"},
                {"mqtt_connect_timeout_s", "10"},
                {"reconnect_poll_s", "0.1"},
                {"reconnect_watchdog_s", "30"},
                {"internet_retry_pause_s", "0.5"},
                {"access_deadline_s", "10"},
                {"web_timeout_s", "3"},
                {"auth_listen", "127.0.0.1:" + std::to_string(qt::FreePort())}};
    // Must come before the sandbox is built from `settings`. Overrides replace the defaults above,
    // but access_port and web_port are assigned further down from the real servers and so do not
    // keep an overridden value.
    for (const auto& [k, v] : overrides) settings[k] = v;
    box = std::make_unique<qt::Sandbox>(settings);
    pki = qt::LinkSharedPki(*box);
    for (const auto& [k, v] :
         std::map<std::string, std::string>{{"ELAN_MAC_ADDR", "0011aabbccdd"},
                                            {"PON_VENDOR_ID", "QVN1"},
                                            {"HW_SERIAL_NO", "QVN00012345"},
                                            {"HW_HWVER", "HW1.2"},
                                            {"HW_CWMP_PRODUCTCLASS", "QN2100"},
                                            {"WLAN1_SSID", "home-2g"},
                                            {"WLAN1_WPA_PSK", "first-passphrase"},
                                            {"WIFI_STA_CONTROL", "1"},
                                            {"SSID", "home-5g"},
                                            {"WLAN_WPA_PSK", "five-passphrase"}}) {
        box->SetFlash(k, v);
    }
    qt::WriteFile(box->RootPath("/etc/version"), "V2.3.1 2026-11-30\n");

    broker = std::make_unique<qt::Broker>(
        box->dir + "/broker", pki,
        std::vector<qt::BrokerUser>{{kGranted, kGrantedPassword}, {"cloud", "cloud-pw"}});
    broker->Start();
    // Only the agent is sent through a relay. The cloud client below connects with broker->Uri()
    // itself, so a silent or slow relay cuts off the agent while the test can still send and
    // listen.
    std::string agentsBroker = broker->Uri();
    if (route == Route::ThroughRelay) {
        relay = std::make_unique<qt::TcpProxy>(broker->Port());
        agentsBroker = "ssl://127.0.0.1:" + std::to_string(relay->Port());
    } else if (route == Route::ThroughNetworkRelay) {
        link = std::make_unique<Relay>(broker->Port());
        agentsBroker = "ssl://127.0.0.1:" + std::to_string(link->Port());
    }
    // The grant carries the broker address, so the relay must already exist and know its port.
    access = std::make_unique<qt::AccessServer>(
        *box, qt::AccessServer::Grant{kGranted, kGrantedPassword, agentsBroker});
    settings["access_port"] = std::to_string(access->Port());
    web = std::make_unique<webform_testing::WebFormServer>(*box, settings);
    settings["web_port"] = std::to_string(web->Port());

    cloud = std::make_unique<cloudconsole::CloudClient>(
        cloudconsole::Options{broker->Uri(), pki + "/ca.pem", pki + "/cloud.pem",
                              pki + "/cloud.key", "cloud", "cloud-pw", kGranted});
    cloud->Connect();
}

// The agent goes first, so that it does not run on while its servers disappear; the broker goes
// last, after the client and the relays that connect to it.
Gateway::~Gateway() {
    KillAgent();
    cloud.reset();
    web.reset();
    access.reset();
    relay.reset();
    link.reset();
    broker.reset();
}

// Also serves as a restart: an agent still running is killed first, and the sandbox with its files
// is kept. AgentOutput and AgentPid then speak of the new process only.
void Gateway::StartAgent(const std::vector<std::string>& prefix) {
    KillAgent();
    std::vector<std::string> argv = prefix;
    // A wrapper in front execs the agent itself: the emulator of a cross
    // build must come with it.
    for (const auto& a : qt::WithEmulator(qt::AgentCommand())) argv.push_back(a);
    agent_ = std::make_unique<qt::Process>(argv, qt::AgentEnvironment(*box), box->dir);
}

// Keeps the process object, so the output of a killed agent can still be read until the next
// StartAgent.
void Gateway::KillAgent() {
    if (agent_) agent_->Kill();
}

bool Gateway::AgentRunning() {
    return agent_ && agent_->Running();
}

pid_t Gateway::AgentPid() const {
    return agent_ ? agent_->pid() : -1;
}

std::string Gateway::AgentOutput() const {
    return agent_ ? agent_->Stdout() + agent_->Stderr() : "";
}

// `limit` is meant for both waits together. The second gets what the first left, but at least half
// a second: with a limit of 10 s and an announcement after 9.8 s, the sync may still come until
// about 10.3 s.
bool Gateway::ComeOnline(Seconds limit, size_t from) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    const std::string status = cloud->Topic("/status/connection");
    auto announced = cloud->WaitFor(
        [&](const cloudconsole::Received& r) {
            return r.topic == status && r.body.find("\"Status\":\"online\"") != std::string::npos;
        },
        limit, from);
    if (!announced) return false;
    // Counted before the answer goes out, so a full sync from an earlier session does not satisfy
    // the second wait.
    const size_t sent = cloud->Count();
    cloud->Send("/status/connection/done",
                cloudconsole::StatusMessage(cloudconsole::NewMessageId(), "online"));
    const std::string all = cloud->Topic("/cloud/sync/all");
    return cloud
        ->WaitFor([&](const cloudconsole::Received& r) { return r.topic == all; },
                  std::max(Seconds(0.5), Seconds(end - Clock::now())), sent)
        .has_value();
}

std::optional<std::string> Gateway::Get(const std::string& path, Seconds limit) {
    const std::string id = cloudconsole::NewMessageId();
    const size_t from = cloud->Count();
    cloud->Send("/device/get", cloudconsole::PathMessage(id, {path}));
    const std::string put = cloud->Topic("/cloud/put");
    auto r = cloud->WaitFor(
        [&](const cloudconsole::Received& r) {
            // The topic alone is not enough: a report with another id on the same topic must not
            // pass for this answer.
            return r.topic == put && cloudconsole::MessageIdOf(r.body) == id;
        },
        limit, from);
    if (!r) return std::nullopt;
    return r->body;
}

std::optional<Gateway::Answer> Gateway::Put(const std::string& path, const std::string& data,
                                            Seconds limit) {
    const std::string id = cloudconsole::NewMessageId();
    const size_t from = cloud->Count();
    cloud->Send("/device/put", cloudconsole::DeviceMessage(id, {{path, data}}));
    const std::string root = cloud->Topic("");
    auto r = cloud->WaitFor(
        [&](const cloudconsole::Received& r) {
            // A refusal counts as an answer too, on either of the two failing topics, so callers
            // must look at the suffix and not just at whether something came.
            return (r.topic == root + "/device/put/done" ||
                    r.topic == root + "/device/put/done/fail" ||
                    r.topic == root + "/device/put/fail") &&
                   cloudconsole::MessageIdOf(r.body) == id;
        },
        limit, from);
    if (!r) return std::nullopt;
    // Cuts the common start of the topic, which leaves for example "/device/put/done".
    return Answer{r->topic.substr(root.size()), r->body};
}

int Gateway::Reboots() const {
    int n = 0;
    // Adds one for an exact match only; a reboot with other arguments is not counted.
    for (const auto& a : box->Actions()) n += a.line == "reboot -f";
    return n;
}

// The two parts are joined as plain text: "/proc/42/root" in front of the sandbox path shows the
// folder as process 42 sees it, with its own mounts.
std::string Gateway::StorageDir(const std::string& through) const {
    return through + box->RootPath("/var/config/cfg");
}

std::string Gateway::StoredConfig(const std::string& through) const {
    const std::string path = StorageDir(through) + "/bkrconfig.zkc";
    if (!qt::Exists(path)) throw std::runtime_error("no stored configuration");
    box->Install();  // the storage key
    return zkccrypto::AESCrypto().Decrypt(qt::ReadFile(path));
}

// The order is whatever the directory gives. A folder that cannot be opened yields an empty list,
// so an empty result does not prove that the folder is there.
std::vector<std::string> Gateway::StorageLeftovers(const std::string& through) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(StorageDir(through), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != "bkrconfig.zkc") out.push_back(name);
    }
    return out;
}

}  // namespace faults
