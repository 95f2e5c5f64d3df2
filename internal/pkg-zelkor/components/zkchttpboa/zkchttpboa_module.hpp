// What the web form client and its HTTP module share.
//
// The HTTP exchange itself lives in a module of its own, a shared object that
// the client opens on its first post. The HTTP library it links pulls in many
// more (TLS, name services, directory and proxy protocols) whose relocated
// data would otherwise stay resident in every agent for its whole life, while
// the agent posts a form only when the cloud changes a setting.
#pragma once

#include <string>

#include "components/zkchttpboa/zkchttpboa.hpp"

namespace zkchttpboa::module {

// The module's file name; it is installed next to the agent under
// ../lib/quorvan/modules, and built into this folder of the build tree.
inline constexpr const char kFileName[] = "libzkchttpboa_http.so";
// Its one entry point, of type PostFunction.
inline constexpr const char kPostSymbol[] = "zkchttpboa_http_post";
// The tag both sides are built with (the version and a digest of this
// header): an agent loads only the module of its own build, never one an
// upgrade put in place under it.
inline constexpr const char kTag[] = ZKCHTTPBOA_MODULE_TAG;

struct PostRequest {
    std::string Url;
    std::string Body;
    std::string Token;    // the Authorization header's value
    double TimeoutS = 0;  // 0: never give up
};

struct PostResult {
    Response Answer;
    std::string Body;
    // Empty when the exchange took place (whatever its status code), else why
    // it failed.
    std::string Error;
};

// Never throws: a failure, even of memory, comes back in result.Error.
using PostFunction = void (*)(const PostRequest& request, PostResult& result) noexcept;

// The module also makes the broker-access client's calls: gRPC over HTTP/2,
// which the agent reaches through the same HTTP library.
inline constexpr const char kGrpcSymbol[] = "zkchttpboa_grpc_call";

// One server-streaming call of which only the first reply is read.
struct GrpcCall {
    std::string Host;  // a name or an address; an IPv6 address without brackets
    int Port = 0;
    std::string Method;   // the full path, "/package.Service/Method"
    std::string Request;  // the encoded request message
    // PEM texts: the only roots trusted, the client certificate and its key.
    std::string Roots;
    std::string Cert;
    std::string Key;
    double DeadlineS = 0;
    size_t ReceiveLimit = 0;  // the largest reply message taken
};

struct GrpcResult {
    // False when the target or the options were not accepted, before any
    // connection was tried: nothing was sent.
    bool Dialled = false;
    bool Replied = false;  // Reply holds the first reply message
    std::string Reply;
    int Code = 0;  // else the call's status code (0: the stream ended without a reply)
    std::string Text;
};

using GrpcFunction = void (*)(const GrpcCall& call, GrpcResult& result) noexcept;

// The module's entry point `name`, opening the module on first use (it stays
// open). Throws HttpError when the module cannot be opened or lacks it.
void* Symbol(const char* name);

}  // namespace zkchttpboa::module
