/*
 * Turns JSON text into a tree of nodes and writes generic JSON values back as text. On the way in,
 * sanitize repairs or refuses input before the library parses it, Builder makes nodes from the
 * parser's events, and ToGeneric can convert those nodes to a library value. sanitize and Builder
 * both count numbers in source order, which is how an overflowing literal finds its node again. On
 * the way out, write recurses over the value and decides string escapes and number layout itself.
 * Both directions share one UTF-8 check, so invalid bytes in strings become U+FFFD either way.
 */
#include "components/zkcser/zkcser.hpp"

#include <charconv>
#include <cstring>
#include <map>

namespace zkcser {
namespace detail {
namespace {

// Deeper documents are refused, so that a hostile message cannot exhaust the
// stack of the recursive steps that follow the parse.
constexpr size_t kMaxDepth = 1000;

// U+FFFD, the replacement character, in UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s, or 0 when the byte there does
// not begin one (a stray byte is then replaced on its own).
size_t utf8Len(const unsigned char* s, size_t n) {
    // The caller must pass n >= 1, since the first byte is read unchecked.
    unsigned c = s[0];
    if (c < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
    // anything above 0xF4 lies past U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return 0;
    // Tests that byte k exists and lies in the given range, so a sequence cut off by the end of
    // the text is refused without reading past it.
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < n && s[k] >= lo && s[k] <= hi;
    };
    if (c < 0xE0) return cont(1) ? 2 : 0;
    if (c < 0xF0) {
        // After 0xE0 a low second byte would be an overlong form, and after 0xED a high one would
        // encode a surrogate. ED A0 80 (U+D800) is therefore refused, and since its other two
        // bytes cannot begin a sequence either, it is replaced by three U+FFFD.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    // The same narrowing for four bytes: F0 80 would be overlong, and F4 90 would go past
    // U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
}

bool validUtf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t l = utf8Len(p + i, s.size() - i);
        if (!l) return false;
        i += l;
    }
    return true;
}

std::string fixUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t l = utf8Len(p + i, s.size() - i);
        if (l)
            out.append(s.substr(i, l));
        else
            out += kReplacement;
        // A bad byte advances by one only, so a valid character right after it is kept.
        i += l ? l : 1;
    }
    return out;
}

