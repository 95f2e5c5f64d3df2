#include "components/zkcgrpc/zkcgrpc.hpp"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "components/zkcsettings/zkcsettings.hpp"
#include "proto/cpebrokeraccess/cpebrokeraccess.grpc.pb.h"

namespace zkcgrpc {
namespace {

namespace pb = ::CpeBrokerAccess;

// How long past the access deadline a call process may take to answer.
constexpr double kCallProcessMarginSeconds = 5;

std::string readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " file " + path);
    return buf.str();
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memBio(const std::string& text) {
    Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!b) throw std::bad_alloc();
    return b;
}

// Only the certificates of the CA text, so that nothing else in the file
// reaches the TLS layer. An empty set is refused here: handed to gRPC as an
// empty text it would fall back to the system's roots.
std::string trustedRoots(const std::string& text, const std::string& file) {
    Bio in = memBio(text);
    Bio out(BIO_new(BIO_s_mem()));
    if (!out) throw std::bad_alloc();
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, X509Free> owned(cert);
        if (PEM_write_bio_X509(out.get(), cert) != 1)
            throw std::runtime_error("cannot encode a root certificate");
        ++count;
    }
    if (count == 0) throw std::runtime_error("no trusted root certificate in " + file);
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Refuses a certificate and key that do not belong together.
void checkPair(const std::string& certText, const std::string& keyText) {
    Bio c = memBio(certText);
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error("the client certificate file holds no certificate");
    Bio k = memBio(keyText);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("the client key file holds no private key");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        throw std::runtime_error("the client certificate and key do not form a pair");
    }
}

std::shared_ptr<grpc::ChannelCredentials> newTlsConfig() {
    const auto& s = zkcsettings::Current();
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs =
        trustedRoots(readFile(s.access_ca_file, "broker-access CA"), s.access_ca_file);
    opts.pem_cert_chain = readFile(s.access_cert_file, "broker-access certificate");
    opts.pem_private_key = readFile(s.access_key_file, "broker-access key");
    checkPair(opts.pem_cert_chain, opts.pem_private_key);
    return grpc::SslCredentials(opts);
}

// Creating a channel never waits for the connection. It fails only when the
// target or the options cannot be accepted; gRPC then hands back a "lame"
// channel, which is the only kind not idle right after creation.
std::shared_ptr<grpc::Channel> dial(const std::string& target,
                                    const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    grpc::ChannelArguments args;
    // A connection of its own for every call, never one shared with another channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, creds, args);
    auto state = channel ? channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        throw RpcError(grpc::StatusCode::INVALID_ARGUMENT, "cannot dial " + target);
    }
    return channel;
}

std::shared_ptr<grpc::Channel> dialWithFallback() {
    const auto& s = zkcsettings::Current();
    auto creds = newTlsConfig();
    const std::string port = std::to_string(s.access_port);
    try {
        return dial(s.access_host + ":" + port, creds);
    } catch (const RpcError&) {
        return dial(s.access_fallback_host + ":" + port, creds);
    }
}

std::string describe(const char* method, const grpc::Status& st) {
    return std::string(method) + ": rpc error: code = " + std::to_string(st.error_code()) +
           " desc = " + st.error_message();
}

// One call: a new channel, the deadline, the first reply, then the stream
// is cancelled so further replies are never read.
template <class Reply, class Start>
Reply firstReply(const char* method, Start start) {
    auto channel = dialWithFallback();
    auto stub = pb::CpeBrokerAccess::NewStub(channel);
    grpc::ClientContext ctx;
    const double deadline = zkcsettings::Current().access_deadline_s;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(deadline)));
    auto reader = start(*stub, ctx);
    Reply reply;
    if (!reader->Read(&reply)) {
        grpc::Status st = reader->Finish();
        if (st.ok()) throw RpcError(0, std::string(method) + ": the stream ended without a reply");
        throw RpcError(st.error_code(), describe(method, st));
    }
    ctx.TryCancel();
    reader->Finish();  // reports the cancellation, nothing more
    return reply;
}

// The calls as made in this process.
CredentialsReply requestAccessHere(const Credentials& request) {
    pb::Credentials req;
    req.set_login(request.Login);
    req.set_hmash(request.Hmash);
    auto r = firstReply<pb::CredentialsReply>(
        "RequestAccess", [&](pb::CpeBrokerAccess::Stub& stub, grpc::ClientContext& ctx) {
            return stub.RequestAccess(&ctx, req);
        });
    return CredentialsReply{r.status(), r.login(), r.passwd(), r.uribroker()};
}

