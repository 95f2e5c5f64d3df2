// CPU per keep-alive cycle of the idle MQTT adapter (its loop pings the
// broker once per keep-alive and reads the answer), against a minimal loop
// written only for this comparison: a timerfd that fires once per keep-alive
// and, each time, one TLS write of a ping and one TLS read of its answer on
// its own connection to the same broker (mosquitto, mutual TLS, loopback).
// Both run side by side in this process over the same window; their CPU time
// is read from the kernel's per-thread schedstat (nanoseconds on a CPU).
//
//   bench_mqtt_idle [CYCLES]          (default 12; keep-alive 5 s)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "components/zkcmqtt/zkcmqtt.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace {

constexpr int kKeepAlive = 5;
const std::string kLogin = "0011AABBCCDD";

// Nanoseconds on a CPU of one thread of this process.
long long cpuOf(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// CPU of the threads whose name starts with `prefix`, or of thread `only`.
long long cpuOfThreads(const std::string& prefix, const std::string& only = "") {
    long long total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string tid = e->d_name;
        if (tid[0] == '.') continue;
        if (!only.empty()) {
            if (tid == only) total += cpuOf(tid);
            continue;
        }
        std::string name;
        std::ifstream("/proc/self/task/" + tid + "/comm") >> name;
        if (name.rfind(prefix, 0) == 0) total += cpuOf(tid);
    }
    ::closedir(dir);
    return total;
}

std::string mqttString(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

// The minimal loop: one TLS connection, one MQTT CONNECT (no keep-alive of
// the broker's), then a ping and its answer every keep-alive.
class MinimalLoop {
  public:
    MinimalLoop(int port, const std::string& pki) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, (pki + "/ca.pem").c_str(), nullptr);
        SSL_CTX_use_certificate_chain_file(ctx_, (pki + "/cloud.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (pki + "/cloud.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) fail("TLS handshake");
        const std::string vh = mqttString("MQTT") + std::string{4, char(0xC2), 0, 0};
        const std::string body = vh + mqttString("") + mqttString("cloud") + mqttString("cloud-pw");
        const std::string connect = std::string{0x10, static_cast<char>(body.size())} + body;
        SSL_write(ssl_, connect.data(), static_cast<int>(connect.size()));
        unsigned char ack[4];
        if (SSL_read(ssl_, ack, 4) != 4 || ack[0] != 0x20 || ack[3] != 0) fail("CONNACK");
    }
    ~MinimalLoop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        SSL_free(ssl_);
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    void Start() {
        thread_ = std::thread([this] {
            tid_ = std::to_string(::syscall(SYS_gettid));
            const int t = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            itimerspec every{{kKeepAlive, 0}, {kKeepAlive, 0}};
            ::timerfd_settime(t, 0, &every, nullptr);
            while (!stop_) {
                uint64_t n;
                if (::read(t, &n, sizeof n) != sizeof n) break;
                const unsigned char ping[2] = {0xC0, 0};
                unsigned char pong[2];
                if (SSL_write(ssl_, ping, 2) != 2 || SSL_read(ssl_, pong, 2) != 2 ||
                    pong[0] != 0xD0)
                    fail("ping");
                cycles++;
            }
            ::close(t);
        });
        while (tid_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string Tid() const { return tid_; }
    std::atomic<int> cycles{0};

  private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "minimal loop: %s failed\n", what);
        std::exit(1);
    }
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string tid_;
};

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 12;
    quorvan_testing::Sandbox box({{"mqtt_keepalive_s", std::to_string(kKeepAlive)}});
    const std::string pki = quorvan_testing::LinkSharedPki(box);
    box.Install();
    quorvan_testing::Broker broker(box.dir + "/broker", pki,
                                   {{kLogin, "device-pw"}, {"cloud", "cloud-pw"}});
    broker.Start();

    zkcmqtt::MqttMosquittoHandler adapter;
    adapter.setInitialParameters(broker.Uri(), "", kLogin, "device-pw", zkcmqtt::MqttCallback{},
                                 nullptr);
    MinimalLoop minimal(broker.Port(), pki);
    // Both tick from here on, each every keep-alive: the window starts half
    // a period later and holds `cycles` ticks of each.
    adapter.Connect();
    minimal.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(kKeepAlive * 500));
    const long long a0 = cpuOfThreads("mqtt"), m0 = cpuOfThreads("", minimal.Tid());
    const int c0 = minimal.cycles;
    std::this_thread::sleep_for(std::chrono::seconds(kKeepAlive * cycles));
    const long long a1 = cpuOfThreads("mqtt"), m1 = cpuOfThreads("", minimal.Tid());
    const int n = minimal.cycles - c0;
    if (n <= 0 || !adapter.IsConnectionOpen()) {
        std::fprintf(stderr, "no keep-alive cycle was measured\n");
        return 1;
    }
    const double agentUs = (a1 - a0) / 1000.0 / n, minimalUs = (m1 - m0) / 1000.0 / n;
    std::printf("idle keep-alive cycles: %d of %d s each\n", n, kKeepAlive);
    std::printf("CPU per cycle: adapter %.1f us, minimal loop %.1f us\n", agentUs, minimalUs);
    std::printf("adapter/minimal: %.2fx (goal <= 1.3x)\n", agentUs / minimalUs);
    adapter.Disconnect();
    adapter.Close();
    return 0;
}
