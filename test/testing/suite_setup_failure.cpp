// A suite whose set-up fails, run by CTest to show that its tests fail rather
// than vanish as skipped (see gtest_main.cpp).
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct SetUpFails : ::testing::Test {
    static void SetUpTestSuite() { throw std::runtime_error("the server did not start"); }
};

TEST_F(SetUpFails, WouldPass) {
    SUCCEED();
}

}  // namespace
