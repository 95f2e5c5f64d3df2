// pktclass's whole command line: name and value, NUL-separated. The tool's
// own source is compiled in; it only reads its arguments and prints.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

#define main pktclass_main
#include "pktclass.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words =
        fuzz_support::Words(std::string_view(reinterpret_cast<const char*>(data), size), 3);
    std::vector<char*> argv;
    std::string prog = "pktclass";
    argv.push_back(prog.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pktclass_main(static_cast<int>(argv.size() - 1), argv.data());
    return 0;
}
