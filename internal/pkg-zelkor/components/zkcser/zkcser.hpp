// The agent's only JSON encoder and decoder.
//
// Serialize gives one canonical text, on which the objects' digests rest:
//   - no whitespace; object keys sorted by their bytes at every depth;
//   - every number as a 64-bit float in its shortest exact form, exponent form
//     below 1e-6 and from 1e21 (1e-7, 1e+21, 1.5e-10), "-0" for negative zero;
//   - strings escape " \ \b \f \n \r \t, other controls as \u00xx, < > & as
//     \u003c \u003e \u0026, U+2028/U+2029 as escapes; invalid UTF-8 becomes U+FFFD;
//   - only an object is written: any other top-level value gives "null".
//
// Records describe their fields with one member template, names exactly as the
// JSON keys:
//
//     struct PathMessage {
//         std::string MessageId;
//         std::optional<std::vector<std::string>> Path;
//         template <class F> void Fields(F& f) { f("MessageId", MessageId); f("Path", Path); }
//     };
//
// Write only the non-const Fields. Serialize reaches it through a const_cast and
// never changes the record through it, so const records serialize too.
//
// Member types: std::string, bool, integers (decoded only from an integer literal
// in range: 5 fits an int32, 5.0, 5e0 and 2147483648 do not), double, Json
// (generic; null is absent), std::optional<T> (absent <-> null),
// std::optional<std::vector<T>> for a list field, and nested records. A plain
// std::vector<T> is refused as a field (null could not make it absent); as
// the target itself or inside a list, null decodes to empty.
//
// Deserialize matches keys exactly first, then ignoring letter case (U+017F
// folds to s and U+212A to k, as in Unicode's simple folding); unknown
// keys are ignored, absent keys leave their fields, a later duplicate wins. null
// leaves a text, number, bool or record unchanged and makes an optional or a Json
// absent. An array replaces the whole list. A value of the wrong kind leaves its
// field, decoding goes on, and the first such mismatch is raised at the end as
// TypeError. Malformed text raises SyntaxError before anything is changed. Invalid
// UTF-8 and unpaired surrogate escapes decode as U+FFFD.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "components/zkcerror/zkcerror.hpp"

namespace zkcser {

// Generic value. Objects keep their keys sorted by bytes; numbers decoded from
// text are doubles.
using Json = nlohmann::json;

// Failures of the decoder (both kinds) and of the encoder. They are platform
// failures with their own text, not the agent's plain-text failures.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class SyntaxError : public DecodeError {
  public:
    using DecodeError::DecodeError;
};
class TypeError : public DecodeError {
  public:
    using DecodeError::DecodeError;
};
class EncodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// One parsed value, object members kept in source order (duplicates included)
// so that "later duplicate wins" also holds across case-insensitive matches.
struct Node {
    enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
    // How the number was written: an integer literal with or without a minus,
    // or anything else (fraction, exponent, beyond 64 bits).
    enum class Num : uint8_t { Negative, NonNegative, Float };

    Kind kind = Kind::Null;
    Num num = Num::Float;
    bool boolean = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    std::string text;  // string value, or the literal of a Float number
    std::string key;   // the member's key when its parent is an object
    std::vector<Node> children;

    double Double() const;         // the number as a 64-bit float (may be infinite)
    std::string Literal() const;   // the number as written, for messages
    const char* KindName() const;  // "string", "number", ... for messages
};

// Parses one JSON value; raises SyntaxError.
Node Parse(std::string_view source);

// The generic value of a node; numbers too large for a double become null and
// are reported through `mismatch`.
struct Ctx;
Json ToGeneric(const Node& n, Ctx& ctx, const std::string& path);

// Canonical text of a generic value (objects only reach here); raises EncodeError.
std::string Write(const Json& value);
// Raises EncodeError when the value could not be written (NaN, infinity, binary).
void CheckEncodable(const Json& value);

// True when a key matches an (ASCII) field name ignoring letter case, with
// Unicode's simple folding: besides the ASCII letters, U+017F matches s and
// U+212A matches k.
bool EqualFoldKey(std::string_view name, std::string_view key);

