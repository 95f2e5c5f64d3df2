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

}  // namespace zkchttpboa::module
