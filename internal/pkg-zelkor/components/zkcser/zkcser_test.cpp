/*
 * Checks the canonical text and the decoding rules of the JSON encoder and decoder, working only
 * through the public Serialize and Deserialize. Small records with a Fields template stand at the
 * top and serve as sources and targets, and many tests walk a table of inputs and expected
 * results, printing the input when a row fails. Tests share no state, but within one test a record
 * is often decoded into several times, so later expectations can rest on what an earlier call left
 * behind. The stack test differs: it first searches for the deepest accepted document, then
 * measures its cost on a thread with a painted stack.
 */
#include "components/zkcser/zkcser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "components/zkctask/zkctask.hpp"

namespace {

using zkcser::Json;
using zkcser::JsonSerDes;

// The names mix letter cases so that three orders differ: declared alpha, Zeta, Beta; ignoring
// case alpha, Beta, Zeta; by bytes Beta, Zeta, alpha. Only the last is right in the output.
struct Inner {
    std::string alpha;
    int32_t Zeta = 0;
    bool Beta = false;
    template <class F>
    void Fields(F& f) {
        f("alpha", alpha);
        f("Zeta", Zeta);
        f("Beta", Beta);
    }
};

// Declared out of byte order on purpose.
struct Payload {
    std::string Path;
    std::string Hash;
    int32_t Prior = 0;
    // A default Json is null, so an untouched field is written as null.
    Json Data;
    Inner Nested;
    // The optional is required: a plain vector as a record's field fails to compile in
    // checkMember.
    std::optional<std::vector<std::string>> List;
    template <class F>
    void Fields(F& f) {
        f("Path", Path);
        f("Hash", Hash);
        f("Prior", Prior);
        f("Data", Data);
        f("Nested", Nested);
        f("List", List);
    }
};

// Covers the scalar branches of Bind: text, signed and unsigned integers of different widths, a
// double and a bool, plus a list of numbers. SSID and Passphrase both contain a double s, which
// the case folding tests rely on.
struct Wifi {
    std::string SSID;
    std::string Passphrase;
    int64_t Channel = 0;
    uint8_t Band = 0;
    double Ratio = 0;
    bool Enabled = false;
    std::optional<std::vector<int16_t>> Numbers;
    template <class F>
    void Fields(F& f) {
        f("SSID", SSID);
        f("Passphrase", Passphrase);
        f("Channel", Channel);
        f("Band", Band);
        f("Ratio", Ratio);
        f("Enabled", Enabled);
        f("Numbers", Numbers);
    }
};

struct TextOnly {
    std::string Text;
    template <class F>
    void Fields(F& f) {
        f("Text", Text);
    }
};

struct NumberOnly {
    double Value = 0;
    template <class F>
    void Fields(F& f) {
        f("Value", Value);
    }
};

struct Ints {
    // 2^53 + 1 = 9007199254740993 is the smallest positive integer a double cannot hold. It lies
    // halfway between two doubles and rounds to the even one, 9007199254740992.
    int64_t Big = (int64_t{1} << 53) + 1;
    // 2^64 - 1 rounds up to 2^64 = 18446744073709551616 as a double, whose shortest digits padded
    // with zeros read 18446744073709552000.
    uint64_t Max = std::numeric_limits<uint64_t>::max();
    int16_t Small = -12;
    template <class F>
    void Fields(F& f) {
        f("Big", Big);
        f("Max", Max);
        f("Small", Small);
    }
};

// Two names that are equal when letter case is ignored, so only the exact match can reach the
// second one. The folded search takes the first in the order of the Fields calls.
struct TwoCases {
    std::string Name, NAME;
    template <class F>
    void Fields(F& f) {
        f("Name", Name);
        f("NAME", NAME);
    }
};

// The name starts with K, giving the Kelvin sign U+212A a letter it may match.
struct KelvinField {
    std::string Key;
    template <class F>
    void Fields(F& f) {
        f("Key", Key);
    }
};

// A list of records, used to check that elements start fresh and that error paths pass through a
// list.
struct Message {
    std::string MessageId;
    std::optional<std::vector<Payload>> Objects;
    template <class F>
    void Fields(F& f) {
        f("MessageId", MessageId);
        f("Objects", Objects);
    }
};

TEST(Serialize, KeysSortedByBytesAtEveryDepthWithoutWhitespace) {
    // The initializers follow the members' declaration order, so a new member must be added here
    // in the same place. The const record also takes the const_cast route in Encode.
    const Payload p{"/device/info",
                    "abc",
                    3,
                    Json::parse(R"({"b":[{"z":1,"Z":2,"a":null}],"a":true})"),
                    Inner{"x", 5, true},
                    std::vector<std::string>{}};
    // Upper case sorts before lower case by bytes: Z is 0x5A, a is 0x61, z is 0x7A. The same order
    // must hold inside the object that sits in an array.
    EXPECT_EQ(JsonSerDes::Serialize(p),
              R"({"Data":{"a":true,"b":[{"Z":2,"a":null,"z":1}]},"Hash":"abc",)"
              R"("List":[],"Nested":{"Beta":true,"Zeta":5,"alpha":"x"},"Path":"/device/info",)"
              R"("Prior":3})");
}

TEST(Serialize, AbsentValuesAreNullAndEmptyListsAreArrays) {
    Payload p;
    EXPECT_EQ(JsonSerDes::Serialize(p),
              R"({"Data":null,"Hash":"","List":null,"Nested":{"Beta":false,"Zeta":0,)"
              R"("alpha":""},"Path":"","Prior":0})");
    p.List = std::vector<std::string>{"a", "b"};
    EXPECT_NE(JsonSerDes::Serialize(p).find(R"("List":["a","b"])"), std::string::npos);
}

TEST(Serialize, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\xFFb"
    // would be read as one escape. The control character row gives its length, 4, since the
    // leading zero byte would otherwise end the text at once. DEL (0x7f), the slash and U+202A are
    // not escaped, which marks the edges of the escaped set.
    const Case cases[] = {
        {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // Invalid UTF-8: each stray byte becomes one U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonSerDes::Serialize(TextOnly{c.in}), "{\"Text\":" + c.out + "}") << c.in;
    }
}

TEST(Serialize, RepairedKeysSortAndCollideAsTheirRepairedForm) {
    Json j = Json::object();
    // The generic object holds the raw bytes as two distinct keys, sorted FE before FF. The later
    // one is therefore FF with value 1, although it was inserted first: the winner follows byte
    // order, not insertion order.
    j["\xFF"] = 1;
    j["\xFE"] = 2;
    j["z"] = 3;
    // Both keys become U+FFFD, which sorts after "z"; the later of the two wins.
    EXPECT_EQ(JsonSerDes::Serialize(j), "{\"z\":3,\"\xEF\xBF\xBD\":1}");
}

TEST(Serialize, NumbersInShortestFloatForm) {
    struct Case {
        double in;
        const char* out;
    };
    // The rows sit on both sides of the switch to exponent form: 1e-6 is written out but 9.99e-7
    // is not, and 1e20 is written out but 1e21 is not. 123456789012345678901 keeps the 17 digits
    // that identify the double and is filled up with zeros. Comparing text also tells -0 from 0,
    // which == would not.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {-7, "-7"},
        {42, "42"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {1e21, "1e+21"},
        {1.5e-10, "1.5e-10"},
        {1e-6, "0.000001"},
        {1.234e-6, "0.000001234"},
        {9.99e-7, "9.99e-7"},
        {1e20, "100000000000000000000"},
        {123456789012345678901.0, "123456789012345680000"},
        {123.456, "123.456"},
        {-0.5, "-0.5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e100, "1e+100"},
        {std::pow(2.0, 53) + 2, "9007199254740994"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonSerDes::Serialize(NumberOnly{c.in}), std::string("{\"Value\":") + c.out + "}")
            << c.out;
    }
}

TEST(Serialize, IntegersTravelAsFloats) {
    EXPECT_EQ(JsonSerDes::Serialize(Ints{}),
              R"({"Big":9007199254740992,"Max":18446744073709552000,"Small":-12})");
    // A generic object goes straight to Write without passing through Encode, so the rounding to a
    // double must happen there as well.
    Json j = {{"n", (int64_t{1} << 53) + 1}};
    EXPECT_EQ(JsonSerDes::Serialize(j), R"({"n":9007199254740992})");
}

TEST(Serialize, AnythingButAnObjectGivesNull) {
    EXPECT_EQ(JsonSerDes::Serialize(std::vector<std::string>{"a"}), "null");
    EXPECT_EQ(JsonSerDes::Serialize(std::string("text")), "null");
    EXPECT_EQ(JsonSerDes::Serialize(Json()), "null");
    EXPECT_EQ(JsonSerDes::Serialize(Json::array({1, 2})), "null");
    EXPECT_EQ(JsonSerDes::Serialize(42), "null");
    // An optional is judged by what it encodes to: empty gives null, while one holding a record
    // gives that record's object.
    EXPECT_EQ(JsonSerDes::Serialize(std::optional<TextOnly>{}), "null");
    EXPECT_EQ(JsonSerDes::Serialize(std::optional<TextOnly>{TextOnly{"x"}}), R"({"Text":"x"})");
    EXPECT_EQ(JsonSerDes::Serialize(Json::object()), "{}");
}

TEST(Serialize, ValuesThatCannotBeEncodedRaise) {
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double d : bad) {
        // Three routes must raise: Encode for a record's field, Write for a value inside a generic
        // object, and CheckEncodable for a top-level array, which would otherwise just give
        // "null".
        EXPECT_THROW(JsonSerDes::Serialize(NumberOnly{d}), zkcser::EncodeError);
        EXPECT_THROW(JsonSerDes::Serialize(Json{{"a", {d}}}), zkcser::EncodeError);
        EXPECT_THROW(JsonSerDes::Serialize(Json::array({d})), zkcser::EncodeError);
    }
}

TEST(Deserialize, KeysMatchExactlyThenIgnoringCase) {
    Wifi w;
    // The unknown key carries a nested value to show that it is skipped whole and raises no
    // mismatch.
    JsonSerDes::Deserialize(R"({"ssid":"home","PASSPHRASE":"secret","unknown":[1,{}]})", w);
    EXPECT_EQ(w.SSID, "home");
    EXPECT_EQ(w.Passphrase, "secret");

    // The later of two matches wins, whichever of them is exact.
    JsonSerDes::Deserialize(R"({"SSID":"a","ssid":"b"})", w);
    EXPECT_EQ(w.SSID, "b");
    JsonSerDes::Deserialize(R"({"ssid":"b","SSID":"a"})", w);
    EXPECT_EQ(w.SSID, "a");

    TwoCases t;
    // Name comes first in Fields and would match when ignoring case, so this fails if the exact
    // search does not run over all the fields first.
    JsonSerDes::Deserialize(R"({"NAME":"exact"})", t);
    EXPECT_EQ(t.NAME, "exact");
    EXPECT_EQ(t.Name, "");
    // No field is spelled "name", so the folded search picks the first candidate, Name, and NAME
    // keeps the value from the call before.
    JsonSerDes::Deserialize(R"({"name":"folded"})", t);
    EXPECT_EQ(t.Name, "folded");
    EXPECT_EQ(t.NAME, "exact");

    // Unicode's simple folding: U+017F is an s and U+212A a k, nothing else
    // outside ASCII folds to an ASCII letter.
    struct Case {
        std::string key;
        bool matches;
    } cases[] = {
        {"\xC5\xBFSID", true},           // ſSID
        {"S\xC5\xBF\xC5\xBFid", false},  // one character too many
        {"pa\xC5\xBF\xC5\xBFphrase", true},
        {"\xE2\x84\xAASID", false},  // a Kelvin sign is no s
        {"\xC3\x9FID", false},       // ß
        {"S\xC5\xBF", false},
    };
    for (const auto& c : cases) {
        // A fresh record for each row, so that a match in one row cannot pass for a match in the
        // next.
        Wifi f;
        JsonSerDes::Deserialize("{\"" + c.key + "\":\"v\"}", f);
        EXPECT_EQ(f.SSID == "v" || f.Passphrase == "v", c.matches) << c.key;
    }
    Ints i;
    // The lone Kelvin sign names no field, and "Bi" plus a Kelvin sign is not Big, since the sign
    // folds to k and not to g. Only SMALL matches, so Big keeps its initial value.
    JsonSerDes::Deserialize("{\"\xE2\x84\xAA\":1,\"Bi\xE2\x84\xAA\":2,\"SMALL\":3}", i);
    EXPECT_EQ(i.Big, (int64_t{1} << 53) + 1);
    EXPECT_EQ(i.Small, 3);
    KelvinField kf;
    JsonSerDes::Deserialize(
        "{\"\xE2\x84\xAA"
        "ey\":\"v\"}",
        kf);
    EXPECT_EQ(kf.Key, "v");
}

TEST(Deserialize, WrongKindKeepsFieldGoesOnAndRaisesTheFirstMismatch) {
    Wifi w;
    w.SSID = "old";
    w.Channel = 6;
    try {
        // Good fields stand before and between the bad ones to show that decoding goes on. The
        // first mismatch is the first in the source, SSID, and the message must not mention the
        // later Channel. Band fails by range: 300 is above 255.
        JsonSerDes::Deserialize(
            R"({"Passphrase":"p1","SSID":12,"Channel":"x","Enabled":true,"Band":300})", w);
        FAIL() << "no failure raised";
    } catch (const zkcser::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("SSID"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Channel"), std::string::npos) << e.what();
    }
    EXPECT_EQ(w.SSID, "old");
    EXPECT_EQ(w.Passphrase, "p1");
    EXPECT_EQ(w.Channel, 6);
    EXPECT_TRUE(w.Enabled);
    EXPECT_EQ(w.Band, 0);
}

TEST(Deserialize, IntegerFieldsTakeOnlyIntegralLiteralsInRange) {
    struct Case {
        const char* source;
        bool accepted;
        int64_t prior;  // the value after decoding (7 = unchanged)
    };
    // The limits of int32 are accepted and one step beyond either is refused. 1.0 and 1e2 are
    // whole numbers by value but not integer literals, so they are refused too. null counts as
    // accepted because it raises nothing, yet the field keeps its 7.
    const Case cases[] = {
        {R"({"Prior":2147483647})", true, 2147483647},
        {R"({"Prior":-2147483648})", true, -2147483648LL},
        {R"({"Prior":-0})", true, 0},
        {R"({"Prior":2147483648})", false, 7},
        {R"({"Prior":-2147483649})", false, 7},
        {R"({"Prior":99999999999999999999999})", false, 7},
        {R"({"Prior":1e400})", false, 7},
        {R"({"Prior":1.5})", false, 7},
        {R"({"Prior":1.0})", false, 7},
        {R"({"Prior":1e2})", false, 7},
        {R"({"Prior":"5"})", false, 7},
        {R"({"Prior":true})", false, 7},
        {R"({"Prior":null})", true, 7},
    };
    for (const auto& c : cases) {
        Payload p;
        p.Prior = 7;
        if (c.accepted) {
            EXPECT_NO_THROW(JsonSerDes::Deserialize(c.source, p)) << c.source;
        } else {
            EXPECT_THROW(JsonSerDes::Deserialize(c.source, p), zkcser::TypeError) << c.source;
        }
        EXPECT_EQ(p.Prior, c.prior) << c.source;
    }
    Wifi w;
    // An unsigned field has no branch for literals with a minus, so -1 is a mismatch and cannot
    // wrap round to 255.
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"Band":-1})", w), zkcser::TypeError);
    JsonSerDes::Deserialize(R"({"Band":255,"Channel":-9223372036854775808})", w);
    EXPECT_EQ(w.Band, 255);
    EXPECT_EQ(w.Channel, std::numeric_limits<int64_t>::min());
}

TEST(Deserialize, NullRules) {
    Payload p;
    p.Path = "keep";
    p.Prior = 4;
    p.Data = Json{{"a", 1}};
    p.List = std::vector<std::string>{"x"};
    p.Nested.alpha = "inner";
    // One call covers the three outcomes of null: text, number and record stay, the generic value
    // becomes null, and the optional list is reset.
    JsonSerDes::Deserialize(R"({"Path":null,"Prior":null,"Data":null,"List":null,"Nested":null})",
                            p);
    EXPECT_EQ(p.Path, "keep");
    EXPECT_EQ(p.Prior, 4);
    EXPECT_TRUE(p.Data.is_null());
    EXPECT_FALSE(p.List.has_value());
    EXPECT_EQ(p.Nested.alpha, "inner");

    Wifi w;
    w.Numbers = {1, 2};
    w.Ratio = 0.5;
    w.Enabled = true;
    JsonSerDes::Deserialize(R"({"Numbers":null,"Ratio":null,"Enabled":null})", w);
    // A list set to null is absent and written back as null, not as [].
    EXPECT_FALSE(w.Numbers.has_value());
    EXPECT_NE(JsonSerDes::Serialize(w).find(R"("Numbers":null)"), std::string::npos);
    EXPECT_EQ(w.Ratio, 0.5);
    EXPECT_TRUE(w.Enabled);
}

TEST(Deserialize, ArraysReplaceWholeLists) {
    Payload p;
    p.List = std::vector<std::string>{"a", "b", "c"};
    JsonSerDes::Deserialize(R"({"List":["z"]})", p);
    EXPECT_EQ(p.List, (std::vector<std::string>{"z"}));
    JsonSerDes::Deserialize(R"({"List":[]})", p);
    ASSERT_TRUE(p.List.has_value());
    EXPECT_TRUE(p.List->empty());
    // A mismatch keeps the state of the list: the present but empty list stays present here, and
    // the absent one below stays absent, because the kind is checked before the optional is
    // filled.
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"List":"a"})", p), zkcser::TypeError);
    EXPECT_TRUE(p.List->empty());
    Payload absent;
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"List":{}})", absent), zkcser::TypeError);
    EXPECT_FALSE(absent.List.has_value());
    // A bad element is left at its zero value and reported.
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"List":["a",1,"c"]})", p), zkcser::TypeError);
    // The elements after the bad one are still decoded, and the new list replaces the old one even
    // though TypeError is raised.
    EXPECT_EQ(p.List, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Deserialize, NestedRecordsMergeAndListsOfRecordsAreFresh) {
    Message m;
    // The existing element carries a value the source does not mention. It must vanish, because
    // the list is built from new elements instead of being decoded over the old ones.
    m.Objects = std::vector<Payload>(1);
    (*m.Objects)[0].Hash = "stale";
    JsonSerDes::Deserialize(
        R"({"messageid":"m1","Objects":[{"Path":"/a","Data":{"x":[1,"t"]},"Nested":{"zeta":2}}]})",
        m);
    EXPECT_EQ(m.MessageId, "m1");
    ASSERT_EQ(m.Objects->size(), 1u);
    const Payload& o = (*m.Objects)[0];
    EXPECT_EQ(o.Path, "/a");
    EXPECT_EQ(o.Hash, "");
    EXPECT_EQ(o.Nested.Zeta, 2);
    EXPECT_EQ(JsonSerDes::Serialize(o.Data), R"({"x":[1,"t"]})");

    try {
        JsonSerDes::Deserialize(R"({"Objects":[{"Prior":"high"}]})", m);
        FAIL();
    } catch (const zkcser::TypeError& e) {
        // An element is bound with its list's own path, so the message names the field without an
        // index.
        EXPECT_NE(std::string(e.what()).find("Objects.Prior"), std::string::npos) << e.what();
    }
}

