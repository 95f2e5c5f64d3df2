// What the module's exchanges share.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

namespace zkchttpboa::module {

// Once per process, before the first handle is made; throws when it fails.
inline void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
    });
}

}  // namespace zkchttpboa::module
