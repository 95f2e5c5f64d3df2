/*
 * Checks how trace text is built: which frames it lists, how it names them and how many it gives.
 * Small functions kept out of line ask for a trace from inside themselves, entries() splits the
 * returned text into file, function and line, and the tests compare those parts. One table feeds
 * signature strings straight to QualifiedName. The last test carries a RaisePoint out of a
 * function that has already returned and has a handler print it together with its own frames.
 */
#include "components/zkctrace/zkctrace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

namespace zt = zkctrace;

// The frames the trace table names: one of each kind of function.
namespace tracecases {

// noinline gives the function a frame of its own, and the limit of 1 asks for that innermost frame
// alone.
[[gnu::noinline]] std::string freeFunction() {
    std::string t = zt::GetTraceString(1);
    asm volatile("");  // keep the call from becoming a tail call
    return t;
}

struct Widget {
    // The map parameter puts template arguments and commas into the signature. None of it may show
    // in the expected name, and a stray comma would also break the split in entries().
    [[gnu::noinline]] std::string method(const std::map<std::string, int>&) const {
        std::string t = zt::GetTraceString(1);
        asm volatile("");
        return t;
    }
};

// Called with std::string and std::pair<int, char>, so the signature carries a return type and
// template arguments that must vanish from the name.
template <typename T, typename U>
[[gnu::noinline]] std::string templated(T, U) {
    std::string t = zt::GetTraceString(1);
    asm volatile("");
    return t;
}

namespace {
[[gnu::noinline]] std::string hidden() {
    std::string t = zt::GetTraceString(1);
    asm volatile("");
    return t;
}
}  // namespace

[[gnu::noinline]] std::string lambda() {
    // The lambda is expected to be named under the function that encloses it, as
    // tracecases::lambda::{lambda}.
    std::function<std::string(int)> f = [](int) __attribute__((noinline)) {
        std::string t = zt::GetTraceString(1);
        asm volatile("");
        return t;
    };
    return f(1);
}

// The trace is taken on a path the compiler moves out of line.
[[gnu::noinline]] std::string coldPath(bool rare) {
    asm volatile("" : "+r"(rare));  // unknown to the optimiser
    if (__builtin_expect(rare, 0)) {
        std::string t = zt::GetTraceString(1);
        asm volatile("");
        return t;
    }
    // The test passes true. An empty trace would fail the match in entries().
    return "";
}

// Asks for two entries: its own and its caller's, named from the symbol table.
[[gnu::noinline]] std::string askWithCaller() {
    std::string t = zt::GetTraceString(2);
    asm volatile("");
    return t;
}

[[gnu::noinline]] std::string all() {
    // Zero sets no limit of its own, so the list runs up to the cap of seven entries the tests
    // below expect.
    std::string t = zt::GetTraceString(0);
    asm volatile("");
    return t;
}

}  // namespace tracecases

// A function of C linkage whose rare path the compiler moves out of line, into
// a part of its own ("tracecases_cold.cold" in the symbol table).
extern "C" [[gnu::noinline]] void tracecases_cold(bool rare, std::string* trace) {
    // Hides the argument's value. With a known constant the branch could be folded away, and no
    // cold part would be left to name.
    asm volatile("" : "+r"(rare));
    if (__builtin_expect(rare, 0)) {
        *trace = tracecases::askWithCaller();
        asm volatile("");
    }
}

namespace {

struct Entry {
    std::string file, function;
    int line;
};

// Splits a trace at "," and each entry into its parts.
std::vector<Entry> entries(const std::string& trace) {
    std::vector<Entry> out;
    // The file part takes no colon, so the first colon ends it. The function part may hold colons,
    // as ns::f does, but no comma and no opening bracket.
    std::regex entry(R"(([^,:]*):([^,\[]*)\[(\d+)\])");
    size_t begin = 0;
    // The comparison includes the end of the text, so "a:f[1]," yields an empty last entry that
    // fails the match instead of passing unnoticed. After a normal last entry, begin is size + 1
    // and the loop ends.
    while (begin <= trace.size()) {
        size_t end = trace.find(',', begin);
        if (end == std::string::npos) end = trace.size();
        std::string text = trace.substr(begin, end - begin);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, entry)) << "entry: " << text << "\ntrace: " << trace;
        // A failed match leaves m empty. It has been reported by then, and the remaining entries
        // are still parsed.
        if (!m.empty()) out.push_back({m[1], m[2], std::stoi(m[3])});
        begin = end + 1;
    }
    return out;
}

