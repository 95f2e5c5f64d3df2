// A real mosquitto broker for tests: loopback only, a port chosen free, TLS
// with required client certificates from the test PKI, password
// authentication. Stopped (killed) when the object goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace quorvan_testing {

// Makes the test PKI (sim/cloud/make-pki) in `dir`; returns `dir`.
std::string MakePki(const std::string& dir);

// One test PKI for the whole test process (made on first use, removed at
// exit), linked into the sandbox as its "pki" folder, where the sandbox
// settings look for it. Returns the link's path.
std::string LinkSharedPki(const Sandbox& box);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The path of an installed program; throws naming it (and the Debian
// package that brings it, when given) when it is missing.
std::string FindProgram(const std::string& name, const std::string& package = "");

// A socket listening on 127.0.0.1 on a port chosen free, which `port`
// receives; throws when there is none.
int ListenOnLoopback(int* port);

// A socket connected to 127.0.0.1:port, or -1.
int ConnectToLoopback(int port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port);

struct BrokerUser {
    std::string name;
    std::string password;
};

class Broker {
  public:
    // `dir` holds the broker's files; `pki` is a folder made by MakePki.
    // `cloudUser` may use every gateway's topics, the others only their own.
    // `serverCert` names the certificate pair the broker presents.
    Broker(const std::string& dir, const std::string& pki, std::vector<BrokerUser> users,
           std::string cloudUser = "cloud", std::string serverCert = "server");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // The first start picks a free port, later ones keep it. Returns once the
    // broker listens; throws when it does not within ten seconds. The broker
    // is killed when the calling thread ends, so start it from the thread
    // that runs the test.
    void Start();
    void Stop();
    bool Running();

    int Port() const { return port_; }
    std::string Uri() const { return "ssl://127.0.0.1:" + std::to_string(port_); }
    // What the current (or last) broker process printed.
    std::string Log() const;

  private:
    void writeConfig();
    bool startOnce();

    std::string dir_, pki_, cloudUser_, serverCert_;
    std::vector<BrokerUser> users_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

// A TCP relay on 127.0.0.1 to another loopback port, so that a test can cut
// a client's connection without the client's knowledge (the peer sees the
// socket close with no goodbye, as on a network failure).
class TcpProxy {
  public:
    explicit TcpProxy(int targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int Port() const { return port_; }
    // Closes both ends of every relayed connection; new ones are still taken.
    void DropConnections();
    // Stops relaying on every open connection, both ways, and keeps it open,
    // as a peer that stops answering; new connections are relayed as before.
    void GoSilent();
    int Accepted() const;

    struct State;

  private:
    int port_ = 0;
    std::unique_ptr<State> state_;
};

}  // namespace quorvan_testing