TEST(Deserialize, GenericValues) {
    Json j;
    // Also covers whitespace around the document and a duplicate key: the second "a" replaces 1
    // with 2.5.
    JsonSerDes::Deserialize(R"( {"a":1,"b":[true,null,"s",{"c":-0}],"a":2.5} )", j);
    EXPECT_TRUE(j["a"].is_number_float());
    EXPECT_EQ(j["a"].get<double>(), 2.5);
    EXPECT_TRUE(j["b"][3]["c"].is_number_float());
    // In a generic value -0 keeps its sign as a double, whereas the same literal in an integer
    // field is plain 0.
    EXPECT_TRUE(std::signbit(j["b"][3]["c"].get<double>()));
    EXPECT_EQ(JsonSerDes::Serialize(j), R"({"a":2.5,"b":[true,null,"s",{"c":-0}]})");

    JsonSerDes::Deserialize("[1, 2]", j);
    EXPECT_EQ(j, Json::array({1.0, 2.0}));
    JsonSerDes::Deserialize("\"text\"", j);
    EXPECT_EQ(j, Json("text"));

    // Beyond the range of a double: the value is dropped and reported.
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"a":1e400,"b":1})", j), zkcser::TypeError);
    // Inside a generic value the member stays, with null in place of the number, and its
    // neighbours are decoded. When the number is the field's whole value, as with Data below, the
    // old content is kept instead.
    EXPECT_TRUE(j["a"].is_null());
    EXPECT_EQ(j["b"], 1.0);
    Payload p;
    p.Data = Json("kept");
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"Data":1e400})", p), zkcser::TypeError);
    EXPECT_EQ(p.Data, Json("kept"));
    NumberOnly n{3};
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"Value":-1e400})", n), zkcser::TypeError);
    EXPECT_EQ(n.Value, 3);
    // Too small is not an error: the literal underflows to negative zero, which is finite and so
    // is stored.
    JsonSerDes::Deserialize(R"({"Value":-1e-400})", n);
    EXPECT_EQ(n.Value, 0);
    EXPECT_TRUE(std::signbit(n.Value));
}

