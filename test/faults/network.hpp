// A bad network between the agent and its broker, built on this machine's
// own kernel: a network namespace of the test's own (so that nothing touches
// the machine's interfaces), random loss with an nftables rule, a slow link
// with a token bucket, and a relay on loopback that delays what it carries or
// lets nothing through for a while.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace faults {

// The network namespace the calling thread entered, its loopback up with an
// Ethernet-sized MTU (so that a packet is a packet: loss and the token bucket
// see segments, not 64 kB bursts). What the thread starts afterwards —
// threads, processes, sockets — lives in it; the namespace ends with the last
// of them. The tc and nft commands run from this thread, inside it.
class OwnNetwork {
  public:
    // Throws, naming the missing tool or kernel feature, when the namespace
    // or its loopback cannot be had (not root, no iproute2, ...).
    OwnNetwork();
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Drops `percent` % of the packets to and from TCP `port`, at random.
    void Lose(int port, int percent);
    // Carries the packets to and from TCP `port` at `rate` (tc's spelling,
    // "64kbit"), both ways together; other traffic goes at full speed.
    void Limit(int port, const std::string& rate);
    // Packets the loss rule dropped, and times the token bucket held one
    // back, so far: the proof that the impairment took effect.
    long Dropped();
    long Throttled();

  private:
    std::string run(const std::vector<std::string>& argv);
    std::string dir_;
};

// Runs `body` on a thread of its own, in a network namespace of its own;
// what `body` throws is thrown here.
void InOwnNetwork(const std::function<void(OwnNetwork&)>& body);

// A TCP relay on 127.0.0.1 to another loopback port that can hold what it
// carries: every chunk for a delay with jitter (bytes keep their order), or
// everything, both ways, on open and new connections, for a black hole's
// length. What a black hole held passes once it ends, as TCP would resend it
// after an outage.
class Relay {
  public:
    using Seconds = std::chrono::duration<double>;

    explicit Relay(int targetPort);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return port_; }
    // Each chunk, either way, waits `delay` ± `jitter` (uniform).
    void Delay(Seconds delay, Seconds jitter);
    // Nothing passes for `length` from now.
    void BlackHole(Seconds length);
    // Connections accepted so far.
    int Accepted() const;

    struct State;

  private:
    int port_ = 0;
    std::unique_ptr<State> state_;
};

}  // namespace faults