// Collects the first type mismatch; decoding goes on after it.
struct Ctx {
    std::optional<std::string> first;
    void Mismatch(const std::string& what, const std::string& path, const char* type) {
        if (first) return;
        first = "json: cannot unmarshal " + what + " into " +
                (path.empty() ? std::string("value") : "field " + path) + " of type " + type;
    }
};

struct FieldProbe {
    template <class M>
    void operator()(std::string_view, M&) {}
};

template <class T>
concept Record = requires(T& t, FieldProbe& p) {
    t.Fields(p);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
const char* TypeName() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (kInteger<T>) {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1:
                return s ? "int8" : "uint8";
            case 2:
                return s ? "int16" : "uint16";
            case 4:
                return s ? "int32" : "uint32";
            default:
                return s ? "int64" : "uint64";
        }
    } else if constexpr (std::is_floating_point_v<T>)
        return "float64";
    else if constexpr (IsVector<T>::value)
        return "list";
    else if constexpr (IsOptional<T>::value)
        return TypeName<typename T::value_type>();
    else
        return "object";
}

inline std::string Join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// ---- encoding -------------------------------------------------------------

template <class T>
Json Encode(const T& v);

// A list field of a record must be able to be absent: null makes it so, and
// it is written back as null.
template <class M>
constexpr void checkMember() {
    static_assert(!IsVector<M>::value,
                  "declare a list field as std::optional<std::vector<T>>: null makes it absent");
}

template <class T>
struct FieldEncoder {
    Json* out;
    template <class M>
    void operator()(std::string_view name, M& member) {
        checkMember<M>();
        (*out)[std::string(name)] = Encode(static_cast<const M&>(member));
    }
};

