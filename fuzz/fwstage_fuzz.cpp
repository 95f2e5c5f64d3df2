// fwstage's option parsing and its reading of a reserved-memory node's reg
// cells. The tool's own source is compiled in, with device paths that lie in
// no real device folder; only the two parsing steps run, never the steps that
// open a device. Input: NUL-separated arguments; the last word is the cell
// file's content.
#include <getopt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

#define FWSTAGE_MEM_DEVICE "/nonexistent/fuzz/mem"
#define FWSTAGE_RESET_CONTROL "/nonexistent/fuzz/cpu%d/control"
#define FWSTAGE_RESERVED_MEMORY_NODE "/nonexistent/fuzz/%s/reg"
#define main fwstage_main
#include "fwstage.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::QuietStdout();
    opterr = 0;  // the parser's complaints about rejected options
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words =
        fuzz_support::Words(std::string_view(reinterpret_cast<const char*>(data), size), 12);
    const std::string cells = words.back();
    words.pop_back();

    image = BootImage{};
    opt_debug = opt_loadonly = false;
    std::vector<char*> argv;
    std::string prog = "fwstage";
    argv.push_back(prog.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    optind = 0;  // a full restart of the option parser
    Request req;
    parseOptions(static_cast<int>(argv.size() - 1), argv.data(), req);
    takeCells(reinterpret_cast<const unsigned char*>(cells.data()), cells.size());
    return 0;
}
