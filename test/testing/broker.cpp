#include "testing/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quorvan_testing {
namespace {

std::string findProgram(const std::string& name) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(d) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " is not installed");
}

void run(const std::vector<std::string>& argv, const std::string& dir) {
    Process p(argv, {}, dir);
    int status = -1;
    if (!p.Wait(std::chrono::seconds(60), &status) || status != 0) {
        throw std::runtime_error(argv[0] + " failed: " + p.Stderr());
    }
}

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::string MakePki(const std::string& dir) {
    fs::create_directories(dir);
    run({"/bin/sh", SourceDir() + "/sim/cloud/make-pki", dir}, dir);
    return dir;
}

std::string LinkSharedPki(const Sandbox& box) {
    static std::mutex mu;
    static std::string shared;
    {
        std::lock_guard<std::mutex> g(mu);
        if (shared.empty()) {
            std::string tmpl = (fs::temp_directory_path() / "quorvan-pki-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            MakePki(tmpl);
            shared = tmpl;
            std::atexit([] {
                std::error_code ec;
                fs::remove_all(shared, ec);
            });
        }
    }
    const std::string link = box.dir + "/pki";
    if (!fs::exists(link)) fs::create_directory_symlink(shared, link);
    return link;
}

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

Broker::Broker(const std::string& dir, const std::string& pki, std::vector<BrokerUser> users,
               std::string cloudUser, std::string serverCert)
    : dir_(dir), pki_(pki), cloudUser_(std::move(cloudUser)), serverCert_(std::move(serverCert)),
      users_(std::move(users)) {
    fs::create_directories(dir_);
    const std::string passwd = dir_ + "/passwd";
    fs::remove(passwd);
    WriteFile(passwd, "");
    for (const auto& u : users_) {
        run({findProgram("mosquitto_passwd"), "-b", passwd, u.name, u.password}, dir_);
    }
}

Broker::~Broker() { Stop(); }

void Broker::writeConfig() {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    const std::string cloud = SourceDir() + "/sim/cloud/";
    WriteFile(dir_ + "/acl", fill(ReadFile(cloud + "mosquitto.acl.in"), {{"@CLOUD_USER@", cloudUser_}}));
    WriteFile(dir_ + "/mosquitto.conf",
              fill(ReadFile(cloud + "mosquitto.conf.in"),
                   {{"@USER@", user},
                    {"@PASSWORD_FILE@", dir_ + "/passwd"},
                    {"@ACL_FILE@", dir_ + "/acl"},
                    {"@PORT@", std::to_string(port_)},
                    {"@CA_FILE@", pki_ + "/ca.pem"},
                    {"@CERT_FILE@", pki_ + "/" + serverCert_ + ".pem"},
                    {"@KEY_FILE@", pki_ + "/" + serverCert_ + ".key"}}));
}

bool Broker::startOnce() {
    writeConfig();
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{findProgram("mosquitto"), "-c", dir_ + "/mosquitto.conf"},
        std::map<std::string, std::string>{}, dir_);
    return WaitFor([&] { return !proc_->Running() || Listening(port_); }, std::chrono::seconds(10)) &&
           proc_->Running();
}

void Broker::Start() {
    Stop();
    const bool fresh = port_ == 0;
    // A free port can be taken between the probe and the bind; try another.
    for (int attempt = 0; attempt < (fresh ? 5 : 1); ++attempt) {
        if (fresh) port_ = FreePort();
        if (startOnce()) return;
    }
    std::string log = proc_ ? proc_->Stdout() + proc_->Stderr() : "";
    Stop();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " + log);
}

void Broker::Stop() {
    if (proc_) proc_->Kill();
}

bool Broker::Running() { return proc_ && proc_->Running(); }

std::string Broker::Log() const { return proc_ ? proc_->Stdout() + proc_->Stderr() : ""; }

}  // namespace quorvan_testing
