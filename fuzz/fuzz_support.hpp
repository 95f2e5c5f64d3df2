// What several fuzz targets share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// Stops the run with a finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void Finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// What the code under test prints on standard output is noise here.
inline void QuietStdout() {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// A fresh folder on a memory file system where there is one, so that files
// written per input cost little.
inline std::string TempFolder(const char* name) {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/" + name + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) Finding("cannot make a temporary folder");
    return buf.data();
}

// The input cut at NUL bytes into at most `most` words.
inline std::vector<std::string> Words(std::string_view input, size_t most) {
    std::vector<std::string> words;
    while (words.size() < most) {
        size_t nul = input.find('\0');
        words.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) break;
        input.remove_prefix(nul + 1);
    }
    return words;
}

}  // namespace fuzz_support
