// The whole agent, as a process, on a simulated gateway against a simulated
// cloud, for fault scenarios and the soak: a real broker with mutual TLS, the
// broker-access stand-in, the web form stand-in, the firmware stand-ins and
// the cloud's client, all on loopback, all stopped with this object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access-server/accessserver_testing.hpp"
#include "cloudclient.hpp"
#include "network.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"
#include "webform/webform_testing.hpp"

namespace faults {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The login the broker-access stand-in grants, and the broker password.
inline const std::string kGranted = "gw_0011aabbccdd";
inline const std::string kGrantedPassword = "gw-pass";

// Iterations of a scenario: the short form in the ordinary suite, the long
// one when QUORVAN_FAULTS_LONG is set (make faults).
int Iterations(int shortForm, int longForm);

// What /proc says about a process.
struct Usage {
    long rssKb = 0;
    long privateDirtyKb = 0;
    int threads = 0;
    int fds = 0;
};
std::optional<Usage> Sample(pid_t pid);

using Overrides = std::map<std::string, std::string>;

class Gateway {
  public:
    // How the agent reaches the broker: straight, through a relay on
    // loopback that a test can make go silent, or through one that delays
    // and holds (a bad network's, whose port a test may also impair).
    enum class Route { Direct, ThroughRelay, ThroughNetworkRelay };

    // Short waits by default; `overrides` change any setting.
    explicit Gateway(const Overrides& overrides = {}, Route route = Route::Direct);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the agent; `prefix` runs in front of it (a wrapper that execs
    // the rest of its arguments).
    void StartAgent(const std::vector<std::string>& prefix = {});
    void KillAgent();
    bool AgentRunning();
    pid_t AgentPid() const;
    std::string AgentOutput() const;

    // Waits for an "online" announcement at or after message `from`, answers
    // it and waits for the full sync. False when either does not come.
    bool ComeOnline(Seconds limit, size_t from = 0);
    // A get of `path`; its report on "/cloud/put", nothing when none came.
    std::optional<std::string> Get(const std::string& path, Seconds limit = Seconds(10));
    // A put of one object; the first answer with its id, on "/device/put/done"
    // or "/device/put/done/fail", with the suffix it came on.
    struct Answer {
        std::string suffix;
        std::string body;
    };
    std::optional<Answer> Put(const std::string& path, const std::string& data,
                              Seconds limit = Seconds(10));

    // Reboot requests so far ("reboot -f" runs of the stand-in).
    int Reboots() const;
    size_t Count() const { return cloud->Count(); }
    // The storage folder, seen through `through` (a /proc/<pid>/root for an
    // agent in a mount namespace of its own, else empty).
    std::string StorageDir(const std::string& through = "") const;
    // The stored broker configuration as JSON text; throws when it is
    // missing or cannot be deciphered.
    std::string StoredConfig(const std::string& through = "") const;
    // Entries of the storage folder other than the configuration itself.
    std::vector<std::string> StorageLeftovers(const std::string& through = "") const;

    std::map<std::string, std::string> settings;
    std::unique_ptr<quorvan_testing::Sandbox> box;
    std::string pki;
    std::unique_ptr<quorvan_testing::Broker> broker;
    std::unique_ptr<quorvan_testing::TcpProxy> relay;  // with Route::ThroughRelay
    std::unique_ptr<Relay> link;                       // with Route::ThroughNetworkRelay
    std::unique_ptr<quorvan_testing::AccessServer> access;
    std::unique_ptr<webform_testing::WebFormServer> web;
    std::unique_ptr<cloudconsole::CloudClient> cloud;

  private:
    std::unique_ptr<quorvan_testing::Process> agent_;
};

}  // namespace faults
