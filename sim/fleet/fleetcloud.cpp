// quorvan-fleet-cloud: the cloud's side of a whole fleet, driven by the fleet
// tool (sim/fleet/fleet) over standard input and output.
//
//   quorvan-fleet-cloud --broker URI --ca FILE --cert FILE --key FILE --user NAME
//                       [--password-file FILE] --logins FILE
//
// The password comes from --password-file or QUORVAN_CONSOLE_PASSWORD. FILE
// holds the broker logins of the gateways this cloud looks after, one a line;
// messages of any other gateway on the broker are ignored, so several slices
// of a fleet can share one broker.
//
// Every "online" announcement is confirmed at once. Events go to standard
// output as JSON lines, "t" in seconds of the monotonic clock:
//   {"ev":"ready","t":..}                          subscribed
//   {"ev":"online","login":L,"t":..}               an announcement
//   {"ev":"offline","login":L,"t":..}              "offline" (last will or stop)
//   {"ev":"synced","login":L,"t":..}               a full sync report arrived
//   {"ev":"sweep",...}                             the result of a sweep
// Commands on standard input, one a line:
//   sweep PATH WINDOW LIMIT_S   one device get of PATH to every gateway, at most
//                               WINDOW unanswered at a time, for at most LIMIT_S
//   quit
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloudclient.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::mutex outMu;

