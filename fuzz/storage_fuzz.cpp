// The enciphered-file reader over any file bytes under a fixed key: the
// content deciphers or the read fails cleanly with the cipher's failure.
// What deciphers goes on into the broker configuration's decoder, as its
// loader does.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcser/zkcser.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "fuzz_support.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"

namespace {

std::string folder;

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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(zkcstorage::FilePath("/fuzz.zkc"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fuzz_support::Finding("cannot write the input file");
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
