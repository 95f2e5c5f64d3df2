/*
 * Checks how a settings text in the "key = value" form is parsed: which values come out, which
 * lines are refused and with what message, and whether the reference table in docs/settings.md
 * agrees with the parser. The tests start from the sandbox's default settings, a set the parser
 * accepts, and append or leave out a line, so a refusal can be pinned on that one change. Expected
 * line numbers are worked out from the generated text, because the number of default settings is
 * not fixed here. The last test takes its cases from the parser's own key list and tries the ends
 * of each documented range.
 */
#include "components/zkcsettings/zkcsettings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

// The text opens with a comment and a blank line, so callers that need a line number count
// newlines rather than settings. It ends in a newline, which lets a caller append further lines
// directly.
std::string validText() {
    std::string text = "# comment\n\n";
    for (const auto& [k, v] : qt::DefaultSettings("/tmp/box")) text += k + " = " + v + "\n";
    return text;
}

TEST(Settings, ValidFileGivesTypedValuesAndDefaults) {
    auto s = zkcsettings::Parse(
        validText() + "web_timeout_s = 2.5\ninternet_hosts = a.test, b.test\n", "q.conf");
    EXPECT_EQ(s.root, "/tmp/box/root");
    EXPECT_EQ(s.Path("/var/config/cfg"), "/tmp/box/root/var/config/cfg");
    EXPECT_EQ(s.storage_key.size(), 32u);
    // 64 hexadecimal digits decode to 32 bytes, and index 31 is the last of them, so a decoder
    // that stopped early or shifted the bytes would show here. The cast keeps a signed char from
    // turning a high byte negative in the comparison.
    EXPECT_EQ(static_cast<unsigned char>(s.storage_key[31]), 0x1f);
    EXPECT_EQ(s.auth_hash_table.size(), 16u);
    EXPECT_EQ(s.auth_hash_second_suffix.size(), 4u);
    EXPECT_EQ(s.auth_hash_first_suffix.size(), 3u);
    EXPECT_DOUBLE_EQ(s.web_timeout_s, 2.5);
    EXPECT_EQ(s.internet_hosts, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(s.access_port, 18330);
    EXPECT_DOUBLE_EQ(s.reconnect_watchdog_s, 300);
}

// The expected messages are compared whole, so any change to the parser's wording has to be made
// here too. The appended line may repeat a key that the defaults already hold, as storage_key
// does; the message must then be about the later line's value.
TEST(Settings, ErrorsNameFileLineAndKeyButNeverTheValue) {
    // The tail "ZZ" is not hexadecimal, which gets the value refused, while the leading "ff00" is
    // the mark searched for in the message to show that no part of the value leaked into it.
    const std::string secret = "ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ffZZ";
    struct Case {
        std::string extra;   // appended to a valid file
        std::string remove;  // key left out
        std::string message;
    } cases[] = {
        {"unknown_key = 1\n", "", "q.conf:LINE: unknown key 'unknown_key'"},
        {"storage_key = " + secret + "\n", "",
         "q.conf:LINE: key 'storage_key': expected 64 hexadecimal digits"},
        {"storage_key = 00\n", "",
         "q.conf:LINE: key 'storage_key': expected 64 hexadecimal digits"},
        {"web_token = " + std::string(64, 'A') + "\n", "",
         "q.conf:LINE: key 'web_token': expected 64 lower-case hexadecimal digits"},
        {"reconnect_watchdog_s = soon\n", "",
         "q.conf:LINE: key 'reconnect_watchdog_s': expected a number"},
        {"reconnect_watchdog_s = -1\n", "",
         "q.conf:LINE: key 'reconnect_watchdog_s': must not be negative"},
        // Every duration has an upper bound; nothing past it reaches a conversion.
        {"web_timeout_s = 1e300\n", "",
         "q.conf:LINE: key 'web_timeout_s': must be at most 86400 seconds"},
        {"reconnect_watchdog_s = inf\n", "",
         "q.conf:LINE: key 'reconnect_watchdog_s': must be at most 86400 seconds"},
        {"access_deadline_s = 86400.5\n", "",
         "q.conf:LINE: key 'access_deadline_s': must be at most 86400 seconds"},
        {"mqtt_keepalive_s = 65536\n", "",
         "q.conf:LINE: key 'mqtt_keepalive_s': must be at most 65535 seconds"},
        // And a lower one: no deadline that has passed before a call starts,
        // no wait of nothing, no busy retry loop.
        {"access_deadline_s = 0\n", "",
         "q.conf:LINE: key 'access_deadline_s': must be at least 1 seconds"},
        {"web_timeout_s = 0\n", "", "q.conf:LINE: key 'web_timeout_s': must be at least 1 seconds"},
        {"command_timeout_s = 0.1\n", "",
         "q.conf:LINE: key 'command_timeout_s': must be at least 0.5 seconds"},
        {"reboot_retry_pause_s = 0\n", "",
         "q.conf:LINE: key 'reboot_retry_pause_s': must be at least 0.05 seconds"},
        {"mqtt_keepalive_s = 4\n", "",
         "q.conf:LINE: key 'mqtt_keepalive_s': must be at least 5 seconds"},
        {"mqtt_ping_timeout_s = 0.5\n", "",
         "q.conf:LINE: key 'mqtt_ping_timeout_s': must be 0 or at least 1 seconds"},
        {"remote_info_pause_max_s = 0\n", "",
         "q.conf:LINE: key 'remote_info_pause_max_s': expected a whole number from 1 to 86400"},
        {"access_port = 70000\n", "",
         "q.conf:LINE: key 'access_port': expected a whole number from 1 to 65535"},
        {"access_hash_salt = short\n", "",
         "q.conf:LINE: key 'access_hash_salt': expected 29 printable characters"},
        {"auth_listen = 8001\n", "", "q.conf:LINE: key 'auth_listen': expected host:port"},
        {"root = /a b\n", "", "q.conf:LINE: key 'root': must hold no white space"},
        {"just words\n", "", "q.conf:LINE: expected 'key = value'"},
        {"", "storage_key", "q.conf: missing required key 'storage_key'"},
        {"", "mqtt_ca_file", "q.conf: missing required key 'mqtt_ca_file'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string text;
        int lines = 0;
        for (const auto& [k, v] : qt::DefaultSettings("/tmp/box")) {
            // An empty `remove` matches no key, so cases with an appended line keep the full set.
            // A key left out is not counted in `lines` either.
            if (k == c.remove) continue;
            text += k + " = " + v + "\n";
            ++lines;
        }
        text += c.extra;
        std::string want = c.message;
        auto at = want.find("LINE");
        // The appended text is a single line, so it stands right after the counted ones: with 20
        // settings written, "LINE" becomes 21. Messages about a missing key hold no "LINE" and
        // stay as they are, since no line can be blamed for an absence.
        if (at != std::string::npos) want.replace(at, 4, std::to_string(lines + 1));
        try {
            zkcsettings::Parse(text, "q.conf");
            // Reached only when Parse did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const zkcsettings::SettingsError& e) {
            EXPECT_EQ(e.what(), want);
            EXPECT_EQ(std::string(e.what()).find("ff00"), std::string::npos);
        }
    }
}

// The cases mix "\r\n" and "\n" endings, lines of white space and a last line without a newline. A
// line holding just "=" counts as a setting with an empty key, not as a blank line.
TEST(Settings, LinesAreCountedAcrossCommentsBlanksAndCarriageReturns) {
    // Every line counts, whatever it holds; a last line needs no newline.
    struct Case {
        std::string extra;
        std::string message;  // empty: accepted
    } cases[] = {
        {"\r\n  # note\r\n\t\r\nweb_port = 81\r\n", ""},
        {"\n\n# note\nweb_port = x", "q.conf:LINE: key 'web_port': expected a whole number"},
        {"\r\n\r\n   \nno equals sign\n\n", "q.conf:LINE: expected 'key = value'"},
        {"\n\n\n\n =  \n", "q.conf:LINE: unknown key ''"},
    };
    const std::string base = validText();
    const int baseLines = static_cast<int>(std::count(base.begin(), base.end(), '\n'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // The extra text follows the base's final newline, so its first character begins line
        // baseLines + 1.
        const std::string text = base + c.extra;
        if (c.message.empty()) {
            EXPECT_EQ(zkcsettings::Parse(text, "q.conf").web_port, 81);
            continue;
        }
        // The faulty line is the last one that is not blank.
        const std::string head = text.substr(0, text.find_last_not_of("\r\n\t ") + 1);
        // Newlines before the faulty line, plus one. For "\n\n# note\nweb_port = x" the head holds
        // three newlines beyond the base, which gives baseLines + 4; trailing blank lines were cut
        // off and do not count.
        const int line = static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 1;
        // Guards the calculation itself: a line inside the base would mean the case's own text was
        // taken for blank.
        ASSERT_GT(line, baseLines);
        std::string want = c.message;
        // Each refused case must hold "LINE" in its message; without it `find` gives npos and
        // `replace` throws std::out_of_range.
        want.replace(want.find("LINE"), 4, std::to_string(line));
        try {
            zkcsettings::Parse(text, "q.conf");
            ADD_FAILURE() << "accepted";
        } catch (const zkcsettings::SettingsError& e) {
            EXPECT_EQ(e.what(), want);
        }
    }
}

// A retired key is neither an error nor a silent success: it leaves one note with file and line.
// Its value 7 is not carried over to the key that replaced it, which keeps 2.
TEST(Settings, AKeyOfAnEarlierReleaseIsIgnoredWithANote) {
    const std::string base = validText();
    const int line = static_cast<int>(std::count(base.begin(), base.end(), '\n')) + 1;
    std::vector<std::string> problems;
    auto s = zkcsettings::ParseAll(base + "auth_idle_timeout_s = 7\n", "q.conf", problems);
    // The streamed `front()` is evaluated only if the check fails, and then the vector has an
    // element, so it is not called on an empty one.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_DOUBLE_EQ(s.auth_request_timeout_s, 2);
    EXPECT_EQ(s.notes, (std::vector<std::string>{
                           "q.conf:" + std::to_string(line) +
                           ": key 'auth_idle_timeout_s' is ignored: replaced by "
                           "'auth_request_timeout_s' (counted from the accept, not from the last "
                           "byte)"}));
    EXPECT_TRUE(zkcsettings::Parse(base, "q.conf").notes.empty());
}

// Upper bounds are inclusive. These are the accepted neighbours of the refused 86400.5 and 65536
// in the error cases.
TEST(Settings, DurationsUpToTheirBoundAreTaken) {
    auto s = zkcsettings::Parse(validText() + "web_timeout_s = 86400\nmqtt_keepalive_s = 65535\n",
                                "q.conf");
    EXPECT_DOUBLE_EQ(s.web_timeout_s, 86400);
    EXPECT_DOUBLE_EQ(s.mqtt_keepalive_s, 65535);
}

// Each row of docs/settings.md: key, default, least and most value (durations;
// "whole" when decimals are refused), meaning. The range shown is the one the
// parser holds to: its ends are taken, anything beyond them refused, and
// decimals are taken exactly where the row does not say "whole".
TEST(Settings, ReferenceListsEveryKeyWithTheRangeTaken) {
    std::string reference = qt::ReadFile(qt::SourceDir() + "/docs/settings.md");
    const std::string base = validText();
    // Reads the table cell starting at `from`, trims its spaces and moves `from` past the closing
    // bar, so successive calls walk along the row. A cell of spaces alone comes back empty: the
    // first erase removes everything and the second then starts at npos + 1, which is 0.
    auto cell = [&](size_t& from) {
        const auto bar = reference.find('|', from);
        std::string c = reference.substr(from, bar - from);
        from = bar + 1;
        c.erase(0, c.find_first_not_of(' '));
        c.erase(c.find_last_not_of(' ') + 1);
        return c;
    };
    // A longest pause goes no lower than its shortest one, nor a shortest
    // one higher than its longest: the partner is set to its widest.
    auto parses = [&](const std::string& key, const std::string& value, const std::string& low) {
        // The partner is built from the key's own name: for remote_info_pause_max_s the text
        // before "_max_s" gains "_min_s" and is set to `low`. Without it, a default partner could
        // cause the refusal instead of the value under test.
        std::string with = base;
        if (const auto max = key.find("_max_s"); max != std::string::npos)
            with += key.substr(0, max) + "_min_s = " + low + "\n";
        if (const auto min = key.find("_min_s"); min != std::string::npos)
            with += key.substr(0, min) + "_max_s = 86400\n";
        try {
            zkcsettings::Parse(with + key + " = " + value + "\n", "q.conf");
            return true;
        } catch (const zkcsettings::SettingsError&) {
            return false;
        }
    };
    // Walks the parser's own list, so a key added there without a row in the reference fails here.
    for (const auto& k : zkcsettings::Keys()) {
        SCOPED_TRACE(k.key);
        // The row must match to the character, with backquotes, single spaces and the default as
        // the parser's list spells it. The search text ends just where the cell with the least
        // value begins.
        const std::string head = "| `" + k.key + "` | " + k.def + " | ";
        const auto at = reference.find(head);
        ASSERT_NE(at, std::string::npos);
        size_t from = at + head.size();
        const std::string least = cell(from);
        const std::string most = cell(from);
        // The "_s" ending is what marks a duration. The size check comes first because size() - 2
        // would wrap round for a shorter name.
        const bool duration = k.key.size() > 2 && k.key.compare(k.key.size() - 2, 2, "_s") == 0;
        if (!duration) {
            EXPECT_EQ(least, "");
            EXPECT_EQ(most, "");
            continue;
        }
        ASSERT_FALSE(least.empty());
        ASSERT_FALSE(most.empty());
        // Without a space `rfind` gives npos, and npos + 1 is 0, so a plain "5" is kept whole.
        const std::string low = least.substr(least.rfind(' ') + 1);  // "0 or 1": the 1
        const std::string high = most.substr(0, most.find(','));     // "65535, whole"
        const bool whole = most.find(", whole") != std::string::npos;
        EXPECT_TRUE(parses(k.key, low, low));
        EXPECT_TRUE(parses(k.key, high, low));
        // A value just under the least one: 5 gives 4.95 and 0.05 gives 0.0495. Zero cannot be
        // scaled down, so a small negative number stands in for it.
        const double below = std::stod(low) == 0 ? -0.001 : std::stod(low) * 0.99;
        EXPECT_FALSE(parses(k.key, std::to_string(below), low));
        EXPECT_FALSE(parses(k.key, std::to_string(std::stod(high) + 1), low));
        // Half a second above the least value separates the two kinds of row: from 1 it tries 1.5,
        // which must be taken exactly when the row does not say "whole".
        EXPECT_EQ(parses(k.key, std::to_string(std::stod(low) + 0.5), low), !whole);
        // In a row such as "0 or 1" zero lies outside the continuous range: 0.99 was refused
        // above, yet 0 itself must be taken.
        if (least.find(" or ") != std::string::npos) {
            EXPECT_TRUE(parses(k.key, "0", low));
        }
    }
}

}  // namespace
