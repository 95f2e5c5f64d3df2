// The enciphered-file reader over any file bytes under a fixed key: the
// content deciphers or the read fails cleanly with the cipher's failure.
// What deciphers goes on into the broker configuration's decoder, as its
// loader does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "fuzz_support.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"

namespace {

std::string folder;
std::string file;  // where each input is written, and read back from

void removeFolder() {
    std::filesystem::remove_all(folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = fuzz_support::TempFolder("quorvan-fuzz-storage");
    std::atexit(removeFolder);
    zkcsettings::Settings s;
    s.root = folder;
    // The test sandbox's key, so that the stored fixtures of the tests decipher.
    s.storage_key.clear();
    for (int i = 0; i < 32; ++i) s.storage_key.push_back(static_cast<char>(i));
    zkcsettings::Install(s);
    std::filesystem::create_directories(s.Path("/var/config/cfg"));
    file = zkcstorage::FilePath("/fuzz.zkc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fuzz_support::Finding("cannot open the input file");
        const bool whole = ::write(fd, data, size) == static_cast<ssize_t>(size);
        ::close(fd);
        if (!whole) fuzz_support::Finding("cannot write the input file");
    }
    std::string text;
    try {
        text = zkcstorage::ReadFileEncrypted("/fuzz.zkc", zkccrypto::AESCrypto());
    } catch (const zkccrypto::CipherError&) {
        return 0;
    }
    zkmbkrconfig::BkrConfig config;
    try {
        config.Deserialize(text);
    } catch (const zkcser::DecodeError&) {
    }
    return 0;
}
