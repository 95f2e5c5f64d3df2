// Differential test: our decoder and canonical writer against Go's
// encoding/json over hand-picked and generated inputs. The Go side mirrors the
// Record below field for field.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "components/zkcser/zkcser.hpp"

namespace {

using zkcser::Json;
using zkcser::JsonSerDes;

// The reader and the writer both reach the members through Fields, which hands each key with a
// reference to its member. A member that is not named there is neither decoded nor written, so a
// new one needs a line in Fields and its twin on the Go side.
struct Inner {
    std::string alpha;
    int64_t Zeta = 0;
    bool Beta = false;
    template <class F>
    void Fields(F& f) {
        f("alpha", alpha);
        f("Zeta", Zeta);
        f("Beta", Beta);
    }
};

// The fields cover the kinds of target a decoder must tell apart: text, a bounded integer, a
// float, a free-form document, a list, a nested object and a list of objects. Hash, Small, Items
// and Kind also hold an s or a k, the letters that have a non-ASCII partner in the key folding
// tests.
struct Record {
    std::string Path, Hash;
    int32_t Prior = 0;
    uint8_t Small = 0;
    double Ratio = 0;
    bool On = false;
    Json Data;
    // The optional keeps null or absent apart from an empty list, as Go does with a nil slice,
    // written null, and an empty one, written [].
    std::optional<std::vector<std::string>> List;
    Inner Nested;
    std::optional<std::vector<Inner>> Items;
    std::string Kind;
    template <class F>
    void Fields(F& f) {
        f("Path", Path);
        f("Hash", Hash);
        f("Prior", Prior);
        f("Small", Small);
        f("Ratio", Ratio);
        f("On", On);
        f("Data", Data);
        f("List", List);
        f("Nested", Nested);
        f("Items", Items);
        f("Kind", Kind);
    }
};

struct Case {
    std::string mode;  // "generic" or "record"
    std::string text;
};

// Cases travel as hex because they may hold bytes that a line format cannot carry, such as line
// ends or broken UTF-8. The loop variable is unsigned: as a signed char, 0xff would shift to -1
// and index before the table.
std::string toHex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes two digits at a time, so "c3a9" gives the two bytes of one UTF-8 letter. A pair that does
// not begin with a hex digit makes std::stoi throw.
std::string fromHex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Gives one line of the form "kind json", to be compared as text with Go's answer. After a type
// error the target is still written out, so the fields that were filled despite the error are
// compared too.
template <class T>
std::string ours(const std::string& text) {
    T target{};
    std::string kind = "ok";
    try {
        JsonSerDes::Deserialize(text, target);
    } catch (const zkcser::SyntaxError&) {
        kind = "syntax";
    } catch (const zkcser::TypeError&) {
        kind = "type";
    }
    // Go checks the syntax of the whole input before it stores anything, so a syntax error must
    // show an untouched target, whatever our decoder had filled in by then.
    if (kind == "syntax") target = T{};
    return kind + " " + JsonSerDes::Serialize(target);
}

std::string ours(const Case& c) {
    return c.mode == "generic" ? ours<Json>(c.text) : ours<Record>(c.text);
}

// Runs the Go program over all cases at once; one answer line per case.
std::vector<std::string> reference(const std::vector<Case>& cases) {
    // Per test: the cases run as parallel processes sharing one temporary folder.
    std::string dir = ::testing::TempDir() + "/jsondiff_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string in = dir + "_in.txt", out = dir + "_out.txt";
    {
        // The inner block closes the stream, and so flushes it, before the command reads the file.
        std::ofstream f(in, std::ios::binary);
        // An empty text still gives a line, with nothing after the space, so answers and cases
        // stay in step by index.
        for (const auto& c : cases) f << c.mode << ' ' << toHex(c.text) << '\n';
    }
    std::string cmd =
        std::string("timeout 60 ") + JSONDIFF_PROGRAM + " < '" + in + "' > '" + out + "'";
    int rc = std::system(cmd.c_str());
    // An ASSERT cannot be used in a function that returns a value. After a failed run the size
    // check in compare ends the test.
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        auto sp = line.find(' ');
        // Cuts at the first space: "ok 7b7d" becomes "ok {}", the same form that ours returns.
        lines.push_back(line.substr(0, sp) + " " + fromHex(line.substr(sp + 1)));
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return lines;
}

void compare(const std::vector<Case>& cases) {
    auto want = reference(cases);
    // The loop below indexes both lists with one counter, so a short answer must stop here.
    ASSERT_EQ(want.size(), cases.size());
    int shown = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string got = ours(cases[i]);
        // The count goes up at each difference, but the text is printed for the first 20 alone: 25
        // differences give 20 messages, and the last check then reports 25.
        if (got != want[i] && shown++ < 20) {
            ADD_FAILURE() << cases[i].mode << " input: " << cases[i].text << "\n  ours: " << got
                          << "\n  go:   " << want[i];
        }
    }
    EXPECT_EQ(shown, 0) << "inputs that differ";
}