void emit(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard<std::mutex> g(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "quorvan-fleet-cloud: " << why << "\n"
              << "usage: quorvan-fleet-cloud --broker URI --ca FILE --cert FILE --key FILE "
                 "--user NAME [--password-file FILE] --logins FILE\n";
    std::exit(2);
}

// "/virtual/<login><suffix>" -> login and suffix; false for any other topic.
bool splitTopic(const std::string& topic, std::string* login, std::string* suffix) {
    static const std::string root = "/virtual/";
    if (topic.rfind(root, 0) != 0) return false;
    size_t slash = topic.find('/', root.size());
    if (slash == std::string::npos) return false;
    *login = topic.substr(root.size(), slash - root.size());
    *suffix = topic.substr(slash);
    return true;
}

// One sweep: a get to every gateway, WINDOW in flight, each answer timed.
class Sweep {
  public:
    Sweep(cloudconsole::CloudClient& c, std::vector<std::string> logins, std::string path,
          size_t window)
        : client_(c), logins_(std::move(logins)), path_(std::move(path)), window_(window) {}

    // Runs on the delivery thread for every "/cloud/put".
    void Answered(const std::string& body, Clock::time_point at) {
        Batch next;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = pending_.find(cloudconsole::MessageIdOf(body));
            if (it == pending_.end()) return;
            latencies_.push_back(std::chrono::duration<double>(at - it->second).count());
            answeredAt_.push_back(seconds(at));
            pending_.erase(it);
            next = take();
            cv_.notify_all();
        }
        send(next);
    }

    nlohmann::json Run(double limit) {
        std::unique_lock<std::mutex> g(mu_);
        start_ = Clock::now();
        Batch first = take();
        g.unlock();
        send(first);
        g.lock();
        cv_.wait_for(g, std::chrono::duration<double>(limit),
                     [&] { return next_ >= logins_.size() && pending_.empty(); });
        const double took = std::chrono::duration<double>(Clock::now() - start_).count();
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        auto pct = [&](double p) {
            if (sorted.empty()) return 0.0;
            size_t k = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
            return sorted[std::min(k, sorted.size() - 1)] * 1000;
        };
        const double last = answeredAt_.empty() ? took : answeredAt_.back() - seconds(start_);
        nlohmann::json r = {{"ev", "sweep"},
                            {"path", path_},
                            {"window", window_},
                            {"sent", next_},
                            {"gets", logins_.size()},
                            {"answered", latencies_.size()},
                            {"start", seconds(start_)},
                            {"seconds", took},
                            {"p50_ms", pct(0.50)},
                            {"p99_ms", pct(0.99)},
                            {"max_ms", sorted.empty() ? 0.0 : sorted.back() * 1000},
                            {"per_s", last > 0 ? static_cast<double>(latencies_.size()) / last : 0},
                            {"answered_at", answeredAt_}};
        stopped_ = true;
        return r;
    }

  private:
    using Batch = std::vector<std::pair<std::string, std::string>>;  // login, message id

    // Holds mu_: the gets that fit into the window now, counted as sent.
    Batch take() {
        Batch out;
        while (!stopped_ && pending_.size() < window_ && next_ < logins_.size()) {
            std::string id = cloudconsole::NewMessageId();
            pending_[id] = Clock::now();
            out.emplace_back(logins_[next_++], id);
        }
        return out;
    }

    // Without mu_: publishing may wait for the client's own locks, which its
    // delivery thread may hold while it waits for mu_ in Answered.
    void send(const Batch& batch) {
        for (const auto& [login, id] : batch) {
            try {
                client_.SendToAsync("/virtual/" + login + "/device/get",
                                    cloudconsole::PathMessage(id, {path_}));
            } catch (const std::exception&) {
                std::lock_guard<std::mutex> g(mu_);
                pending_.erase(id);  // counted as unanswered
                cv_.notify_all();
            }
        }
    }

    cloudconsole::CloudClient& client_;
    const std::vector<std::string> logins_;
    const std::string path_;
    const size_t window_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> pending_;
    std::vector<double> latencies_, answeredAt_;
    size_t next_ = 0;
    bool stopped_ = false;
    Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    cloudconsole::Options opt;
    std::string passwordFile, loginsFile;
    std::map<std::string, std::string*> flags = {{"--broker", &opt.broker},
                                                 {"--ca", &opt.ca},
                                                 {"--cert", &opt.cert},
                                                 {"--key", &opt.key},
                                                 {"--user", &opt.user},
                                                 {"--logins", &loginsFile},
                                                 {"--password-file", &passwordFile}};
    for (int i = 1; i < argc; i += 2) {
        auto it = flags.find(argv[i]);
        if (it == flags.end() || i + 1 >= argc) usage(std::string("bad option ") + argv[i]);
        *it->second = argv[i + 1];
    }
    if (opt.broker.empty() || opt.ca.empty() || opt.cert.empty() || opt.key.empty() ||
        opt.user.empty() || loginsFile.empty()) {
        usage("--broker, --ca, --cert, --key, --user and --logins are required");
    }
    if (!passwordFile.empty()) {
        try {
            opt.password = cloudconsole::ReadPasswordFile(passwordFile);
        } catch (const std::exception& e) {
            usage(e.what());
        }
    } else if (const char* env = std::getenv("QUORVAN_CONSOLE_PASSWORD")) {
        opt.password = env;
    }
    std::vector<std::string> logins;
    {
        std::ifstream in(loginsFile);
        if (!in) usage("cannot read " + loginsFile);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) logins.push_back(l);
    }
    const std::set<std::string> known(logins.begin(), logins.end());

    // "+" as the login: the client subscribes to every gateway's reports.
    opt.login = "+";
    cloudconsole::CloudClient client(opt);
    client.KeepMessages(false);
    std::mutex sweepMu;
    std::shared_ptr<Sweep> sweep;

    client.OnMessage([&](const cloudconsole::Received& r) {
        std::string login, suffix;
        if (!splitTopic(r.topic, &login, &suffix) || !known.count(login)) return;
        if (suffix == "/status/connection") {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            std::string status = body.is_object() ? body.value("Status", "") : "";
            if (status == "online") {
                try {
                    client.SendToAsync(
                        "/virtual/" + login + "/status/connection/done",
                        cloudconsole::StatusMessage(cloudconsole::NewMessageId(), "online"));
                } catch (const std::exception&) {
                    // Not connected: the gateway announces itself again.
                }
            }
            emit({{"ev", status == "online" ? "online" : "offline"},
                  {"login", login},
                  {"t", seconds(r.at)}});
        } else if (suffix == "/cloud/sync/all") {
            emit({{"ev", "synced"}, {"login", login}, {"t", seconds(r.at)}});
        } else if (suffix == "/cloud/put") {
            std::shared_ptr<Sweep> s;
            {
                std::lock_guard<std::mutex> g(sweepMu);
                s = sweep;
            }
            if (s) s->Answered(r.body, r.at);
        }
    });
    try {
        client.Connect();
    } catch (const std::exception& e) {
        std::cerr << "quorvan-fleet-cloud: cannot connect to " << opt.broker << ": " << e.what()
                  << "\n";
        return 1;
    }
    emit({{"ev", "ready"}, {"t", seconds(Clock::now())}, {"gateways", logins.size()}});

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd == "quit") break;
        if (cmd == "sweep") {
            std::string path;
            size_t window = 0;
            double limit = 0;
            if (!(words >> path >> window >> limit) || window == 0) {
                emit({{"ev", "error"}, {"text", "sweep PATH WINDOW LIMIT_S"}});
                continue;
            }
            auto s = std::make_shared<Sweep>(client, logins, path, window);
            {
                std::lock_guard<std::mutex> g(sweepMu);
                sweep = s;
            }
            nlohmann::json result = s->Run(limit);
            {
                std::lock_guard<std::mutex> g(sweepMu);
                sweep.reset();
            }
            emit(result);
        } else if (!cmd.empty()) {
            emit({{"ev", "error"}, {"text", "unknown command " + cmd}});
        }
    }
    client.Disconnect();
    return 0;
}
