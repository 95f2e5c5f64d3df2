// The web form client's HTTP exchange, opened by the client on its first post
// (see zkchttpboa_module.hpp). It links the HTTP library; the agent does not.
#include <curl/curl.h>

#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "components/zkchttpboa/module/curl_shared.hpp"
#include "components/zkchttpboa/zkchttpboa_module.hpp"
#include "components/zkcmodule/zkcmodule_tag.hpp"

namespace {

using zkchttpboa::module::PostRequest;
using zkchttpboa::module::PostResult;

// A failed step of the exchange; it ends up in PostResult::Error.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returning less than was given ends the transfer: an answer whose body runs
// past the limit is not read any further.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& body = static_cast<PostResult*>(user)->Body;
    if (size * count > zkchttpboa::kMaxAnswerBody - body.size()) {
        body.clear();
        body.shrink_to_fit();
        return 0;
    }
    body.append(data, size * count);
    return size * count;
}

std::string trimmed(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(s.find_last_not_of(ws) + 1);
    s.erase(0, s.find_first_not_of(ws));
    return s;
}

// Keeps only the headers of the latest answer: each status line starts over.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& header = static_cast<PostResult*>(user)->Answer.Header;
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        header.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        header.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

void check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw Failed(std::string(what) + ": " + curl_easy_strerror(rc));
}

void post(const PostRequest& request, PostResult& ex) {
    zkchttpboa::module::CurlGlobalInit();
    auto curl = zkchttpboa::module::NewCurl();
    CURL* c = curl.get();
    auto headers = zkchttpboa::module::Headers(
        {"Content-Type: application/x-www-form-urlencoded", "Authorization: " + request.Token});

    const std::string& body = request.Body;
    check(curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str()), "url");
    check(curl_easy_setopt(c, CURLOPT_POST, 1L), "post");
    check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()), "body");
    check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
          "body size");
    check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()), "headers");
    // The server is local: never go through a proxy named in the environment,
    // which would also see the access token.
    check(curl_easy_setopt(c, CURLOPT_PROXY, ""), "proxy");
    check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http"), "protocols");
    check(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http"), "redirect protocols");
    check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L), "follow");
    check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L), "redirect limit");
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "nosignal");
    zkchttpboa::module::CloseOnExec(c);
    // A hung server must not hold back every later request forever.
    if (request.TimeoutS > 0) {
        long ms = static_cast<long>(std::ceil(request.TimeoutS * 1000));
        check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms), "timeout");
    }
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody), "body reader");
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex), "body reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader), "header reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex), "header reader");

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR) {
        throw Failed("Post \"" + request.Url + "\": the answer's body is larger than " +
                     std::to_string(zkchttpboa::kMaxAnswerBody) + " bytes");
    }
    if (rc != CURLE_OK) {
        throw Failed("Post \"" + request.Url + "\": " + curl_easy_strerror(rc));
    }
    check(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.Answer.StatusCode), "status");
    char* effective = nullptr;
    check(curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective), "url");
    if (effective) ex.Answer.Url = effective;
}

}  // namespace

// Checked against the client's type at compile time: the client looks the
// symbol up by name and calls it through a PostFunction.
extern "C" void zkchttpboa_http_post(const PostRequest& request, PostResult& result) noexcept {
    result = PostResult{};
    try {
        post(request, result);
    } catch (const std::exception& e) {
        result.Error = e.what();
    } catch (...) {
        result.Error = "the HTTP exchange failed";
    }
    if (!result.Error.empty()) result.Answer = zkchttpboa::Response{};
}

static_assert(std::is_same_v<decltype(&zkchttpboa_http_post), zkchttpboa::module::PostFunction>);

// Read by the agent from the file before it loads it (see zkcmodule.hpp).
ZKCMODULE_TAG(ZKCHTTPBOA_MODULE_TAG)