TEST(JsonDifferential, HandPickedInputs) {
    // Raw literals pass JSON escapes on as written, while ordinary literals carry the bytes
    // themselves. One of those is split after \xff because the b that follows would otherwise be
    // read as part of the hex escape. The list goes from key order, number forms and surrogates to
    // malformed documents, where the error kind is what must agree.
    const char* generic[] = {
        R"({"b":1,"a":{"d":[3,{"z":null,"Z":"<&>"}],"c":"\u2028\u2029"}})",
        R"({"n":[0,-0,-7,42,0.1,1e-7,1e+21,1.5e-10,9007199254740993,1e-6,9.99e-7,1e21,1e20]})",
        R"({"n":[123456789012345678901,0.000001234,5e-324,1.7976931348623157e308,2.5E+3]})",
        R"({"n":[1e400,-1e400,1e-400,-1e-400,100000000000000000000000000000000000000000000]})",
        R"({"s":"\ud800","t":"\udc00x","u":"\ud800\u0041","v":"\ud800\ud800\udc00"})",
        R"({"s":"\ud83d\ude00\u00e9\u0000\u001f\/\"\\"})",
        "{\"s\":\"a\xff"
        "b\xe2\x82 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xef\xbf\xbf\"}",
        "{\"\xff\":1,\"\xfe\":2,\"z\":3}",
        R"({"a":1,"a":2,"A":3})",
        R"(  {"a" : [ 1 , 2 ] }  )",
        R"([1,2])",
        R"("text")",
        "null",
        "42",
        "true",
        R"({"a":1} x)",
        R"({"a":1,})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":"\x"})",
        R"({"a":"\u12"})",
        "{\"a\":\"\t\"}",
        "",
        " ",
        "\xef\xbb\xbf{}",
        R"({"a":-})",
        R"({"a":+1})",
        R"({"a":1e})",
        R"({"a":NaN})",
        R"({"a":tru})",
    };
    // Several inputs put a good field beside a bad one. In the second, 2147483648 is one more than
    // Prior can hold, and Path comes after it to show whether decoding goes on past a type error.
    const char* record[] = {
        R"({"path":"/p","HASH":"h","Prior":-2147483648,"small":255,"ratio":2.5,"on":true})",
        R"({"Prior":2147483648,"Path":"after"})",
        R"({"Prior":1.0,"Small":-1,"Ratio":"x","On":1,"Path":5,"Hash":"kept"})",
        R"({"Prior":null,"Path":null,"Data":null,"List":null,"Nested":null,"Items":null})",
        R"({"List":[],"Items":[]})",
        R"({"List":["a",null,"c"],"Items":[{"alpha":"x","zeta":2},null,{"BETA":true}]})",
        R"({"List":"a","Items":[1,{"Zeta":"z"}],"Nested":[]})",
        R"({"Nested":{"alpha":"a"},"nested":{"Zeta":1},"Data":{"k":1},"data":[2]})",
        R"({"Path":"a","path":"b","PATH":"c"})",
        R"({"Ratio":1e400,"Prior":1e400,"Data":1e400})",
        R"({"Data":{"x":{"y":[1,{"z":"<"}]}},"Unknown":{"deep":[1,2,3]}})",
        R"([{"Path":"a"}])",
        R"("text")",
        "null",
        R"({"Path":"a"}]")",
    };
    std::vector<Case> cases;
    for (auto t : generic) cases.push_back({"generic", t});
    for (auto t : record) cases.push_back({"record", t});
    compare(cases);
}