TEST(Deserialize, BadUnicodeInsideTextsDecodesAsReplacement) {
    struct Case {
        std::string source, text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"{\"Text\":\"a\xFF"
         "b\"}",
         "a" + fffd + "b"},
        {"{\"Text\":\"\xE2\x82\"}", fffd + fffd},
        {R"({"Text":"\ud800"})", fffd},
        {R"({"Text":"\udc00x"})", fffd + "x"},
        {R"({"Text":"\ud800\u0041"})", fffd + "A"},
        {R"({"Text":"\ud800\ud800\udc00"})", fffd + "\xF0\x90\x80\x80"},
        {R"({"Text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"Text":"\u00e9\u0000\/"})", std::string("\xC3\xA9\0/", 4)},
        {"{\"T\xFFxt\":\"k\"}", ""},  // the key no longer matches
        {R"({"Text":"\u003c\u2028"})", "<\xE2\x80\xA8"},
    };
    for (const auto& c : cases) {
        TextOnly t;
        JsonSerDes::Deserialize(c.source, t);
        EXPECT_EQ(t.Text, c.text) << c.source;
    }
}

TEST(Deserialize, MalformedSourceRaisesAndChangesNothing) {
    // Text is a string field, so a well-formed number there would raise TypeError. The number rows
    // thus prove that malformed numbers are told apart from merely unsuitable or oversized ones.
    // The row with a zero byte shows that the source is read to its full length, and the byte
    // order mark is not taken as whitespace.
    const std::string bad[] = {
        "",
        "   ",
        R"({"Text":"a"} x)",
        R"({"Text":"a"}{})",
        R"({"Text":"a",})",
        R"({"Text":'a'})",
        R"({"Text":"a\x"})",
        R"({"Text":"a\u12"})",
        R"({"Text":"a\u12G4"})",
        "{\"Text\":\"a\tb\"}",
        R"({"Text":"a"})" + std::string(1, '\0') + "junk",
        "\xEF\xBB\xBF{\"Text\":\"a\"}",
        R"({"Text":01})",
        R"({"Text":1.})",
        R"({"Text":NaN})",
        R"({"Text":"a" /* c */})",
        R"({"Text":"unterminated)",
        "{\"Text\":\"a\"}\xFF",
        // Malformed numbers whose leading part is beyond a double.
        R"({"Text":08e400})",
        R"({"Text":1e400-5})",
        R"({"Text":1.e400})",
        R"({"Text":-.5e400})",
        R"({"Text":1e400e5})",
        R"({"Text":1e400+})",
        R"({"Text":-})",
        R"({"Text":1e})",
        // An exponent of minus signs once overflowed a signed count.
        R"({"Text":1)" + std::string(309, '0') + "e" + std::string(21, '-') + "}",
    };
    for (const auto& src : bad) {
        TextOnly t{"before"};
        // SyntaxError and TypeError are siblings, so a TypeError does not satisfy this check.
        EXPECT_THROW(JsonSerDes::Deserialize(src, t), zkcser::SyntaxError) << src;
        EXPECT_EQ(t.Text, "before") << src;
    }
    // Nothing is decoded before a syntax error, also not the fields in front of it.
    Wifi w;
    // SSID comes first and is valid, so it would be overwritten if fields were filled while the
    // text is still being parsed.
    w.SSID = "before";
    EXPECT_THROW(JsonSerDes::Deserialize(R"({"SSID":"changed","Passphrase":08e400})", w),
                 zkcser::SyntaxError);
    EXPECT_EQ(w.SSID, "before");

    TextOnly t;
    JsonSerDes::Deserialize(" \t\r\n{\"Text\":\"ok\"} \n", t);
    EXPECT_EQ(t.Text, "ok");
}

