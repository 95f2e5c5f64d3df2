#include "components/zkcgrpc/zkcgrpc.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "components/zkcsettings/zkcsettings.hpp"
#include "proto/cpebrokeraccess/cpebrokeraccess.grpc.pb.h"

namespace zkcgrpc {
namespace {

namespace pb = ::CpeBrokerAccess;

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

}  // namespace

CredentialsReply GrpcCliBrokerAccess::RequestAccess(const Credentials& request) {
    pb::Credentials req;
    req.set_login(request.Login);
    req.set_hmash(request.Hmash);
    auto r = firstReply<pb::CredentialsReply>(
        "RequestAccess", [&](pb::CpeBrokerAccess::Stub& stub, grpc::ClientContext& ctx) {
            return stub.RequestAccess(&ctx, req);
        });
    return CredentialsReply{r.status(), r.login(), r.passwd(), r.uribroker()};
}

RemoteInfoReply GrpcCliBrokerAccess::GetRemoteInfo(const Requester& request) {
    pb::Requester req;
    req.set_macaddress(request.MacAddress);
    auto r = firstReply<pb::RemoteInfoReply>(
        "GetRemoteInfo", [&](pb::CpeBrokerAccess::Stub& stub, grpc::ClientContext& ctx) {
            return stub.GetRemoteInfo(&ctx, req);
        });
    return RemoteInfoReply{r.status(), r.publicaddress(), r.timestamp()};
}

}  // namespace zkcgrpc
