// What the module's exchanges share.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace zkchttpboa::module {

// Once per process, before the first handle is made; throws when it fails.
inline void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Of a library with several TLS backends, OpenSSL, which the
        // broker-access calls need (they check that they got it).
        curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
    });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// A new handle; throws std::bad_alloc when none can be made.
inline Curl NewCurl() {
    Curl curl(curl_easy_init());
    if (!curl) throw std::bad_alloc();
    return curl;
}

// The library's sockets are made close-on-exec: a program the agent starts
// while a call or a post is open must not hold the connection.
inline curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
inline void CloseOnExec(CURL* curl) {
    if (curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) != CURLE_OK)
        throw std::runtime_error("the socket callback was refused");
}

// The request header lines, "Name: value" each ("Name:" drops a header the
// library would add).
inline HeaderList Headers(std::initializer_list<std::string> lines) {
    HeaderList list;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    }
    return list;
}

}  // namespace zkchttpboa::module