// Reads four hex digits of either case starting at `at`, or gives -1 when the text ends first or a
// character is not a hex digit. "00e9" gives 233.
int hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// True when `lit` is one whole JSON number: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool wellFormedNumber(std::string_view lit) {
    size_t i = 0, n = lit.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && lit[i] >= '0' && lit[i] <= '9') ++i;
        return i > from;
    };
    if (i < n && lit[i] == '-') ++i;
    // A leading zero must stand alone: for "01" the scan stops after the 0, and the final
    // comparison with n fails.
    if (i < n && lit[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && lit[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (lit[i] == 'e' || lit[i] == 'E')) {
        ++i;
        if (i < n && (lit[i] == '+' || lit[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Leftover characters, as in "1-2" or "1.2.3", make the literal malformed.
    return i == n;
}

// True when a well-formed number literal lies beyond the range of a double.
// Such a number is valid JSON; only its use fails (as a type mismatch).
bool overflows(std::string_view lit) {
    // Only the error code matters here; the parser converts the number again later. from_chars
    // reports the same code for too large and too small, hence the work below.
    double d;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec != std::errc::result_out_of_range) return false;
    // Out of range either way: the decimal exponent of the leading digit tells
    // overflow from underflow. Both counts stay far from the limits of a long:
    // the mantissa's by the length of the text, the exponent's by a cap.
    size_t i = lit[0] == '-' ? 1 : 0;
    // Ends up as the position of the first nonzero digit relative to the decimal point: 3 for 123,
    // 0 for 0.5 and -2 for 0.001.
    long e10 = 0;
    bool seenDigit = false, fraction = false;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
        if (lit[i] == '.') {
            fraction = true;
        } else if (!seenDigit && lit[i] == '0') {
            if (fraction) --e10;
        } else {
            seenDigit = true;
            if (!fraction) ++e10;
        }
    }
    if (i < lit.size()) {
        std::string_view digits = lit.substr(i + 1);
        const bool neg = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
        long exp = 0;
        // The cap keeps a very long exponent from overflowing; at that size the outcome is already
        // decided for any text of ordinary length.
        for (char c : digits) exp = std::min(exp * 10 + (c - '0'), 1000000000L);
        e10 += neg ? -exp : exp;
    }
    // 1e400 gives 1 + 400 = 401, an overflow. 1e-400 gives 1 - 400 = -399, an underflow, which is
    // left for the parser to read.
    return e10 > 0;
}

// The text handed to the parser, with what Builder needs to restore the numbers replaced in it.
// The overflow entries are in ascending order of ordinal, and Builder relies on that.
struct Sanitized {
    std::string text;
    // Overflowing numbers: their ordinal among all numbers, and their literal.
    std::vector<std::pair<size_t, std::string>> overflow;
};

// The parser refuses invalid UTF-8 and unpaired surrogate escapes; inside
// strings both must decode as U+FFFD, so they are replaced before parsing. It
// also refuses numbers beyond a double, which are replaced by 0 and noted;
// that needs each number read whole, so a malformed one is refused here.
// Everything else is left for the parser to judge.
Sanitized sanitize(std::string_view s) {
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") {
        throw SyntaxError("json: invalid character at offset 0 looking for beginning of value");
    }
    if (s.find('\0') != std::string_view::npos) {
        // The parser would take it for the end of input and ignore what follows.
        throw SyntaxError("json: invalid character '\\x00' at offset " +
                          std::to_string(s.find('\0')));
    }
    Sanitized result;
    std::string& out = result.text;
    out.reserve(s.size() + 16);
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    bool inString = false;
    // Counts each number, replaced or not, because Builder counts the parser's number events in
    // the same way.
    size_t numbers = 0;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
            size_t end = i + 1;
            while (end < s.size() && std::strchr("0123456789.eE+-", s[end]) && s[end]) ++end;
            std::string_view lit = s.substr(i, end - i);
            // In valid JSON a number is never followed by one of those
            // characters, so the run is the whole literal; anything else is
            // refused here rather than half-read.
            if (!wellFormedNumber(lit)) {
                throw SyntaxError("json: malformed number at offset " + std::to_string(i));
            }
            if (overflows(lit)) {
                result.overflow.emplace_back(numbers, std::string(lit));
                // A plain 0 keeps the document valid and still causes exactly one number event, so
                // later ordinals do not shift.
                out += '0';
            } else {
                out.append(lit);
            }
            ++numbers;
            i = end;
        } else if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++i;
        } else if (c == '"') {
            inString = false;
            out += c;
            ++i;
        } else if (c == '\\') {
            if (i + 1 < s.size() && s[i + 1] == 'u') {
                int cp = hex4(s, i + 2);
                // A high surrogate followed by an escaped low one is a valid pair and is copied
                // whole, all 12 characters. hex4 checks its own bounds, so a pair cut short by the
                // end of the text does not match.
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' &&
                    s[i + 7] == 'u' && hex4(s, i + 8) >= 0xDC00 && hex4(s, i + 8) <= 0xDFFF) {
                    out.append(s.substr(i, 12));
                    i += 12;
                } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                    out += "\\ufffd";
                    i += 6;
                } else if (cp >= 0) {
                    out.append(s.substr(i, 6));
                    i += 6;
                } else {
                    out += "\\u";  // malformed: the parser reports it
                    i += 2;
                }
            } else {
                // Both characters are taken together so that an escaped quote does not end the
                // string and an escaped backslash does not escape what follows. The min covers a
                // backslash that is the last character of the text.
                out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
                i += 2;
            }
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++i;
        } else {
            size_t l = utf8Len(p + i, s.size() - i);
            if (l)
                out.append(s.substr(i, l));
            else
                out += kReplacement;
            i += l ? l : 1;
        }
    }
    return result;
}

// Builds the node tree from the parser's events, in source order.
class Builder {
  public:
    // Keeps a reference, so the Sanitized value must outlive the builder.
    explicit Builder(const Sanitized& src) : src_(src) {}

    Node root;
    std::string error;

