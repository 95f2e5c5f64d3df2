/*
 * Runs the access-server binary as a child process in a sandbox directory, so a test can steer it
 * and see what it was asked. Both constructors end in start, which names a log and a control file
 * for this instance, launches the child and blocks until it has printed its port. After that the
 * two sides talk through files: Control rewrites the one the server re-reads on every call, and
 * Calls parses the one it appends to. MakePki has to come first, because start passes certificate
 * paths under pki.
 */
#include "access-server/accessserver_testing.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace quorvan_testing {

void MakePki(const Sandbox& box) {
    Process make({SourceDir() + "/sim/cloud/make-pki", box.dir + "/pki"}, {}, box.dir);
    int status = -1;
    if (!make.Wait(std::chrono::seconds(60), &status) || status != 0) {
        throw std::runtime_error("make-pki failed: " + make.Stderr());
    }
}

AccessServer::AccessServer(const Sandbox& box, Grant grant, const std::string& cert) {
    start(box, cert, {"--login", grant.login, "--passwd", grant.passwd, "--uri", grant.uri});
}

AccessServer::AccessServer(const Sandbox& box, const GrantFile& grants) {
    start(box, "server", {"--grants", grants.path, "--uri", grants.uri});
}

void AccessServer::start(const Sandbox& box, const std::string& cert,
                         const std::vector<std::string>& grantArgs) {
    // Shared by all instances in the process, so two servers in one sandbox write
    // access-calls-1.log and access-calls-2.log and do not mix their calls.
    static int counter = 0;
    dir_ = box.dir;
    std::string tag = std::to_string(++counter);
    log_ = dir_ + "/access-calls-" + tag + ".log";
    control_ = dir_ + "/access-control-" + tag;
    WriteFile(control_, "");
    const std::string pki = dir_ + "/pki/";
    std::vector<std::string> argv = {BinaryDir() + "/sim/cloud/access-server/access-server",
                                     "--settings",
                                     box.settingsFile,
                                     "--ca",
                                     pki + "ca.pem",
                                     "--cert",
                                     pki + cert + ".pem",
                                     "--key",
                                     pki + cert + ".key",
                                     "--log",
                                     log_,
                                     "--control",
                                     control_};
    argv.insert(argv.end(), grantArgs.begin(), grantArgs.end());
    proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_);
    // An early exit ends the wait too, so a bad argument fails at once instead of after 30
    // seconds; that is why the newline is checked again below.
    bool ready = WaitFor(
        [&] { return proc_->Stdout().find('\n') != std::string::npos || !proc_->Running(); },
        std::chrono::seconds(30));
    std::string out = proc_->Stdout();
    if (!ready || out.find('\n') == std::string::npos) {
        throw std::runtime_error("access-server did not start: " + proc_->Stderr());
    }
    port_ = std::stoi(out);
}

AccessServer::~AccessServer() = default;

void AccessServer::Control(const std::string& text) const {
    WriteFile(control_, text);
}

std::vector<nlohmann::json> AccessServer::Calls(const std::string& method) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (method.empty() || j.value("method", "") == method) out.push_back(j);
    }
    return out;
}

}  // namespace quorvan_testing
