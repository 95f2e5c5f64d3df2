// A module for the loader's tests: its tag, one entry point, and a
// constructor that leaves a mark where ZKCMODULE_TEST_MARK says, so a test
// sees whether any of the module's code ran.
#include <cstdio>
#include <cstdlib>

#include "components/zkcmodule/zkcmodule_tag.hpp"

#ifdef TEST_TAG
ZKCMODULE_TAG(TEST_TAG)
#endif

namespace {
[[gnu::constructor]] void leaveMark() {
    if (const char* path = std::getenv("ZKCMODULE_TEST_MARK")) {
        if (FILE* f = std::fopen(path, "w")) std::fclose(f);
    }
}
}  // namespace

extern "C" int zkcmodule_test_answer() {
    return 42;
}
