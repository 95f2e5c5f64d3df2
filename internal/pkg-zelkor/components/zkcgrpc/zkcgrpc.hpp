// The client of the cloud's broker-access service: gRPC over HTTP/2 with
// mutual TLS.
//
// Every call reads its TLS material from the files named by the settings,
// opens a connection of its own under the access deadline, reads the first
// reply of the server stream and ends the stream there. A non-zero Status in a
// reply is returned as it is; the caller interprets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zkcgrpc {

struct Credentials {
    std::string Login;
    std::string Hmash;
};

struct Requester {
    std::string MacAddress;
};

struct CredentialsReply {
    int32_t Status = 0;
    std::string Login;
    std::string Passwd;
    std::string UriBroker;
};

struct RemoteInfoReply {
    int32_t Status = 0;
    std::string PublicAddress;
    std::string Timestamp;
};

// A failure of the RPC layer, with its status code (as gRPC numbers them)
// and text. A stream that ends without a reply is one too, with code 0.
class RpcError : public std::runtime_error {
  public:
    RpcError(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
    int Code;
};

class GrpcHandler {
  public:
    virtual ~GrpcHandler() = default;
    // The first reply of the stream; throws on any failure (RpcError, or a
    // std::runtime_error for unreadable or mismatched TLS material).
    virtual RemoteInfoReply GetRemoteInfo(const Requester& request) = 0;
    virtual CredentialsReply RequestAccess(const Credentials& request) = 0;
};

// Holds nothing; a new one may be made for every use. The calls go through
// the HTTP module of the web form client (zkchttpboa), which links the HTTP
// library; this package encodes and decodes the messages.
class GrpcCliBrokerAccess : public GrpcHandler {
  public:
    RemoteInfoReply GetRemoteInfo(const Requester& request) override;
    CredentialsReply RequestAccess(const Credentials& request) override;
};

// The largest reply message taken, as gRPC's own default; a larger one fails
// the call with code 8.
inline constexpr size_t kReceiveLimit = 4u << 20;

}  // namespace zkcgrpc
