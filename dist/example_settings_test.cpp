// The example settings file that ships with the agent: every key, the
// defaults the agent really has, and no secret.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "components/zkcsettings/zkcsettings.hpp"
#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

struct Line {
    bool commented;
    std::string value;
};

std::string example() {
    return qt::ReadFile(qt::SourceDir() + "/dist/quorvan.conf.example");
}

// "key = value" and "# key = value" lines by key; a key met twice fails.
std::map<std::string, Line> keyLines(const std::string& text) {
    static const std::regex line(R"(^(# )?([a-z0-9_]+) =(?: (.*))?$)");
    std::map<std::string, Line> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        EXPECT_TRUE(out.emplace(m[2].str(), Line{m[1].matched, m[3].str()}).second)
            << "twice: " << m[2];
    }
    return out;
}

bool secret(const zkcsettings::KeyDoc& k) {
    return k.meaning.find("(secret)") != std::string::npos;
}

TEST(ExampleSettings, ListsEveryKeyWithItsDefaultAndNoSecret) {
    auto lines = keyLines(example());
    const auto keys = zkcsettings::Keys();
    EXPECT_EQ(lines.size(), keys.size());
    for (const auto& k : keys) {
        auto it = lines.find(k.key);
        ASSERT_NE(it, lines.end()) << k.key;
        const Line& l = it->second;
        if (k.def == "required") {
            EXPECT_FALSE(l.commented) << k.key << " is required: the file must show it to fill in";
            if (secret(k)) {
                EXPECT_EQ(l.value, "") << k.key << " is a secret";
            }
        } else {
            EXPECT_TRUE(l.commented) << k.key;
            EXPECT_EQ(l.value, k.def == "(empty)" ? "" : k.def) << k.key;
        }
    }
}

// Filled in with a deployment's values, the file is accepted, and so is every
// default it shows once uncommented.
TEST(ExampleSettings, FilledInParsesWithEveryDefaultItShows) {
    const auto fill = qt::DefaultSettings("/tmp/box");
    std::string text;
    std::istringstream in(example());
    static const std::regex empty(R"(^([a-z0-9_]+) =$)");
    static const std::regex commented(R"(^# ([a-z0-9_]+ =.*)$)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, empty)) {
            auto it = fill.find(m[1].str());
            ASSERT_NE(it, fill.end()) << m[1];
            l += " " + it->second;
        } else if (std::regex_match(l, m, commented)) {
            l = m[1].str();
            if (l.back() == '=') continue;  // an empty default is no value to write
        }
        text += l + "\n";
    }
    EXPECT_NO_THROW(zkcsettings::Parse(text, "quorvan.conf.example")) << text;
}

}  // namespace