TEST(Deserialize, DeepNestingIsRefusedWithoutCrashing) {
    Json j;
    // The brackets balance, so only a limit on depth can refuse the text.
    std::string deep(200000, '[');
    EXPECT_THROW(JsonSerDes::Deserialize(deep + std::string(200000, ']'), j), zkcser::SyntaxError);
    std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(JsonSerDes::Deserialize(fine, j));
}

// Runs `body` on a thread whose stack is the agent's (kStackSize; the C
// library's usual 8 MiB in a sanitizer's build), painted beforehand, and
// returns how many bytes of it were touched.
size_t stackUsedBy(const std::function<void()>& body) {
    const size_t size = zkctask::kStackSize ? zkctask::kStackSize : 8 * 1024 * 1024;
    // The vector owns the thread's stack and must outlive the thread, which the join below
    // ensures.
    std::vector<unsigned char> stack(size, 0xa5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), size);
    pthread_t t;
    // A lambda without captures converts to the plain function pointer pthread_create takes, so
    // the body travels through the void pointer argument.
    auto run = [](void* fn) -> void* {
        (*static_cast<const std::function<void()>*>(fn))();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    // The stack may be examined only after the thread has ended.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    // Counts painted bytes from the lowest address up to the first changed one. With 100 bytes of
    // which the lowest 30 keep their paint, 70 count as used, including gaps above that point that
    // were never written.
    size_t untouched = 0;  // the stack grows down from its end
    while (untouched < size && stack[untouched] == 0xa5) ++untouched;
    return size - untouched;
}