template <class T>
Json Encode(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return Json(std::string(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return Json(v);
    } else if constexpr (kInteger<T>) {
        // Every number is a 64-bit float on the wire.
        return Json(static_cast<double>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(v);
        if (!std::isfinite(d)) throw EncodeError("json: unsupported value: " + std::to_string(d));
        return Json(d);
    } else if constexpr (IsOptional<T>::value) {
        return v ? Encode(*v) : Json();
    } else if constexpr (IsVector<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(Encode(e));
        return a;
    } else if constexpr (Record<T>) {
        Json o = Json::object();
        FieldEncoder<T> enc{&o};
        const_cast<T&>(v).Fields(enc);
        return o;
    } else {
        static_assert(sizeof(T) == 0, "type not supported by JsonSerDes");
    }
}

// ---- decoding -------------------------------------------------------------

template <class T>
void Bind(const Node& n, T& t, Ctx& ctx, const std::string& path);

struct FieldRef {
    std::string_view name;
    void* member;
    void (*bind)(const Node&, void*, Ctx&, const std::string&);
};

struct FieldCollector {
    std::vector<FieldRef>* out;
    template <class M>
    void operator()(std::string_view name, M& member) {
        checkMember<M>();
        out->push_back({name, &member, +[](const Node& n, void* m, Ctx& c, const std::string& p) {
                            Bind(n, *static_cast<M*>(m), c, p);
                        }});
    }
};

template <class T>
void Bind(const Node& n, T& t, Ctx& ctx, const std::string& path) {
    using K = Node::Kind;
    if constexpr (std::is_same_v<T, Json>) {
        // A number beyond a double leaves the field as it was (deeper inside
        // the value it becomes null).
        if (n.kind == K::Number && !std::isfinite(n.Double())) {
            ctx.Mismatch("number " + n.Literal(), path, "float64");
            return;
        }
        t = ToGeneric(n, ctx, path);
    } else if constexpr (IsOptional<T>::value) {
        if (n.kind == K::Null) {
            t.reset();
            return;
        }
        if constexpr (IsVector<typename T::value_type>::value) {
            // A wrong kind must leave an absent list absent.
            if (n.kind != K::Array) {
                ctx.Mismatch(n.KindName(), path, "list");
                return;
            }
        }
        if (!t) t.emplace();
        Bind(n, *t, ctx, path);
    } else if (n.kind == K::Null) {
        // null leaves texts, numbers, bools and records as they are; a list
        // that is not a record's field (the target, an element) empties.
        if constexpr (IsVector<T>::value) t.clear();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (n.kind == K::String)
            t = n.text;
        else
            ctx.Mismatch(n.KindName(), path, TypeName<T>());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (n.kind == K::Bool)
            t = n.boolean;
        else
            ctx.Mismatch(n.KindName(), path, TypeName<T>());
    } else if constexpr (kInteger<T>) {
        using L = std::numeric_limits<T>;
        bool ok = false;
        if (n.kind == K::Number && n.num == Node::Num::NonNegative) {
            ok = n.u <= static_cast<uint64_t>(L::max());
            if (ok) t = static_cast<T>(n.u);
        } else if (n.kind == K::Number && n.num == Node::Num::Negative) {
            if constexpr (std::is_signed_v<T>) {
                ok = n.i >= static_cast<int64_t>(L::min());
                if (ok) t = static_cast<T>(n.i);
            }
        }
        if (!ok) {
            ctx.Mismatch(n.kind == K::Number ? "number " + n.Literal() : n.KindName(), path,
                         TypeName<T>());
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (n.kind == K::Number && std::isfinite(n.Double()))
            t = static_cast<T>(n.Double());
        else
            ctx.Mismatch(n.kind == K::Number ? "number " + n.Literal() : n.KindName(), path,
                         TypeName<T>());
    } else if constexpr (IsVector<T>::value) {
        if (n.kind != K::Array) {
            ctx.Mismatch(n.KindName(), path, TypeName<T>());
            return;
        }
        T fresh;
        fresh.reserve(n.children.size());
        for (const Node& c : n.children) {
            fresh.emplace_back();
            Bind(c, fresh.back(), ctx, path);
        }
        t = std::move(fresh);
    } else if constexpr (Record<T>) {
        if (n.kind != K::Object) {
            ctx.Mismatch(n.KindName(), path, TypeName<T>());
            return;
        }
        std::vector<FieldRef> fields;
        FieldCollector col{&fields};
        t.Fields(col);
        for (const Node& m : n.children) {
            const FieldRef* hit = nullptr;
            for (const auto& f : fields) {
                if (f.name == m.key) {
                    hit = &f;
                    break;
                }
            }
            for (size_t k = 0; !hit && k < fields.size(); ++k) {
                if (EqualFoldKey(fields[k].name, m.key)) hit = &fields[k];
            }
            if (hit) hit->bind(m, hit->member, ctx, Join(path, hit->name));
        }
    } else {
        static_assert(sizeof(T) == 0, "type not supported by JsonSerDes");
    }
}

}  // namespace detail

class JsonSerDes {
  public:
    // Canonical text of a record or generic object; "null" for anything else.
    template <class T>
    static std::string Serialize(const T& value) {
        if constexpr (std::is_same_v<T, Json>) {
            if (!value.is_object()) {
                detail::CheckEncodable(value);
                return "null";
            }
            return detail::Write(value);
        } else {
            Json generic = detail::Encode(value);
            if (!generic.is_object()) return "null";
            return detail::Write(generic);
        }
    }

    // Decodes JSON text into the target (a record, a Json, a list, ...).
    template <class T>
    static void Deserialize(std::string_view source, T& target) {
        detail::Node root = detail::Parse(source);
        detail::Ctx ctx;
        detail::Bind(root, target, ctx, "");
        if (ctx.first) throw TypeError(*ctx.first);
    }
    template <class T>
    static void Deserialize(const std::string& source, T& target) {
        Deserialize(std::string_view(source), target);
    }
    template <class T>
    static void Deserialize(const char* source, T& target) {
        Deserialize(std::string_view(source), target);
    }

    // A generic source must hold the text itself (a string, or bytes).
    template <class T>
    static void Deserialize(const Json& source, T& target) {
        if (source.is_string()) {
            Deserialize(std::string_view(source.get_ref<const std::string&>()), target);
        } else if (source.is_binary()) {
            const auto& b = source.get_binary();
            Deserialize(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                        target);
        } else {
            throw zkcerror::TextError(
                "Deserialize(JsonSerDes) doesn't support the type not equals a string or []byte");
        }
    }
};

}  // namespace zkcser
