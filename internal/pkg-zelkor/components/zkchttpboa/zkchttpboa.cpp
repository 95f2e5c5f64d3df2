#include "components/zkchttpboa/zkchttpboa.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "components/zkchttpboa/zkchttpboa_module.hpp"
#include "components/zkcmodule/zkcmodule.hpp"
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

// An installed agent opens the module under ../lib/quorvan/modules beside its
// own folder. A test build run from its build tree opens the module built
// there; a shipped build knows only the installed path. Neither comes from
// the environment or the settings: what is opened here runs inside the agent.
std::string modulePath() {
#ifdef ZKCHTTPBOA_BUILT_MODULE
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    std::unique_ptr<char, decltype(&std::free)> tree(::realpath(ZKCHTTPBOA_BUILD_TREE, nullptr),
                                                     &std::free);
    if (tree && n > 0 && static_cast<size_t>(n) < sizeof exe &&
        std::string(exe, static_cast<size_t>(n)).rfind(std::string(tree.get()) + "/", 0) == 0) {
        return ZKCHTTPBOA_BUILT_MODULE;
    }
#endif
    return zkcmodule::InstalledPath(module::kFileName);
}

module::PostFunction openModule() {
    try {
        // Kept loaded for the life of the process: the HTTP library keeps
        // global state between posts.
        return reinterpret_cast<module::PostFunction>(
            zkcmodule::Load(modulePath(), module::kTag, module::kPostSymbol));
    } catch (const zkcmodule::Refused& e) {
        throw HttpError(std::string("web form client: ") + e.what());
    }
}

// Opened on the first post; a failed open is tried again on the next one.
module::PostFunction httpModule() {
    static std::mutex mu;
    static module::PostFunction post = nullptr;
    std::lock_guard<std::mutex> g(mu);
    if (!post) post = openModule();
    return post;
}
}  // namespace

void* module::Symbol(const char* name) {
    try {
        // Loaded once: the file is checked again, the module reused.
        return zkcmodule::Load(modulePath(), module::kTag, name);
    } catch (const zkcmodule::Refused& e) {
        throw HttpError(std::string("HTTP module: ") + e.what());
    }
}

void SetExchangeStandIn(ExchangeStandIn exchange) {
    standIn = exchange;
}

std::pair<Response, std::string> BoaServer::Post(const std::string& path, const Form& form) const {
    const std::string body = BuildBody(form);
    if (standIn) return standIn(path, body);
    const auto& settings = zkcsettings::Current();
    module::PostRequest request;
    request.Url = "http://" + settings.web_host + ":" + std::to_string(settings.web_port) + path;
    request.Body = body;
    request.Token = settings.web_token;
    request.TimeoutS = settings.web_timeout_s;
    module::PostResult result;
    httpModule()(request, result);
    if (!result.Error.empty()) throw HttpError(result.Error);
    return {std::move(result.Answer), std::move(result.Body)};
}

}  // namespace zkchttpboa
