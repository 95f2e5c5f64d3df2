// Round trip of a device get through a real broker (mosquitto, mutual TLS,
// loopback): the cloud publishes on ".../device/get" and waits for the
// ".../cloud/put" reply. Measured for the agent's MQTT session and, in the
// same run and through the same broker and TLS, for a minimal echo responder
// written only for this comparison (raw libmosquitto, one fixed reply body of the
// same size as the agent's). Each is driven one request after another and
// then with 16 requests in flight. The load comes from a child process, so
// the responders do not share their network thread with it.
//
//   bench_mqtt_get [REQUESTS]          (default 10000)
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudclient.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"
#include "testing/broker.hpp"
#include "testing/sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two logins differ so that each responder has its own topics on the one broker, and a load
// run reaches just the one it names.
const std::string kAgent = "0011AABBCCDD";
const std::string kEcho = "0011AABBCCEE";
const std::string kPath = "/device/info";

struct Figures {
    double p50us = 0, p99us = 0, rps = 0;
};

// ---- load generator (child process) ----------------------------------------

Figures drive(cloudconsole::CloudClient& c, long count, int inflight, int qos) {
    // A sliding window: pending maps the id of each unanswered request to its send time. The loop
    // waits until fewer than inflight entries are left, adds one and sends; the handler removes
    // the answered one and wakes the loop. With inflight 1 each request waits for the reply before
    // it; with 16, the 17th waits until one of the first 16 is answered.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> pending;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    const std::string reply = c.Topic("/cloud/put");
    c.OnMessage([&](const cloudconsole::Received& r) {
        if (r.topic != reply) return;
        std::string id = cloudconsole::MessageIdOf(r.body);
        std::lock_guard<std::mutex> g(mu);
        auto it = pending.find(id);
        // An id that is not waiting, such as that of a second reply to the same request, stays out
        // of the figures.
        if (it == pending.end()) return;
        // The end point is the time stored with the message, not the time of this line, so a wait
        // for mu does not lengthen the latency.
        latencies.push_back(std::chrono::duration<double, std::micro>(r.at - it->second).count());
        pending.erase(it);
        cv.notify_all();
    });
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        std::string id = "b-" + std::to_string(i);
        std::string body = cloudconsole::PathMessage(id, {kPath});
        {
            std::unique_lock<std::mutex> g(mu);
            if (!cv.wait_for(g, 10s, [&] { return static_cast<int>(pending.size()) < inflight; })) {
                std::fprintf(stderr, "no reply within 10 s\n");
                std::exit(1);
            }
            // Entered before the send: a fast reply could otherwise find no entry and be ignored,
            // and the entry made after it would stay until the wait times out.
            pending[id] = Clock::now();
        }
        c.SendAsync("/device/get", body, qos);
    }
    {
        // The last replies may still be on their way when the loop ends. The clock stops only once
        // they are in, so count / seconds is a rate of answered requests.
        std::unique_lock<std::mutex> g(mu);
        if (!cv.wait_for(g, 10s, [&] { return pending.empty(); })) {
            std::fprintf(stderr, "replies missing\n");
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The handler refers to locals of this function, so it must be removed before they go out of
    // scope.
    c.OnMessage(nullptr);
    std::sort(latencies.begin(), latencies.end());
    // Every request has been answered by now, so latencies has count entries. The index is cut to
    // a whole number: for 10000 entries the median is index 4999 and the 99th percentile index
    // 9899.
    auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
    return {at(0.50), at(0.99), static_cast<double>(count) / seconds};
}

// The child's side of runLoad(). LOGIN picks the responder to load. The parent parses the line
// printed at the end, so nothing may go to standard output ahead of it, and the order of its three
// numbers must match on both sides.
int loadMain(int argc, char** argv) {
    // --load URI PKI LOGIN COUNT INFLIGHT QOS
    if (argc != 8) return 2;
    const std::string pki = argv[3];
    cloudconsole::CloudClient c({argv[2], pki + "/ca.pem", pki + "/cloud.pem", pki + "/cloud.key",
                                 "cloud", "cloud-pw", argv[4]});
    c.Connect();
    c.KeepMessages(false);
    const long count = std::atol(argv[5]);
    const int inflight = std::atoi(argv[6]);
    const int qos = std::atoi(argv[7]);
    drive(c, std::min(count, 200L), inflight, qos);  // warm-up
    Figures f = drive(c, count, inflight, qos);
    std::printf("%.1f %.1f %.1f\n", f.p50us, f.p99us, f.rps);
    c.Disconnect();
    return 0;
}

// ---- the echo responder ------------------------------------------------------

class Echo {
  public:
    Echo(const std::string& uri, const std::string& pki, std::string replyTemplate)
        : body_(std::move(replyTemplate)), reply_("/virtual/" + kEcho + "/cloud/put") {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_tls_set(client_, (pki + "/ca.pem").c_str(), nullptr,
                          (pki + "/device.pem").c_str(), (pki + "/device.key").c_str(), nullptr);
        mosquitto_username_pw_set(client_, kEcho.c_str(), "echo-pw");
        // The same socket option as the agent's connection.
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_message_callback_set(
            client_, [](mosquitto* m, void* obj, const mosquitto_message* msg) {
                auto* self = static_cast<Echo*>(obj);
                auto id = cloudconsole::MessageIdOf(
                    std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
                std::string body = self->body_;
                // This works on a copy, so the template keeps its marker for the next request. The
                // marker has to be in it: find would otherwise return npos and replace would
                // throw.
                body.replace(body.find(kMarker), kMarker.size(), id);
                mosquitto_publish(m, nullptr, self->reply_.c_str(), static_cast<int>(body.size()),
                                  body.data(), 0, false);
            });
        // The last colon starts the port, and the host lies between it and the "://". With a
        // five-letter scheme and a four-letter host these are at 12 and 5, so the host is 4
        // characters from 8 and the port starts at 13.
        const auto colon = uri.rfind(':');
        const std::string host = uri.substr(uri.find("://") + 3, colon - uri.find("://") - 3);
        if (mosquitto_connect(client_, host.c_str(), std::atoi(uri.c_str() + colon + 1), 30) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(client_, nullptr, ("/virtual/" + kEcho + "/device/get").c_str(),
                                1) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("echo responder: cannot connect to " + uri);
        }
        // The subscription's acknowledgement comes before the first request's reply.
        std::this_thread::sleep_for(500ms);
    }
    ~Echo() {
        // The disconnect has to come first: loop_stop without force waits for the network thread,
        // which ends only after a disconnect. The client may be destroyed once that thread is
        // gone.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    // benchMain() sends this as the id of its own get, so the agent's reply carries it in the
    // place where each later request's id belongs.
    static inline const std::string kMarker = "@ID@";

  private:
    std::string body_;
    std::string reply_;
    mosquitto* client_ = nullptr;
};

// ---- driver ------------------------------------------------------------------

Figures runLoad(const std::string& self, const std::string& uri, const std::string& pki,
                const std::string& login, long count, int inflight, int qos,
                const std::string& dir) {
    // Starts this same program again with --load and waits for it, up to ten minutes, so load runs
    // follow one another and do not overlap. A failed child ends the whole benchmark with its
    // error text.
    quorvan_testing::Process p({self, "--load", uri, pki, login, std::to_string(count),
                                std::to_string(inflight), std::to_string(qos)},
                               {}, dir);
    int status = -1;
    if (!p.Wait(600s, &status) || status != 0) {
        std::fprintf(stderr, "load run failed: %s\n", p.Stderr().c_str());
        std::exit(1);
    }
    Figures f;
    std::istringstream in(p.Stdout());
    in >> f.p50us >> f.p99us >> f.rps;
    return f;
}

void row(const char* who, const char* how, const Figures& f) {
    std::printf("  %-6s %-22s %10.0f %10.0f %10.0f\n", who, how, f.p50us, f.p99us, f.rps);
}

int benchMain(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 10000;
    char selfPath[4096];
    // readlink adds no NUL, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    if (n <= 0) return 1;
    const std::string self(selfPath, static_cast<size_t>(n));

    // A simulated gateway and broker, as in the tests.
    quorvan_testing::Sandbox box;
    const std::string pki = quorvan_testing::LinkSharedPki(box);
    box.SetFlash("ELAN_MAC_ADDR", "0011aabbccdd");
    box.SetFlash("PON_VENDOR_ID", "QRVN");
    box.SetFlash("HW_SERIAL_NO", "QRVN00000001");
    box.SetFlash("HW_HWVER", "V1.0");
    box.SetFlash("HW_CWMP_PRODUCTCLASS", "QN2100");
    quorvan_testing::WriteFile(box.RootPath("/etc/version"), "V1.0.9 bench\n");
    quorvan_testing::WriteFile(box.RootPath("/etc/province/config_zelkor.xml"),
                               "<CUSTOMER>3b6f1c2e-0000-4000-8000-000000000001</CUSTOMER>\n");
    box.Install();
    zkcsystem::InitStorageFolder();
    // One login for each party; the passwords have to match those given by the agent's
    // configuration, Echo and the cloud clients.
    quorvan_testing::Broker broker(
        box.dir + "/broker", pki,
        {{kAgent, "agent-pw"}, {kEcho, "echo-pw"}, {"cloud", "cloud-pw"}});
    broker.Start();

    // The agent's session with its registry, as the start-up leaves it.
    srvmandev::registerAllCallbackEvent();
    auto& dev = zkmdevice::GetDevice();
    dev.RegisterDeviceObject(std::make_shared<zkmdevinfo::DeviceInfo>());
    // The address is taken from the running broker and goes into the agent's configuration before
    // agent.Start().
    const std::string uri = broker.Uri();
    dev.RegisterDeviceObject(std::make_shared<zkmbkrconfig::BkrConfig>(),
                             [&](zkmdevice::DeviceObject& o) {
                                 auto& c = dynamic_cast<zkmbkrconfig::BkrConfig&>(o);
                                 c.MqttUri = uri;
                                 c.MqttLogin = kAgent;
                                 c.MqttPasswd = "agent-pw";
                             });
    srvmanmqtt::MqttService agent;
    agent.Start();

    // Confirm "online" (ends the announcements) and take the agent's reply
    // to a get as the echo's fixed body.
    std::string replyTemplate;
    {
        cloudconsole::CloudClient cloud({uri, pki + "/ca.pem", pki + "/cloud.pem",
                                         pki + "/cloud.key", "cloud", "cloud-pw", kAgent});
        cloud.Connect();
        // The agent subscribes on its own thread once connected: answer until
        // the full sync shows it listens.
        bool online = false;
        // Up to 40 tries of 500 ms each, so it gives up after about 20 s.
        for (int i = 0; i < 40 && !online; ++i) {
            // Taken before the send, so that an answer arriving before WaitFor() is called is
            // still found.
            size_t from = cloud.Count();
            cloud.Send("/status/connection/done", cloudconsole::StatusMessage("bench", "online"));
            online =
                cloud
                    .WaitFor(
                        [&](const auto& r) { return r.topic == cloud.Topic("/cloud/sync/all"); },
                        500ms, from)
                    .has_value();
        }
        if (!online) {
            std::fprintf(stderr, "the agent did not answer \"online\"\n");
            return 1;
        }
        size_t from = cloud.Count();
        cloud.Send("/device/get", cloudconsole::PathMessage(Echo::kMarker, {kPath}));
        auto put = cloud.WaitFor(
            [&](const auto& r) { return r.topic == cloud.Topic("/cloud/put"); }, 10s, from);
        if (!put) {
            std::fprintf(stderr, "the agent did not answer a get\n");
            return 1;
        }
        replyTemplate = put->body;
        // Left connected, this client would go on receiving the agent's replies during the
        // measured runs.
        cloud.Disconnect();
    }
    Echo echo(uri, pki, replyTemplate);

    std::printf(
        "Device get round trip through mosquitto (mutual TLS, loopback), %ld requests per\n"
        "row; reply body %zu bytes. agent = the MQTT session answering \"%s\"; echo = a\n"
        "raw libmosquitto client replying with the same body. Both subscribe at QoS 1 and reply\n"
        "at QoS 0; the cloud side sends its requests at the QoS shown.\n\n",
        count, replyTemplate.size(), kPath.c_str());
    std::printf("  %-6s %-22s %10s %10s %10s\n", "", "", "p50 us", "p99 us", "req/s");
    // The order matters: results are matched to these rows by index, and the QoS comparison at the
    // end takes the first two as QoS 0 and QoS 1, one request at a time.
    struct Run {
        const char* how;
        int inflight, qos;
        long count;
    } runs[] = {
        {"one at a time, QoS 0", 1, 0, count},
        {"one at a time, QoS 1", 1, 1, count},
        {"16 in flight, QoS 0", 16, 0, count},
        {"16 in flight, QoS 1", 16, 1, count},
    };
    std::vector<std::pair<Figures, Figures>> results;
    for (const auto& r : runs) {
        Figures e = runLoad(self, uri, pki, kEcho, r.count, r.inflight, r.qos, box.dir);
        Figures a = runLoad(self, uri, pki, kAgent, r.count, r.inflight, r.qos, box.dir);
        row("echo", r.how, e);
        row("agent", r.how, a);
        results.emplace_back(e, a);
    }
    std::printf("\n  agent/echo            p50     req/s\n");
    for (size_t i = 0; i < results.size(); ++i) {
        const auto& [e, a] = results[i];
        // A p50 ratio above 1 means the agent is slower, a req/s ratio above 1 that it is faster.
        // For example, 300 us against 200 us gives 1.50, and 3500 req/s against 5000 gives 0.70,
        // both just at the goals.
        std::printf("  %-22s %5.2f %9.2f\n", runs[i].how, a.p50us / e.p50us, a.rps / e.rps);
    }
    // A request at QoS 1 costs the agent an acknowledgement more than at QoS 0.
    const double qosRatio = results[1].second.p50us / results[0].second.p50us;
    std::printf("\n  agent, one at a time: p50 at QoS 1 / QoS 0 %.2f (goal at most 1.5x)\n",
                qosRatio);
    std::printf("  goals: p50 at most 1.5x the echo's, throughput at least 0.7x the echo's\n");
    agent.Stop();
    // The goals are only printed; a run that misses them still returns 0.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The child started by runLoad() has to branch off here: in benchMain() it would set up a
    // broker and start children of its own.
    if (argc > 1 && std::string(argv[1]) == "--load") return loadMain(argc, argv);
    return benchMain(argc, argv);
}