// The deepest document a request may bring, decoded and written back whole
// (a put of an object does both), fits a thread's stack with room to spare.
TEST(Deserialize, TheDeepestDocumentAcceptedFitsATaskStack) {
    // Starts above the expected limit and steps down until a document is accepted, so the test
    // follows the parser's limit without repeating its value. The enclosing object adds one level
    // to the brackets counted here.
    size_t depth = 1001;
    std::string text;
    for (;; --depth) {
        text = "{\"K\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
        Json probe;
        try {
            JsonSerDes::Deserialize(text, probe);
            break;
        } catch (const zkcser::SyntaxError&) {
        }
    }
    // Keeps the test meaningful: with a much lower limit the stack check would pass without
    // showing anything.
    ASSERT_GT(depth, 900u);
    std::string written;
    size_t decoding = 0;
    // The copy and the destruction of both values happen inside the body, so their stack use is
    // measured as well.
    const size_t used = stackUsedBy([&] {
        Json j;
        JsonSerDes::Deserialize(text, j);
        Json copy = j;
        written = JsonSerDes::Serialize(copy);
    });
    // A second run on a newly painted stack, since the first run's marks would hide the smaller
    // use of decoding alone.
    decoding = stackUsedBy([&] {
        Json j;
        JsonSerDes::Deserialize(text, j);
    });
    // The source was built in canonical form, without whitespace and with a number in its shortest
    // form, so it must come back byte for byte.
    EXPECT_EQ(written, text);
    std::printf("depth %zu: %zu bytes of stack, %zu of them decoding\n", depth, used, decoding);
    if (zkctask::kStackSize) {
        EXPECT_LT(used, zkctask::kStackSize / 2);
    }
}

