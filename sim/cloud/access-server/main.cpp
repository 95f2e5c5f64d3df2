// Stand-in for the cloud's broker-access service: a gRPC server on loopback
// with mutual TLS, for the tests and the demo.
//
//   access-server --settings FILE --ca FILE --cert FILE --key FILE
//                 (--login L --passwd P | --grants FILE) --uri URI
//                 [--listen 127.0.0.1:0] [--log FILE] [--control FILE]
//
// With --login and --passwd every gateway gets the same login. With --grants
// each gets its own: FILE holds lines "REQUESTED GRANTED PASSWORD" (the login
// a gateway asks with, then what it is given), read once at start; a login
// not in the file is refused with PERMISSION_DENIED.
//
// The credential-hash secrets come from the agent's settings FILE. Client
// certificates must come from the --ca authority. When ready it prints the
// bound port on stdout. Each call is logged as one JSON line to --log.
//
// The control file is re-read on every call, so a test can change the
// answers between calls. Lines "key=value"; keys per method, prefixed
// "access." (RequestAccess) or "remote." (GetRemoteInfo):
//   status=N        the reply's status field (default 0)
//   replies=N       how many replies to stream: 0, 1 (default) or 2
//   delay_s=X       wait before answering
//   empty=F,G|all   leave these reply fields empty
//   error=CODE      end the call with this gRPC status code instead
//   error_message=T the status message of that error ("%XX" is the byte XX)
//   fail_first=N    the first N calls of the method end with UNAVAILABLE
//   login=, passwd=, uri=   (access only) replace the granted values
//   passwd_size=N   (access only) a password of N bytes instead
//   address=        (remote only) replace the reported public address
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "components/zkchashcust/zkchashcust.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "proto/cpebrokeraccess/cpebrokeraccess.grpc.pb.h"

namespace {

namespace pb = ::CpeBrokerAccess;

struct Options {
    std::string settings, ca, cert, key, login, passwd, uri, log, control, grants;
    std::string listen = "127.0.0.1:0";
};

struct Grant {
    std::string login, passwd;
};
using Grants = std::map<std::string, Grant>;  // by the login asked with

Grants readGrants(const std::string& path) {
    Grants g;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::istringstream words(line);
        std::string asked, login, passwd, extra;
        if (!(words >> asked)) continue;
        if (!(words >> login >> passwd) || (words >> extra)) {
            throw std::runtime_error(path + ":" + std::to_string(n) +
                                     ": expected REQUESTED GRANTED PASSWORD");
        }
        g[asked] = {login, passwd};
    }
    return g;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

using Control = std::map<std::string, std::string>;

// A control value with "%XX" for any byte, so that one line can hold them all.
std::string unescaped(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
            out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// Only the keys of one method, without their prefix.
Control readControl(const std::string& path, const std::string& prefix) {
    Control c;
    if (path.empty()) return c;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos || line.rfind(prefix, 0) != 0) continue;
        c[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
    }
    return c;
}

std::string get(const Control& c, const std::string& key, const std::string& def = "") {
    auto it = c.find(key);
    return it == c.end() ? def : it->second;
}

bool isEmpty(const Control& c, const std::string& field) {
    std::string list = "," + get(c, "empty") + ",";
    return list == ",all," || list.find("," + field + ",") != std::string::npos;
}

std::string utcNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// "ipv4:127.0.0.1:5555" -> "127.0.0.1", "ipv6:[::1]:5555" -> "::1".
std::string peerAddress(const std::string& peer) {
    std::string p = peer.substr(peer.find(':') + 1);
    auto colon = p.rfind(':');
    if (colon != std::string::npos) p = p.substr(0, colon);
    if (p.size() >= 2 && p.front() == '[') p = p.substr(1, p.size() - 2);
    return p;
}

// What is left of the deadline the client sent.
double secondsLeft(const grpc::ServerContext* ctx) {
    return std::chrono::duration<double>(ctx->deadline() - std::chrono::system_clock::now())
        .count();
}

class Service final : public pb::CpeBrokerAccess::Service {
  public:
    Service(Options o, Grants grants) : opts_(std::move(o)), grants_(std::move(grants)) {}

    grpc::Status RequestAccess(grpc::ServerContext* ctx, const pb::Credentials* req,
                               grpc::ServerWriter<pb::CredentialsReply>* writer) override {
        Control c = readControl(opts_.control, "access.");
        nlohmann::json entry = {{"method", "RequestAccess"},
                                {"peer", peerAddress(ctx->peer())},
                                {"login", req->login()}};
        bool hashOk = zkchashcust::ZelkorHashCustom(req->login()).HashString() == req->hmash();
        entry["hmash_ok"] = hashOk;
        entry["deadline_s"] = secondsLeft(ctx);
        int call = ++accessCalls_;
        if (!hashOk)
            return finish(entry, grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                              "hmash does not match the login"));

        Grant grant{opts_.login, opts_.passwd};
        if (!opts_.grants.empty()) {
            auto it = grants_.find(req->login());
            if (it == grants_.end())
                return finish(entry, grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                                  "no grant for this login"));
            grant = it->second;
        }
        entry["granted"] = grant.login;