    // Each event handler returns true to go on and false to stop the parse.
    bool null() { return add(Node::Kind::Null) != nullptr; }
    bool boolean(bool v) {
        add(Node::Kind::Bool)->boolean = v;
        return true;
    }
    bool number_integer(Json::number_integer_t v) {
        // Only literals with a minus sign arrive here, "-0" included.
        Node* n = number();
        if (n->num == Node::Num::Float) return true;
        n->num = Node::Num::Negative;
        n->i = v;
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        Node* n = number();
        // An overflowed literal arrives as the 0 that replaced it, and number() has already filled
        // the node, so v must not overwrite it.
        if (n->num == Node::Num::Float) return true;
        n->num = Node::Num::NonNegative;
        n->u = v;
        return true;
    }
    // Integers too large for 64 bits also arrive here. The literal is kept because the double
    // alone cannot give back the source text.
    bool number_float(Json::number_float_t v, const std::string& literal) {
        Node* n = number();
        if (n->num == Node::Num::Float) return true;
        n->num = Node::Num::Float;
        n->f = v;
        n->text = literal;
        return true;
    }
    bool string(std::string& v) {
        add(Node::Kind::String)->text = std::move(v);
        return true;
    }
    // JSON text has no binary values, so this event is not expected from the parser.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(size_t) { return open(Node::Kind::Object); }
    // Held until the value arrives. add() takes it when the value's node is created, before any
    // nested object can set another key.
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(size_t) { return open(Node::Kind::Array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

  private:
    // The next number in source order; one that overflowed comes back marked
    // as an infinite float holding its original literal.
    Node* number() {
        Node* n = add(Node::Kind::Number);
        const auto& ovf = src_.overflow;
        // One cursor is enough because both the overflow list and the events follow source order.
        if (next_ < ovf.size() && ovf[next_].first == count_) {
            n->num = Node::Num::Float;
            n->f = std::numeric_limits<double>::infinity();
            n->text = ovf[next_].second;
            ++next_;
        } else {
            n->num = Node::Num::NonNegative;
        }
        ++count_;
        return n;
    }

    // Appends a node to the innermost open container, or uses the root when none is open. Repeated
    // keys are all kept as separate children here.
    Node* add(Node::Kind kind) {
        Node* n = &root;
        if (!stack_.empty()) {
            // Only the innermost open container grows, so the pointers held
            // on the stack stay valid.
            Node* top = stack_.back();
            top->children.emplace_back();
            n = &top->children.back();
            if (top->kind == Node::Kind::Object) n->key = std::move(key_);
        }
        n->kind = kind;
        return n;
    }
    bool open(Node::Kind kind) {
        // Checked before the node is added: 1000 nested containers are accepted and the 1001st is
        // refused.
        if (stack_.size() >= kMaxDepth) {
            error = "json: exceeded max depth";
            return false;
        }
        stack_.push_back(add(kind));
        return true;
    }

    const Sanitized& src_;
    // Numbers seen so far, and the next overflow entry still to be matched.
    size_t count_ = 0, next_ = 0;
    // The open containers, outermost first.
    std::vector<Node*> stack_;
    std::string key_;
};

// Writes a quoted JSON string. Invalid bytes are replaced rather than refused, so no string
// content makes encoding fail.
void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t l = utf8Len(p + i, s.size() - i);
            if (!l) {
                out += kReplacement;
                ++i;
            } else if (l == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
                // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, differing only in the last bit,
                // which the mask in the condition drops. They are valid in JSON but were line
                // terminators in older JavaScript.
                out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s.substr(i, l));
                i += l;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        throw EncodeError(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                      : v > 0       ? "+Inf"
                                                                                    : "-Inf"));
    }
    // Zero is handled apart because it would otherwise fall below 1e-6 and be written with an
    // exponent.
    if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back exactly, laid out by our own rules.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Splits the text into bare digits and an exponent: 123.45 comes as 1.2345e+02 and gives
    // digits "12345" and exp 2. A single digit, as in 1e+21, has no point, so 'e' is at index 1
    // and nothing is appended.
    size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    double a = std::fabs(v);
    // Exponents are written without padding, so 1e-7 comes out as 1e-7 and not 1e-07.
    if (a < 1e-6 || a >= 1e21) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
    } else if (exp < 0) {
        out += "0.";
        // 0.00123 has digits "123" and exp -3, so two zeros go between the point and the digits.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
        out += digits;
        // 1500 has digits "15" and exp 3, so it needs four places and gets two zeros.
        out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        // 123.45 has exp 2, so three digits come before the point and the rest after it.
        out.append(digits, 0, static_cast<size_t>(exp) + 1);
        out += '.';
        out.append(digits, static_cast<size_t>(exp) + 1);
    }
}

// Appends to `out` as it goes, so when an EncodeError is thrown the text written up to then stays
// in `out`.
void write(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            // Integers are laid out as doubles too, so beyond 2^53 they are written as the nearest
            // double: 9007199254740993 becomes 9007199254740992.
            appendNumber(out, static_cast<double>(v.get<Json::number_integer_t>()));
            break;
        case Json::value_t::number_unsigned:
            appendNumber(out, static_cast<double>(v.get<Json::number_unsigned_t>()));
            break;
        case Json::value_t::number_float:
            appendNumber(out, v.get<double>());
            break;
        case Json::value_t::string:
            appendString(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(out, e);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            const auto& obj = v.get_ref<const Json::object_t&>();
            bool clean = true;
            for (const auto& [k, _] : obj) clean = clean && validUtf8(k);
            // Keys holding invalid UTF-8 are written as their repaired form,
            // which may sort elsewhere or meet another key (the later one wins).
            std::map<std::string, const Json*> repaired;
            if (!clean) {
                // Keys "\xFE" and "\xFF" both repair to U+FFFD, so only the one visited last is
                // written. The map points into the object and copies no values.
                for (const auto& [k, val] : obj) repaired[fixUtf8(k)] = &val;
            }
            out += '{';
            bool first = true;
            auto member = [&](const std::string& k, const Json& val) {
                if (!first) out += ',';
                first = false;
                appendString(out, k);
                out += ':';
                write(out, val);
            };
            if (clean) {
                for (const auto& [k, val] : obj) member(k, val);
            } else {
                for (const auto& [k, val] : repaired) member(k, *val);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw EncodeError("json: unsupported type");
    }
}

}  // namespace