TEST(JsonDifferential, GeneratedNumbers) {
    // The fixed seed repeats the same engine output on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    std::vector<Case> cases;
    char buf[64];
    for (int i = 0; i < 3000; ++i) {
        uint64_t bits = rng();
        double d;
        // Random bit patterns spread the values over the whole exponent range, which a uniform
        // distribution of values would not. Infinities and NaNs turn up among them and are
        // skipped, since JSON has no form for them.
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        // Seventeen significant digits are enough to name a double exactly.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        cases.push_back({"generic", std::string("{\"v\":") + buf + "}"});
    }
    // Decimal literals around the exponent-form limits and with long mantissas.
    std::uniform_int_distribution<int> exp(-30, 30), digits(1, 25), digit(0, 9);
    for (int i = 0; i < 2000; ++i) {
        // JSON allows no leading zero, so the first digit is moved into 1 to 9: a draw of 0 gives
        // 1, 8 gives 9, and 9 wraps to 1.
        std::string lit = std::to_string(1 + digit(rng) % 9);
        int n = digits(rng);
        // A single digit gets no point, because JSON wants a digit after one. With n = 3 a literal
        // may read 4.07e-12.
        if (n > 1) lit += '.';
        for (int k = 1; k < n; ++k) lit += static_cast<char>('0' + digit(rng));
        lit += "e" + std::to_string(exp(rng));
        if (rng() & 1) lit = "-" + lit;
        cases.push_back({"generic", "{\"v\":" + lit + "}"});
    }
    // Nearly all 64-bit draws lie above 2^53, where a double no longer holds each integer, so
    // these test the rounding.
    for (int i = 0; i < 500; ++i) {
        cases.push_back({"generic", "{\"v\":" + std::to_string(rng()) + "}"});
    }
    compare(cases);
}

TEST(JsonDifferential, GeneratedStrings) {
    // Pieces that stress escapes, surrogates and UTF-8 repair. Backspace and
    // form feed are left out: the Go release on our machines still writes them
    // as \u0008 and \u000c (they are covered by the unit tests).
    const std::vector<std::string> pieces = {
        "a",
        "Z",
        " ",
        "<",
        ">",
        "&",
        "/",
        "\\\"",
        "\\\\",
        "\\/",
        "\\n",
        "\\r",
        "\\t",
        "\\u0001",
        "\\u001f",
        "\\u00e9",
        "\\u2028",
        "\\u003c",
        "\\ud800",
        "\\udbff",
        "\\udc00",
        "\\ud83d\\ude00",
        "\\ud83d",
        "\\ude00",
        "\\u0000",
        "\xc3\xa9",
        "\xe2\x80\xa8",
        "\xe2\x80\xa9",
        "\xf0\x9f\x98\x80",
        "\xff",
        "\xfe",
        "\xc0",
        "\xe2\x82",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xef\xbf\xbd",
        "\x7f",
        "\\x",
        "\\u12g4",
        "\x01",
        "\"",
    };
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(0, 6);
    // Pieces are joined blindly, so halves of a surrogate pair or of a UTF-8 sequence may meet by
    // chance, and a bare quote may end the string early and break the syntax.
    auto text = [&] {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
        return s;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 3000; ++i) {
        // The same kind of text goes into a key, a value and a list element, because keys take
        // part in ordering and duplicates as well.
        cases.push_back(
            {"generic", "{\"" + text() + "\":\"" + text() + "\",\"k\":[\"" + text() + "\"]}"});
        cases.push_back({"record", "{\"Path\":\"" + text() + "\",\"" + text() + "\":1}"});
    }
    compare(cases);
}