RemoteInfoReply getRemoteInfoHere(const Requester& request) {
    pb::Requester req;
    req.set_macaddress(request.MacAddress);
    auto r = firstReply<pb::RemoteInfoReply>(
        "GetRemoteInfo", [&](pb::CpeBrokerAccess::Stub& stub, grpc::ClientContext& ctx) {
            return stub.GetRemoteInfo(&ctx, req);
        });
    return RemoteInfoReply{r.status(), r.publicaddress(), r.timestamp()};
}

// What goes between this process and its call process: texts with a 32-bit
// length in front, numbers as 32-bit words or doubles, in the machine's order.
struct Writer {
    std::string out;
    Writer& num(int32_t v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    Writer& real(double v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    Writer& text(const std::string& v) {
        num(static_cast<int32_t>(v.size()));
        out += v;
        return *this;
    }
};

struct Reader {
    const std::string& in;
    size_t at = 0;
    template <class T>
    T word() {
        T v;
        if (in.size() - at < sizeof v)
            throw std::runtime_error("a call process message is cut short");
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    int32_t num() { return word<int32_t>(); }
    double real() { return word<double>(); }
    std::string text() {
        const auto n = static_cast<uint32_t>(num());
        if (in.size() - at < n) throw std::runtime_error("a call process message is cut short");
        std::string v = in.substr(at, n);
        at += n;
        return v;
    }
};

// The settings a call reads, sent with each call: the caller's may have
// changed since the child was made.
void writeSettings(Writer& w) {
    const auto& s = zkcsettings::Current();
    w.text(s.access_host).text(s.access_fallback_host).num(s.access_port);
    w.text(s.access_ca_file).text(s.access_cert_file).text(s.access_key_file);
    w.real(s.access_deadline_s);
}

void readSettings(Reader& r) {
    zkcsettings::Settings s = zkcsettings::Current();
    s.access_host = r.text();
    s.access_fallback_host = r.text();
    s.access_port = r.num();
    s.access_ca_file = r.text();
    s.access_cert_file = r.text();
    s.access_key_file = r.text();
    s.access_deadline_s = r.real();
    zkcsettings::Install(s);
}

constexpr char kRequestAccess = 'A';
constexpr char kGetRemoteInfo = 'R';
// The first word of an answer: a reply, an RpcError, or another failure.
constexpr int32_t kReply = 0, kRpcError = 1, kOtherError = 2;

// A whole message: its length, then its bytes. False at the end of the stream
// or on any failure.
bool sendMessage(int fd, const std::string& body) {
    std::string m(sizeof(uint32_t), '\0');
    const auto n = static_cast<uint32_t>(body.size());
    std::memcpy(m.data(), &n, sizeof n);
    m += body;
    for (size_t done = 0; done < m.size();) {
        ssize_t k = ::send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Reads exactly `size` bytes, waiting at most until `deadline` when one is
// given. False on the end of the stream, a failure or the deadline.
bool readExactly(int fd, char* into, size_t size,
                 const std::chrono::steady_clock::time_point* deadline) {
    for (size_t done = 0; done < size;) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
        }
        ssize_t k = ::read(fd, into + done, size - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool readMessage(int fd, std::string& body,
                 const std::chrono::steady_clock::time_point* deadline = nullptr) {
    uint32_t n = 0;
    if (!readExactly(fd, reinterpret_cast<char*>(&n), sizeof n, deadline)) return false;
    if (n > (1u << 20)) return false;
    body.assign(n, '\0');
    return readExactly(fd, body.data(), n, deadline);
}

// The child: one call per message until its parent goes.
[[noreturn]] void serveCalls(int fd) {
    std::string request;
    while (readMessage(fd, request)) {
        Writer answer;
        try {
            Reader r{request};
            const char method = static_cast<char>(r.num());
            readSettings(r);
            if (method == kRequestAccess) {
                Credentials c;
                c.Login = r.text();
                c.Hmash = r.text();
                auto reply = requestAccessHere(c);
                answer.num(kReply)
                    .num(reply.Status)
                    .text(reply.Login)
                    .text(reply.Passwd)
                    .text(reply.UriBroker);
            } else {
                Requester q;
                q.MacAddress = r.text();
                auto reply = getRemoteInfoHere(q);
                answer.num(kReply)
                    .num(reply.Status)
                    .text(reply.PublicAddress)
                    .text(reply.Timestamp);
            }
        } catch (const RpcError& e) {
            answer = Writer{};
            answer.num(kRpcError).num(e.Code).text(e.what());
        } catch (const std::exception& e) {
            answer = Writer{};
            answer.num(kOtherError).num(0).text(e.what());
        } catch (...) {
            answer = Writer{};
            answer.num(kOtherError).num(0).text("unknown failure");
        }
        if (!sendMessage(fd, answer.out)) break;
    }
    ::_exit(0);
}

// Raises the failure a child answered with, or hands back its reply.
Reader answerOf(const std::string& answer) {
    Reader r{answer};
    const int32_t kind = r.num();
    if (kind == kReply) return r;
    const int32_t code = r.num();
    const std::string text = r.text();
    if (kind == kRpcError) throw RpcError(code, text);
    throw std::runtime_error(text);
}

// Closes every descriptor the child inherited but the standard three and
// its socket, which it gets as 3: the parent's end of another child's socket
// held here would keep that child from ever seeing its parent go.
int onlyDescriptor(int fd) {
    constexpr int kMine = 3;
    if (fd != kMine && ::dup2(fd, kMine) < 0) ::_exit(1);
    if (::close_range(kMine + 1, ~0U, 0) == 0) return kMine;
    std::vector<int> open;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int n = std::atoi(e.path().filename().c_str());
        if (n > kMine) open.push_back(n);
    }
    for (int n : open) ::close(n);
    return kMine;
}

std::mutex inUseMu;
std::shared_ptr<CallProcess> inUse;

std::shared_ptr<CallProcess> callProcess() {
    std::lock_guard<std::mutex> g(inUseMu);
    return inUse;
}

}  // namespace

std::shared_ptr<CallProcess> CallProcess::Start() {
    // A child of a process that already ran gRPC would inherit its state
    // without the threads that keep it.
    if (grpc_is_initialized()) return nullptr;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, "quorvan-access");
        serveCalls(onlyDescriptor(fds[1]));
    }
    ::close(fds[1]);
    return std::shared_ptr<CallProcess>(new CallProcess(pid, fds[0]));
}

CallProcess::~CallProcess() {
    end(false);
}

void CallProcess::end(bool kill) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pid_ > 0) {
        // Without its socket the child ends after the call it is making,
        // which its own deadline bounds.
        if (kill) ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

bool CallProcess::Call(char method, const std::string& request, std::string& reply) {
    std::unique_lock<std::mutex> g(mu_, std::try_to_lock);
    if (!g.owns_lock() || fd_ < 0) return false;
    Writer w;
    w.num(method);
    writeSettings(w);
    w.out += request;
    if (!sendMessage(fd_, w.out)) {
        end(true);
        return false;
    }
    // The child's call ends by its own deadline; past that and a margin it
    // is taken as stuck, and the call fails as a late one does.
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(zkcsettings::Current().access_deadline_s +
                                                         kCallProcessMarginSeconds));
    if (readMessage(fd_, reply, &limit)) return true;
    const bool late = std::chrono::steady_clock::now() >= limit;
    end(true);
    if (late) {
        throw RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                       std::string(method == kRequestAccess ? "RequestAccess" : "GetRemoteInfo") +
                           ": the call process did not answer in time");
    }
    return false;
}

