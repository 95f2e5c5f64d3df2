#include "srvmanager/srvmansystem/srvmansystem.hpp"

#include <gtest/gtest.h>

#include "components/zkcsettings/zkcsettings.hpp"

namespace {

class InternetWait : public ::testing::Test {
protected:
    void SetUp() override {
        zkcsettings::Settings s;
        s.internet_hosts = {"one.test", "two.test", "three.test"};
        s.internet_retry_pause_s = 10;
        zkcsettings::Install(s);
    }
    void TearDown() override { zkcsettings::Install({}); }
    std::vector<std::string> tried;
    std::vector<double> pauses;
    srvmansystem::Pause pause = [this](double s) { pauses.push_back(s); };
};

TEST_F(InternetWait, TriesTheHostsInTurnAndPausesAfterEachFailure) {
    auto third = [this](const std::string& h) {
        tried.push_back(h);
        return h == "three.test";
    };
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(3600, third, pause));
    EXPECT_EQ(tried, (std::vector<std::string>{"one.test", "two.test", "three.test"}));
    EXPECT_EQ(pauses, (std::vector<double>{10, 10}));
}

TEST_F(InternetWait, WrapsAroundToTheFirstHost) {
    int calls = 0;
    auto fifth = [&](const std::string& h) {
        tried.push_back(h);
        return ++calls == 5;
    };
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(0, fifth, pause));
    EXPECT_EQ(tried, (std::vector<std::string>{"one.test", "two.test", "three.test", "one.test",
                                               "two.test"}));
}

TEST_F(InternetWait, GivesUpAfterTheLimitWithOneMorePause) {
    auto never = [this](const std::string& h) {
        tried.push_back(h);
        return false;
    };
    // The limit has passed by the first look-up.
    EXPECT_FALSE(srvmansystem::WaitForInternetConnection(1e-9, never, pause));
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_EQ(pauses.size(), 1u);

    // A look-up that answers after the limit still counts.
    tried.clear();
    EXPECT_TRUE(srvmansystem::WaitForInternetConnection(
        1e-9, [](const std::string&) { return true; }, pause));
}

TEST(ResolveHost, LoopbackNameResolvesAndAnInvalidOneDoesNot) {
    EXPECT_TRUE(srvmansystem::ResolveHost("localhost"));
    EXPECT_FALSE(srvmansystem::ResolveHost(""));
}

}  // namespace
