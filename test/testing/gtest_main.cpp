// The main of every test program. GoogleTest runs no test of a suite whose
// SetUpTestSuite failed and reports each as skipped, and CTest then counts a
// skip, whatever the exit status: a server that did not start would hide the
// whole suite. Here each of those tests fails instead, naming the cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const ::testing::TestSuite* suite =
            ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed()) {
            ADD_FAILURE()
                << "the set-up of this test suite failed (see above): the test did not run";
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
    return RUN_ALL_TESTS();
}
