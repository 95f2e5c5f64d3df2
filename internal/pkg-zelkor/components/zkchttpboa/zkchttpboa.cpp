#include "components/zkchttpboa/zkchttpboa.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "components/zkcsettings/zkcsettings.hpp"

namespace zkchttpboa {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
}

// Next code point of UTF-8 text; a byte that starts no valid sequence counts
// as U+FFFD and is skipped alone.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
        ok = (byte(i + k) & 0xC0) == 0x80;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpError("curl_global_init failed");
        }
    });
}

struct Exchange {
    std::string body;
    Response response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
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
    auto* ex = static_cast<Exchange*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        ex->response.Header.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        ex->response.Header.emplace_back(trimmed(line.substr(0, colon)),
                                         trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw HttpError(std::string(what) + ": " + curl_easy_strerror(rc));
}

}  // namespace

std::string EncodeForm(const Form& form) {
    std::string out;
    for (const auto& [name, values] : form) {  // std::map: names in byte order
        for (const auto& value : values) {
            if (!out.empty()) out.push_back('&');
            appendEscaped(out, name);
            out.push_back('=');
            appendEscaped(out, value);
        }
    }
    return out;
}

std::string BuildBody(const Form& form) {
    std::string body = EncodeForm(form) + "&";
    return body + "postSecurityFlag=" + std::to_string(CalculateChecksum(body));
}

uint32_t CalculateChecksum(std::string_view text) {
    uint32_t cp[4];
    size_t n = 0, i = 0;
    uint32_t sum = 0;  // wraps modulo 2^32
    while (i < text.size()) {
        cp[n++] = nextCodePoint(text, i);
        if (n == 4) {
            sum += (cp[0] << 24) | (cp[1] << 16) | (cp[2] << 8) | cp[3];
            n = 0;
        }
    }
    if (n >= 1) sum += cp[0] << 24;
    if (n >= 2) sum += cp[1] << 16;
    if (n >= 3) sum += cp[2] << 8;
    // One fold only: the carry out of it is dropped, as the server expects.
    uint32_t fold = ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
    return ~fold & 0xFFFF;
}

namespace {
ExchangeStandIn standIn = nullptr;
}  // namespace

void SetExchangeStandIn(ExchangeStandIn exchange) {
    standIn = exchange;
}

std::pair<Response, std::string> BoaServer::Post(const std::string& path, const Form& form) const {
    const std::string body = BuildBody(form);
    if (standIn) return standIn(path, body);
    globalInit();
    const auto& settings = zkcsettings::Current();
    const std::string url =
        "http://" + settings.web_host + ":" + std::to_string(settings.web_port) + path;

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpError("curl_easy_init failed");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const std::string& h : {std::string("Content-Type: application/x-www-form-urlencoded"),
                                 "Authorization: " + settings.web_token}) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (!grown) throw HttpError("curl_slist_append failed");
        headers.release();
        headers.reset(grown);
    }

    Exchange ex;
    check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "url");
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
    // A hung server must not hold back every later request forever.
    const double timeout = settings.web_timeout_s;
    if (timeout > 0) {
        long ms = static_cast<long>(std::ceil(timeout * 1000));
        check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms), "timeout");
    }
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody), "body reader");
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex), "body reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader), "header reader");
    check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex), "header reader");

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        throw HttpError("Post \"" + url + "\": " + curl_easy_strerror(rc));
    }
    check(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.StatusCode), "status");
    char* effective = nullptr;
    check(curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective), "url");
    if (effective) ex.response.Url = effective;
    return {std::move(ex.response), std::move(ex.body)};
}

}  // namespace zkchttpboa
