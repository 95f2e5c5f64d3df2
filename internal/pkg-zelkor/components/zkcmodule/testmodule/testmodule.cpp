// A module for the loader's tests: its tag and one entry point.
extern "C" {
extern const char quorvan_module_tag[];
const char quorvan_module_tag[] = TEST_TAG;
int zkcmodule_test_answer() {
    return 42;
}
}