TEST(Deserialize, TopLevelKindMustFitTheTarget) {
    TextOnly t{"x"};
    EXPECT_THROW(JsonSerDes::Deserialize("[1]", t), zkcser::TypeError);
    EXPECT_THROW(JsonSerDes::Deserialize("1", t), zkcser::TypeError);
    // null at the top follows the rule for a record's field: the record is left alone and nothing
    // is raised.
    EXPECT_NO_THROW(JsonSerDes::Deserialize("null", t));
    EXPECT_EQ(t.Text, "x");
    std::vector<std::string> list;
    JsonSerDes::Deserialize(R"(["a","b"])", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(Deserialize, GenericSourceMustHoldTheText) {
    TextOnly t;
    JsonSerDes::Deserialize(Json(R"({"text":"from string"})"), t);
    EXPECT_EQ(t.Text, "from string");
    JsonSerDes::Deserialize(
        Json::binary({'{', '"', 'T', 'e', 'x', 't', '"', ':', '"', 'b', '"', '}'}), t);
    EXPECT_EQ(t.Text, "b");
    // The object is refused although it has a matching Text member: a generic source is taken as a
    // carrier of JSON text, not as a value already decoded.
    const Json notText[] = {Json(42), Json(), Json::object({{"Text", "x"}}), Json::array()};
    for (const auto& src : notText) {
        // The exception is caught by hand because its exact text is checked, not just its type.
        try {
            JsonSerDes::Deserialize(src, t);
            FAIL() << src.dump();
        } catch (const zkcerror::TextError& e) {
            EXPECT_STREQ(e.what(),
                         "Deserialize(JsonSerDes) doesn't support the type not equals a string or "
                         "[]byte");
        }
    }
    // Still the value from the binary source, so the refused sources changed nothing.
    EXPECT_EQ(t.Text, "b");
}

TEST(RoundTrip, DecodedRecordSerializesToTheSameCanonicalText) {
    // Must itself be canonical, with sorted keys and the escapes the encoder chooses, or the
    // comparisons below cannot hold. It is decoded once into a record and once into a generic
    // value, so both routes must give the same text.
    const std::string canonical =
        R"({"Data":{"k":[0.1,1e-7,1e+21,"\u003c\u0026"]},"Hash":"h","List":["p"],)"
        R"("Nested":{"Beta":true,"Zeta":-3,"alpha":"\u2028"},"Path":"/p","Prior":2})";
    Payload p;
    JsonSerDes::Deserialize(canonical, p);
    EXPECT_EQ(JsonSerDes::Serialize(p), canonical);
    Json j;
    JsonSerDes::Deserialize(canonical, j);
    EXPECT_EQ(JsonSerDes::Serialize(j), canonical);
}

}  // namespace