void UseCallProcess(std::shared_ptr<CallProcess> child) {
    std::shared_ptr<CallProcess> old;
    std::lock_guard<std::mutex> g(inUseMu);
    old = std::move(inUse);
    inUse = std::move(child);
}

CredentialsReply GrpcCliBrokerAccess::RequestAccess(const Credentials& request) {
    if (auto child = callProcess()) {
        std::string answer;
        if (child->Call(kRequestAccess, Writer{}.text(request.Login).text(request.Hmash).out,
                        answer)) {
            Reader r = answerOf(answer);
            CredentialsReply reply;
            reply.Status = r.num();
            reply.Login = r.text();
            reply.Passwd = r.text();
            reply.UriBroker = r.text();
            return reply;
        }
    }
    return requestAccessHere(request);
}

RemoteInfoReply GrpcCliBrokerAccess::GetRemoteInfo(const Requester& request) {
    if (auto child = callProcess()) {
        std::string answer;
        if (child->Call(kGetRemoteInfo, Writer{}.text(request.MacAddress).out, answer)) {
            Reader r = answerOf(answer);
            RemoteInfoReply reply;
            reply.Status = r.num();
            reply.PublicAddress = r.text();
            reply.Timestamp = r.text();
            return reply;
        }
    }
    return getRemoteInfoHere(request);
}

void GrpcCliBrokerAccess::EndOfCalls() {
    UseCallProcess(nullptr);
}

}  // namespace zkcgrpc