TEST(JsonDifferential, GeneratedRecords) {
    // Duplicate list keys are kept away from lists holding null: Go reuses the
    // elements of the earlier list, where we replace the whole list.
    const std::vector<std::string> keys = {
        "Path",
        "path",
        "PATH",
        "Hash",
        "hAsH",
        "Prior",
        "prior",
        "Small",
        "Ratio",
        "On",
        "on",
        "Data",
        "data",
        "List",
        "Nested",
        "nested",
        "Unknown",
        "Pa th",
        "",
        // Keys that match only through Unicode's simple folding (U+017F is an
        // s, U+212A a k), written raw and escaped, and near misses.
        "Ha\xC5\xBFh",
        "\xC5\xBFMALL",
        "ITEM\\u017f",
        "\xE2\x84\xAAind",
        "\\u212aIND",
        "kind",
        "\xE2\x84\xAA"
        "ash",
        "\xC5\xBFind",
        "Pa\xC3\x9Fh",
    };
    // The numbers sit on both sides of the limits of Small (255, 256) and Prior (2147483647,
    // 2147483648, -2147483649). The last value holds near misses of Zeta: U+017F folds to s, not
    // to z, so only the ZETA key should match.
    const std::vector<std::string> values = {
        "\"s\"",
        "\"\\u00e9<\"",
        "0",
        "-0",
        "1",
        "-1",
        "255",
        "256",
        "2147483647",
        "2147483648",
        "-2147483649",
        "1.5",
        "1e2",
        "1e400",
        "-1e-400",
        "true",
        "false",
        "null",
        "[]",
        "[\"a\",\"b\"]",
        "[1]",
        "{}",
        "{\"alpha\":\"x\",\"Zeta\":3}",
        "{\"ZETA\":1.5,\"beta\":true}",
        "[{\"a\":[null,2.5]}]",
        "[{\"\xC5\xBF"
        "eta\":1,\"\xC5\xBF"
        "ETA\":2,\"ZETA\":3,\"BETA\":true}]",
    };
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<size_t> k(0, keys.size() - 1), v(0, values.size() - 1),
        count(0, 6);
    // A list given twice is where we part from the reference on purpose: its
    // decoder decodes the second array over the first one's elements (one
    // that fails keeps the old value), while a JSON array replaces the whole
    // content of a list field here. The unit tests hold that rule; the
    // generator names each list field once.
    auto listField = [](std::string key) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"\xC5\xBF", "s"},
                                {"\\u017f", "s"},
                                {"\xE2\x84\xAA", "k"},
                                {"\\u212a", "k"}}) {
            // The replacement never contains what is searched for, so the loop ends.
            for (size_t at; (at = key.find(from)) != std::string::npos;)
                key.replace(at, from.size(), to);
        }
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key == "list" || key == "items" ? key : std::string();
    };
    std::vector<Case> cases;
    for (int i = 0; i < 4000; ++i) {
        std::string s = "{";
        std::set<std::string> lists;
        for (size_t n = count(rng); n > 0; --n) {
            const std::string& key = keys[k(rng)];
            const std::string& value = values[v(rng)];
            const std::string list = listField(key);
            // Drops a second key for the same list, even in another spelling. Other fields may
            // still repeat, so overwriting and merging stay under test.
            if (!list.empty() && !lists.insert(list).second) continue;
            // A size above 1 means a member has already followed the opening brace, so the comma
            // goes between members only.
            if (s.size() > 1) s += ',';
            s += "\"" + key + "\":" + value;
        }
        cases.push_back({"record", s + "}"});
    }
    compare(cases);
}

}  // namespace
