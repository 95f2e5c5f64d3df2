#include "components/zkctrace/zkctrace.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

[[gnu::noinline]] std::string askForOneEntry() {
    std::string t = zkctrace::GetTraceString(1);
    asm volatile("");  // keep the call from becoming a tail call
    return t;
}

[[gnu::noinline]] std::string askForAll() {
    std::string t = zkctrace::GetTraceString(0);
    asm volatile("");
    return t;
}

TEST(GetTraceString, DepthOneNamesTheCaller) {
    std::string t = askForOneEntry();
    EXPECT_EQ(t.find(','), std::string::npos) << t;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, std::regex(R"((.*):(.*)\[(\d+)\])"))) << t;
    EXPECT_NE(m[1].str().find("zkctrace_test.cpp"), std::string::npos) << t;
    EXPECT_NE(m[2].str().find("askForOneEntry"), std::string::npos) << t;
    EXPECT_GT(std::stoi(m[3].str()), 0);
}

TEST(GetTraceString, NoLimitListsCallersOutwardsAndAtMostSevenEntries) {
    std::string t = askForAll();
    ASSERT_NE(t.find("askForAll"), std::string::npos) << t;
    EXPECT_LT(t.find("askForAll"), t.find("NoLimitListsCallersOutwards")) << t;
    // Function names may hold commas; entries end in "[line]".
    std::regex entryEnd(R"(\[\d+\](,|$))");
    auto entries = std::distance(std::sregex_iterator(t.begin(), t.end(), entryEnd),
                                 std::sregex_iterator());
    EXPECT_EQ(entries, 7) << t;  // ten captured, minus two skipped and the outermost
    EXPECT_EQ(t.find("zkctrace::GetTraceString"), std::string::npos) << t;
}

}  // namespace