double Node::Double() const {
    switch (num) {
        case Num::Negative:
            // The parser sends a zero here only for "-0", and an integer cannot hold that sign, so
            // it is restored.
            return i == 0 ? -0.0 : static_cast<double>(i);
        case Num::NonNegative:
            return static_cast<double>(u);
        case Num::Float:
            break;
    }
    return f;
}

// Rebuilds an integer's text from its value. That matches the source, since JSON allows neither
// leading zeros nor a plus sign; "-0" needs its own case because the stored integer is plain 0.
// Floats return their saved literal.
std::string Node::Literal() const {
    switch (num) {
        case Num::Negative:
            return i == 0 ? "-0" : std::to_string(i);
        case Num::NonNegative:
            return std::to_string(u);
        case Num::Float:
            break;
    }
    return text;
}

const char* Node::KindName() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

// Throws SyntaxError for any refusal, whether it comes from sanitize, the parser or the builder's
// depth limit.
Node Parse(std::string_view source) {
    Sanitized clean = sanitize(source);
    Builder b(clean);
    // The last two arguments make the parser consume the whole text, so anything but whitespace
    // after the value is an error, and refuse comments.
    if (!Json::sax_parse(clean.text, &b, Json::input_format_t::json, true, false)) {
        // The text is empty when a handler stopped the parse without giving a reason.
        std::string why = b.error.empty() ? "json: syntax error" : b.error;
        // Drop the library's "[json.exception...] " tag; keep its description.
        if (why.rfind("[json.exception", 0) == 0 && why.find("] ") != std::string::npos) {
            why = "json: " + why.substr(why.find("] ") + 2);
        }
        throw SyntaxError(why);
    }
    // A member is not moved automatically on return, so without std::move the whole tree would be
    // copied.
    return std::move(b.root);
}

// Converts a node tree to a library value, with each number as a double. The path names the place
// of a mismatch and grows by key only; array elements are reported under the path of their array.
Json ToGeneric(const Node& n, Ctx& ctx, const std::string& path) {
    switch (n.kind) {
        case Node::Kind::Null:
            return Json();
        case Node::Kind::Bool:
            return Json(n.boolean);
        case Node::Kind::Number: {
            double d = n.Double();
            if (std::isfinite(d)) return Json(d);
            // Only a literal that overflowed is infinite here. It is reported with its source
            // text, and null takes its place in the result.
            ctx.Mismatch("number " + n.Literal(), path, "float64");
            return Json();
        }
        case Node::Kind::String:
            return Json(n.text);
        case Node::Kind::Array: {
            Json a = Json::array();
            for (const Node& c : n.children) a.push_back(ToGeneric(c, ctx, path));
            return a;
        }
        case Node::Kind::Object: {
            Json o = Json::object();
            // For a repeated key the last value wins, but the earlier ones are still converted, so
            // their mismatches are reported as well.
            for (const Node& c : n.children) o[c.key] = ToGeneric(c, ctx, Join(path, c.key));
            return o;
        }
    }
    return Json();
}

std::string Write(const Json& value) {
    std::string out;
    write(out, value);
    return out;
}

// Does a full write and drops the text, so it throws exactly when Write would, for instance for a
// NaN deep inside an array.
void CheckEncodable(const Json& value) {
    std::string scratch;
    write(scratch, value);
}

// Compares a name with a key, ignoring ASCII case and also accepting the two special characters
// below. `name` must be ASCII: a byte above 0x7F in it never matches.
bool EqualFoldKey(std::string_view name, std::string_view key) {
    static constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
    static constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    size_t at = 0;
    // Walks the name byte by byte, while `at` may move further in the key: for the name "k", the
    // key U+212A matches and moves `at` by 3.
    for (char c : name) {
        if (at >= key.size()) return false;
        if (static_cast<unsigned char>(key[at]) < 0x80) {
            if (lower(c) != lower(key[at])) return false;
            ++at;
            continue;
        }
        // The only non-ASCII characters that fold to an ASCII letter.
        const char l = lower(c);
        if (l == 's' && key.substr(at, 2) == kLongS) {
            at += 2;
        } else if (l == 'k' && key.substr(at, 3) == kKelvin) {
            at += 3;
        } else {
            return false;
        }
    }
    // The key must be used up as well, or "id" would match "idx".
    return at == key.size();
}

}  // namespace detail
}  // namespace zkcser
