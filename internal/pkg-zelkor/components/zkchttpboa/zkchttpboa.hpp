// Client of the form handlers of the gateway's local web management server.
//
// Settings changes are applied the way the gateway's own web pages apply
// them: a form is posted to the local server, which checks the access token
// and the security flag, stores the values in the flash configuration and
// answers. Every post uses a fresh connection; nothing carries over.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zkchttpboa {

// Field name to its values; the agent's forms carry one value per field.
using Form = std::map<std::string, std::vector<std::string>>;

// A failure of the exchange itself (no connection, time-out, bad answer),
// carrying the HTTP layer's own text. Any status code is not a failure.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The final answer, after any redirects were followed.
struct Response {
    long StatusCode = 0;
    std::string Url;  // the URL that gave this answer
    // Header lines of the final answer, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> Header;
};

// The most of an answer's body a post keeps. The server answers a form with a
// redirect and a short page; a body past this is not that server's.
inline constexpr size_t kMaxAnswerBody = 64 * 1024;

class BoaServer {
  public:
    // Posts `form` to `path` (beginning with "/") on web_host:web_port with
    // the access token and the security flag, follows redirects, and returns
    // the final answer with its whole body. Gives up after web_timeout_s
    // with an HttpError like any other failed exchange, and so does an
    // answer whose body runs past kMaxAnswerBody (reading stops there).
    std::pair<Response, std::string> Post(const std::string& path, const Form& form) const;
};

// Stands in for the exchange with the server: gets the path and the whole
// request body and answers at once, for fuzzing, which cannot afford a
// connection per post. Set before any task starts; nullptr restores the
// real exchange.
using ExchangeStandIn = std::pair<Response, std::string> (*)(const std::string& path,
                                                             const std::string& body);
void SetExchangeStandIn(ExchangeStandIn exchange);

// The form as text: names in byte order, "name=value" pairs joined by "&",
// both escaped as URL query components (space as "+").
std::string EncodeForm(const Form& form);

// The whole request body of a post: the encoded form, "&", then
// "postSecurityFlag=" and the checksum of everything before it.
std::string BuildBody(const Form& form);

// The security flag over a form text: a 16-bit ones'-complement style sum of
// big-endian 32-bit words of its code points (always below 65536).
uint32_t CalculateChecksum(std::string_view text);

}  // namespace zkchttpboa
