// Test helper: runs the broker-access stand-in for a sandbox. Only tests
// link this.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace quorvan_testing {

// Makes the test PKI in <sandbox>/pki, where the sandbox settings look for it.
void MakePki(const Sandbox& box);

class AccessServer {
  public:
    struct Grant {
        std::string login = "granted-login";
        std::string passwd = "granted-passwd";
        std::string uri = "ssl://127.0.0.1:1";
    };
    // Each gateway its own login: a file of "REQUESTED GRANTED PASSWORD" lines.
    struct GrantFile {
        std::string path;
        std::string uri;
    };

    // Starts the stand-in with the sandbox's settings (for the hash secrets)
    // and the server certificate `cert` of the sandbox PKI ("server", or
    // "other-server" for one no client trusts). Waits until it listens.
    AccessServer(const Sandbox& box, Grant grant, const std::string& cert = "server");
    AccessServer(const Sandbox& box) : AccessServer(box, Grant{}) {}
    AccessServer(const Sandbox& box, const GrantFile& grants);
    ~AccessServer();

    int Port() const { return port_; }
    // Replaces the control file (see sim/cloud/access-server/main.cpp).
    void Control(const std::string& text) const;
    // The logged calls, oldest first; only those of `method` unless empty.
    std::vector<nlohmann::json> Calls(const std::string& method = "") const;

  private:
    void start(const Sandbox& box, const std::string& cert,
               const std::vector<std::string>& grantArgs);

    std::string dir_;
    std::string log_;
    std::string control_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

}  // namespace quorvan_testing
