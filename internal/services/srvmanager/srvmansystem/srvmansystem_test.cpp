/*
 * Drives the Internet wait with scripted look-ups and a fake clock, so hours of waiting take no
 * real time. The fixture installs three hosts and a 10 s pause, and each test checks which hosts
 * were tried and how long the clock slept. Only the last test uses the system's resolver.
 */
#include "srvmanager/srvmansystem/srvmansystem.hpp"

#include <gtest/gtest.h>

#include "components/zkcsettings/zkcsettings.hpp"
#include "testing/fakeclock.hpp"

namespace {

class InternetWait : public ::testing::Test {
  protected:
    void SetUp() override {
        zkcsettings::Settings s;
        s.internet_hosts = {"one.test", "two.test", "three.test"};
        s.internet_retry_pause_s = 10;
        zkcsettings::Install(s);
    }
    // The settings are shared by the whole process, so the defaults are put back for later tests.
    void TearDown() override { zkcsettings::Install({}); }
    std::vector<std::string> tried;
    quorvan_testing::FakeClock clock{true};
};

TEST_F(InternetWait, TriesTheHostsInTurnAndPausesAfterEachFailure) {
    auto third = [this](const std::string& h) {
        tried.push_back(h);
        return h == "three.test";
    };
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(3600, third, clock));
    EXPECT_EQ(tried, (std::vector<std::string>{"one.test", "two.test", "three.test"}));
    // Three look-ups but two pauses, because a success returns before the pause.
    EXPECT_EQ(clock.Sleeps(), (std::vector<double>{10, 10}));
}

TEST_F(InternetWait, WrapsAroundToTheFirstHost) {
    int calls = 0;
    auto fifth = [&](const std::string& h) {
        tried.push_back(h);
        return ++calls == 5;
    };
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(0, fifth, clock));
    EXPECT_EQ(tried, (std::vector<std::string>{"one.test", "two.test", "three.test", "one.test",
                                               "two.test"}));
}

TEST_F(InternetWait, GivesUpAfterTheLimitWithOneMorePause) {
    auto never = [this](const std::string& h) {
        tried.push_back(h);
        return false;
    };
    // Look-ups at 0, 10, 20 and 30 s; the last one finds the 25 s limit
    // passed, and one more pause follows it.
    EXPECT_FALSE(srvmansystem::WaitForInternetConnection(25, never, clock));
    EXPECT_EQ(tried.size(), 4u);
    // Four failed look-ups with 10 s after each.
    EXPECT_EQ(clock.Elapsed(), 40);

    // A look-up that answers after the limit still counts.
    int calls = 0;
    // The clock already stands at 40 s, so the limit falls at 45. The look-up at 40 fails, and the
    // one at 50 succeeds.
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(
        5, [&](const std::string&) { return ++calls == 2; }, clock));
}

TEST(ResolveHost, LoopbackNameResolvesAndAnInvalidOneDoesNot) {
    EXPECT_TRUE(srvmansystem::ResolveHost("localhost"));
    EXPECT_FALSE(srvmansystem::ResolveHost(""));
}

}  // namespace
