#include "testing/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quorvan_testing {
namespace {

void run(const std::vector<std::string>& argv, const std::string& dir) {
    Process p(argv, {}, dir);
    int status = -1;
    if (!p.Wait(std::chrono::seconds(60), &status) || status != 0) {
        throw std::runtime_error(argv[0] + " failed: " + p.Stderr());
    }
}

// Each search starts again from the front, so a value must not contain its own key, or the loop
// would not end. A key brought in by an earlier value is replaced too if it comes later in the
// list.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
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

std::string FindProgram(const std::string& name, const std::string& package) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(d) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " is not installed" +
                             (package.empty() ? "" : " (Debian package " + package + ")"));
}

int ListenOnLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose; getsockname, reached only when the calls before it
    // succeed, writes the chosen port over the 0 in `a`.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int ConnectToLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string MakePki(const std::string& dir) {
    fs::create_directories(dir);
    run({"/bin/sh", SourceDir() + "/sim/cloud/make-pki", dir}, dir);
    return dir;
}

std::string LinkSharedPki(const Sandbox& box) {
    static std::mutex mu;
    static std::string shared;
    {
        // Held while the PKI is made, so a second thread waits for the finished folder. `shared`
        // is set only after MakePki succeeds; if that throws, the next call starts over with a new
        // folder.
        std::lock_guard<std::mutex> g(mu);
        if (shared.empty()) {
            std::string tmpl = (fs::temp_directory_path() / "quorvan-pki-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            MakePki(tmpl);
            shared = tmpl;
            // Registered after `shared` was constructed, so it runs before that string is
            // destroyed. The error_code overload keeps a failed removal from throwing during exit.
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
    : dir_(dir),
      pki_(pki),
      cloudUser_(std::move(cloudUser)),
      serverCert_(std::move(serverCert)),
      users_(std::move(users)) {
    fs::create_directories(dir_);
    const std::string passwd = dir_ + "/passwd";
    // mosquitto_passwd adds to the file it is given, so users left from an earlier Broker in this
    // folder must go first.
    fs::remove(passwd);
    WriteFile(passwd, "");
    for (const auto& u : users_) {
        run({FindProgram("mosquitto_passwd"), "-b", passwd, u.name, u.password}, dir_);
    }
}

Broker::~Broker() {
    Stop();
}

// Runs for every launch attempt, since port_ can differ between them. A serverCert_ of "server"
// gives server.pem and server.key in the PKI folder.
void Broker::writeConfig() {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    const std::string cloud = SourceDir() + "/sim/cloud/";
    WriteFile(dir_ + "/acl",
              fill(ReadFile(cloud + "mosquitto.acl.in"), {{"@CLOUD_USER@", cloudUser_}}));
    WriteFile(dir_ + "/mosquitto.conf", fill(ReadFile(cloud + "mosquitto.conf.in"),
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
    std::vector<std::string> argv = {FindProgram("mosquitto"), "-c", dir_ + "/mosquitto.conf"};
    // A test that is killed leaves no broker behind: the broker gets the
    // signal when the thread that started it ends.
    if (::access("/usr/bin/setpriv", X_OK) == 0) {
        // setpriv replaces itself with the broker, keeping the process id, so proc_ ends up
        // holding mosquitto and not a wrapper.
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
    }
    proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_);
    // An early exit ends the wait at once. Running is asked again because Listening only shows
    // that something accepts on the port: if another program took it, the probe succeeds although
    // this broker has quit.
    return WaitFor([&] { return !proc_->Running() || Listening(port_); },
                   std::chrono::seconds(10)) &&
           proc_->Running();
}

void Broker::Start() {
    Stop();
    // Decided before the loop gives port_ a value. A first start tries up to five ports; a restart
    // tries only its old one, which clients may still hold from Uri.
    const bool fresh = port_ == 0;
    // A free port can be taken between the probe and the bind; try another.
    for (int attempt = 0; attempt < (fresh ? 5 : 1); ++attempt) {
        if (fresh) port_ = FreePort();
        if (startOnce()) return;
    }
    std::string log = proc_ ? proc_->Stdout() + proc_->Stderr() : "";
    Stop();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " +
                             log);
}

// proc_ is kept after the kill so that Log can still return its output.
void Broker::Stop() {
    if (proc_) proc_->Kill();
}

bool Broker::Running() {
    return proc_ && proc_->Running();
}

std::string Broker::Log() const {
    return proc_ ? proc_->Stdout() + proc_->Stderr() : "";
}

// `mu` guards links and pumps; the atomics are read without it. The descriptors and target are set
// before the acceptor starts and stay fixed until every thread is joined.
struct TcpProxy::State {
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int target = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::mutex mu;
    std::vector<std::pair<int, int>> links;  // open (client, server) pairs
    std::vector<std::thread> pumps;
    std::thread acceptor;

    std::atomic<int> silentUpTo{0};  // connections numbered up to this are silent

    // Copies both ways until either side closes; connection `n` stops
    // copying once it is silenced, and then waits for the end.
    void pump(int a, int b, int n) {
        char buf[16384];
        for (;;) {
            // A silenced pair is neither polled nor read, so a close by either peer goes unnoticed
            // here and only `stop` ends the thread.
            if (n <= silentUpTo) {
                if (stop) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // The 200 ms limit lets an idle pair notice `stop` or a raised silentUpTo without any
            // traffic.
            if (::poll(fds, 2, 200) < 0) break;
            if (stop) break;
            bool done = false;
            // What is read from fds[k] goes to fds[1 - k]. POLLHUP and POLLERR lead to a read too,
            // whose result then ends the pair.
            for (int k = 0; k < 2 && !done; ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(fds[1 - k].fd, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    off += w;
                }
            }
            if (done) break;
        }
        // Stays locked through both closes. DropConnections walks links under the same lock, so it
        // cannot shut down a descriptor number that was closed here and reused for another socket.
        std::lock_guard<std::mutex> g(mu);
        for (auto it = links.begin(); it != links.end(); ++it) {
            if (it->first == a) {
                links.erase(it);
                break;
            }
        }
        ::close(a);
        ::close(b);
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || stop) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = ::accept(listenFd, nullptr, nullptr);
            if (client < 0) continue;
            int server = ConnectToLoopback(target);
            if (server < 0) {
                ::close(client);
                continue;
            }
            // Numbers start at 1 and count only pairs with both sides connected, so a silentUpTo
            // of 0 silences none.
            const int n = ++accepted;
            std::lock_guard<std::mutex> g(mu);
            links.emplace_back(client, server);
            pumps.emplace_back([this, client, server, n] { pump(client, server, n); });
        }
    }
};

TcpProxy::TcpProxy(int targetPort) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.target = targetPort;
    if (::pipe(s.wakeFds) != 0) throw std::runtime_error("pipe failed");
    s.listenFd = ListenOnLoopback(&port_);
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

TcpProxy::~TcpProxy() {
    State& s = *state_;
    s.stop = true;
    if (::write(s.wakeFds[1], "x", 1) < 0) {
        // The acceptor also ends when the listening socket is shut down.
    }
    ::shutdown(s.listenFd, SHUT_RDWR);
    // With the acceptor gone no pair can be added, so DropConnections reaches all that remain.
    s.acceptor.join();
    DropConnections();
    std::vector<std::thread> pumps;
    {
        // The threads are moved out and joined without the lock: a pump needs `mu` to finish, so
        // joining under it would deadlock.
        std::lock_guard<std::mutex> g(s.mu);
        pumps.swap(s.pumps);
    }
    for (auto& t : pumps) t.join();
    ::close(s.listenFd);
    ::close(s.wakeFds[0]);
    ::close(s.wakeFds[1]);
}

// Only shuts the sockets down, which wakes a relaying pump; the pump then removes the link and
// closes the descriptors itself.
void TcpProxy::DropConnections() {
    std::lock_guard<std::mutex> g(state_->mu);
    for (const auto& [client, server] : state_->links) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
}

// With three connections accepted so far, numbers 1 to 3 fall silent at their next check, and
// number 4 is relayed normally.
void TcpProxy::GoSilent() {
    state_->silentUpTo = state_->accepted.load();
}

int TcpProxy::Accepted() const {
    return state_->accepted.load();
}

}  // namespace quorvan_testing