        pb::CredentialsReply reply;
        reply.set_status(std::stoi(get(c, "status", "0")));
        if (!isEmpty(c, "login")) reply.set_login(get(c, "login", grant.login));
        if (!isEmpty(c, "passwd")) reply.set_passwd(get(c, "passwd", grant.passwd));
        if (auto size = get(c, "passwd_size"); !size.empty())
            reply.set_passwd(std::string(std::stoul(size), 'p'));
        if (!isEmpty(c, "uriBroker")) reply.set_uribroker(get(c, "uri", opts_.uri));
        return answer(ctx, c, call, entry, writer, reply);
    }

    grpc::Status GetRemoteInfo(grpc::ServerContext* ctx, const pb::Requester* req,
                               grpc::ServerWriter<pb::RemoteInfoReply>* writer) override {
        Control c = readControl(opts_.control, "remote.");
        nlohmann::json entry = {{"method", "GetRemoteInfo"},
                                {"peer", peerAddress(ctx->peer())},
                                {"macAddress", req->macaddress()}};
        int call = ++remoteCalls_;
        pb::RemoteInfoReply reply;
        reply.set_status(std::stoi(get(c, "status", "0")));
        if (!isEmpty(c, "publicAddress"))
            reply.set_publicaddress(get(c, "address", peerAddress(ctx->peer())));
        if (!isEmpty(c, "timestamp")) reply.set_timestamp(utcNow());
        return answer(ctx, c, call, entry, writer, reply);
    }

  private:
    template <class Reply>
    grpc::Status answer(grpc::ServerContext* ctx, const Control& c, int call, nlohmann::json& entry,
                        grpc::ServerWriter<Reply>* writer, const Reply& reply) {
        if (call <= std::stoi(get(c, "fail_first", "0"))) {
            return finish(entry,
                          grpc::Status(grpc::StatusCode::UNAVAILABLE, "told to fail this call"));
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::stod(get(c, "delay_s", "0"))));
        while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string error = get(c, "error");
        if (!error.empty()) {
            return finish(entry, grpc::Status(static_cast<grpc::StatusCode>(std::stoi(error)),
                                              unescaped(get(c, "error_message", "told to fail"))));
        }
        int replies = std::stoi(get(c, "replies", "1"));
        entry["status"] = reply.status();
        entry["replies"] = replies;
        // Logged before the client can see any reply, so a test that counts
        // calls after its call returned never races the log.
        grpc::Status ok = finish(entry, grpc::Status::OK);
        for (int i = 0; i < replies; ++i) {
            Reply r = reply;
            // The second reply differs, so a client that read it would show it.
            if (i > 0) r.set_status(reply.status() + 1000);
            writer->Write(r);
        }
        return ok;
    }

    grpc::Status finish(nlohmann::json& entry, const grpc::Status& st) {
        entry["time"] = utcNow();
        entry["code"] = static_cast<int>(st.error_code());
        if (!opts_.log.empty()) {
            std::lock_guard<std::mutex> lock(logMu_);
            std::ofstream(opts_.log, std::ios::app) << entry.dump() << "\n";
        }
        return st;
    }

    Options opts_;
    const Grants grants_;
    std::mutex logMu_;
    std::atomic<int> accessCalls_{0};
    std::atomic<int> remoteCalls_{0};
};

int usage() {
    std::cerr << "usage: access-server --settings FILE --ca FILE --cert FILE --key FILE "
                 "(--login L --passwd P | --grants FILE) --uri URI [--listen ADDR] [--log FILE] "
                 "[--control FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string*> flags = {
        {"--settings", &o.settings}, {"--ca", &o.ca},         {"--cert", &o.cert},
        {"--key", &o.key},           {"--login", &o.login},   {"--passwd", &o.passwd},
        {"--uri", &o.uri},           {"--listen", &o.listen}, {"--log", &o.log},
        {"--control", &o.control},   {"--grants", &o.grants}};
    for (int i = 1; i < argc; i += 2) {
        auto it = flags.find(argv[i]);
        if (it == flags.end() || i + 1 >= argc) return usage();
        *it->second = argv[i + 1];
    }
    if (o.settings.empty() || o.ca.empty() || o.cert.empty() || o.key.empty()) return usage();

    // SIGTERM and SIGINT end the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        zkcsettings::Install(zkcsettings::Parse(readFile(o.settings), o.settings));
        grpc::SslServerCredentialsOptions tls(
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        tls.pem_root_certs = readFile(o.ca);
        tls.pem_key_cert_pairs.push_back({readFile(o.key), readFile(o.cert)});

        Service service(o, o.grants.empty() ? Grants{} : readGrants(o.grants));
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort(o.listen, grpc::SslServerCredentials(tls), &port);
        builder.RegisterService(&service);
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        if (!server || port == 0) {
            std::cerr << "access-server: cannot listen on " << o.listen << "\n";
            return 1;
        }
        std::printf("%d\n", port);
        std::fflush(stdout);

        int sig = 0;
        sigwait(&stopSignals, &sig);
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    } catch (const std::exception& e) {
        std::cerr << "access-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