TEST(GetTraceString, EntriesAreFileQualifiedNameAndLine) {
    struct Case {
        const char* kind;
        // Holds plain functions and lambdas alike, so cases that need arguments can bind them.
        std::function<std::string()> take;
        std::string function;
    } cases[] = {
        {"free function", tracecases::freeFunction, "tracecases::freeFunction"},
        {"method", [] { return tracecases::Widget{}.method({}); }, "tracecases::Widget::method"},
        {"template", [] { return tracecases::templated(std::string("x"), std::pair<int, char>{}); },
         "tracecases::templated"},
        {"anonymous namespace", tracecases::hidden, "tracecases::(anonymous namespace)::hidden"},
        {"lambda", tracecases::lambda, "tracecases::lambda::{lambda}"},
        {"cold path", [] { return tracecases::coldPath(true); }, "tracecases::coldPath"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string trace = c.take();
        auto listed = entries(trace);
        // The checks below index the first entry, so a wrong count ends the test here.
        ASSERT_EQ(listed.size(), 1u) << trace;
        EXPECT_EQ(listed[0].function, c.function) << trace;
        // Relative to the source root, whatever folder the build ran in.
        EXPECT_EQ(listed[0].file, "internal/pkg-zelkor/components/zkctrace/zkctrace_test.cpp")
            << trace;
        EXPECT_GT(listed[0].line, 0) << trace;
    }
}

TEST(GetTraceString, ACallerOfCLinkageIsNamedWithoutItsPartSuffix) {
    std::string trace;
    // Passing true takes the rare branch. With false the trace would stay empty and entries()
    // would report a failure.
    tracecases_cold(true, &trace);
    auto listed = entries(trace);
    ASSERT_EQ(listed.size(), 2u) << trace;
    EXPECT_EQ(listed[0].function, "tracecases::askWithCaller") << trace;
    EXPECT_EQ(listed[1].function, "tracecases_cold") << trace;
}

TEST(GetTraceString, NoLimitListsCallersOutwardsAndAtMostSevenEntries) {
    std::string trace = tracecases::all();
    auto listed = entries(trace);
    ASSERT_EQ(listed.size(), 7u) << trace;  // ten captured, minus two skipped and the outermost
    EXPECT_EQ(listed[0].function, "tracecases::all") << trace;
    // The file path contains "zkctrace/", so the search includes the colons to match only the
    // tracer's own functions.
    EXPECT_EQ(trace.find("zkctrace::"), std::string::npos) << trace;
    // The generated class of the test body carries the test's name, so this finds the direct
    // caller of all().
    EXPECT_NE(trace.find("NoLimitListsCallersOutwardsAndAtMostSevenEntries"), std::string::npos)
        << trace;
}

TEST(GetTraceString, TheSameCallSitesTracedAgainGiveTheSameTrace) {
    std::string first;
    for (int i = 0; i < 3; ++i) {  // after the first pass the callers' names are kept ones
        // One call expression serves all passes, so the entries have no reason to differ between
        // them.
        std::string trace = tracecases::all();
        if (i == 0) first = trace;
        EXPECT_EQ(trace, first);
    }
    // Keeps three equally short traces from passing as equal.
    EXPECT_EQ(entries(first).size(), 7u) << first;
}

// Return types, parameters, template arguments, "[with ...]" and "[abi:...]" notes and clone
// suffixes all go. Both spellings of the anonymous namespace become one, and so do both spellings
// of a lambda.
TEST(QualifiedName, KeepsOnlyTheQualifiedName) {
    struct Case {
        const char* signature;
        // Operator names stay whole, so the < in operator< opens no template list. A lone comma
        // operator is spelled "operator comma", because a bare comma separates the entries of a
        // trace.
        const char* name;
    } cases[] = {
        {"main", "main"},
        {"srvmanmain::Start()", "srvmanmain::Start"},
        {"srvmanmain::Start() [clone .cold]", "srvmanmain::Start"},
        {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
         "ns::asker[abi:cxx11](std::map<std::__cxx11::basic_string<char, std::char_traits<char>, "
         "std::allocator<char> >, int, std::less<void>, std::allocator<int> > const&)",
         "ns::asker"},
        {"void ns::C<int, char>::f<long>(long) const &", "ns::C::f"},
        {"ns::(anonymous namespace)::helper(int)", "ns::(anonymous namespace)::helper"},
        {"void {anonymous}::helper(int)", "(anonymous namespace)::helper"},
        {"ns::f()::{lambda(int)#2}::operator()(int) const", "ns::f::{lambda}::operator()"},
        {"ns::f()::<lambda(int)>", "ns::f::{lambda}"},
        {"T ns::g(T) [with T = std::pair<int, int>]", "ns::g"},
        {"bool ns::Key::operator<(ns::Key const&) const", "ns::Key::operator<"},
        {"ns::Key::operator std::string() const", "ns::Key::operator std::string"},
        {"void* operator new(unsigned long)", "operator new"},
        {"ns::Seq ns::Seq::operator,(ns::Seq const&) const", "ns::Seq::operator comma"},
        {"ns::Seq::operator,=(int)", "ns::Seq::operator,="},
        {"main.cold", "main"},
        {"helper.part.0", "helper"},
        {"step.constprop.0.isra.0", "step"},
    };
    for (const auto& c : cases) EXPECT_EQ(zt::QualifiedName(c.signature), c.name) << c.signature;
}

// The default argument is evaluated at the call site, so it holds the caller's line, and the
// return address also lies in the caller. Both therefore describe the statement that calls
// raiseHere, not this function.
[[gnu::noinline]] zt::RaisePoint raiseHere(
    std::source_location where = std::source_location::current()) {
    zt::RaisePoint at(where, __builtin_return_address(0));
    asm volatile("");
    return at;
}

// Has returned before the handler runs, so its entry can only come from what the RaisePoint
// recorded.
[[gnu::noinline]] zt::RaisePoint raisingOperation() {
    zt::RaisePoint at = raiseHere();
    asm volatile("");
    return at;
}

// The defaulted location is the line that calls the handler and gives the second entry; the one
// taken inside gives the first.
[[gnu::noinline]] std::string handler(
    const zt::RaisePoint& at, std::source_location caller = std::source_location::current()) {
    std::string t = zt::TraceWithRaisePoint(at, std::source_location::current(), caller);
    asm volatile("");
    return t;
}

TEST(TraceWithRaisePoint, ListsTheHandlerThenTheRaisingStatementAndItsCallers) {
    zt::RaisePoint at = raisingOperation();
    std::string trace = handler(at);
    auto listed = entries(trace);
    // Entries up to index 3 are read below. The cap of seven covers the handler's part and the
    // raise point's part together.
    ASSERT_GE(listed.size(), 4u) << trace;
    EXPECT_LE(listed.size(), 7u) << trace;
    EXPECT_EQ(listed[0].function, "(anonymous namespace)::handler") << trace;
    EXPECT_NE(listed[1].function.find("TestBody"), std::string::npos) << trace;
    EXPECT_EQ(listed[2].function, "(anonymous namespace)::raisingOperation") << trace;
    EXPECT_EQ(listed[2].line, static_cast<int>(at.Where().line())) << trace;
    // The callers are named from the symbol table.
    EXPECT_NE(listed[3].function.find("ListsTheHandlerThenTheRaisingStatementAndItsCallers"),
              std::string::npos)
        << trace;
}

}  // namespace
