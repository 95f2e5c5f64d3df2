/*
 * Exercises the encrypted file storage against a real temporary folder, with a settings root and
 * key installed for each test. Besides the round trip through write and read, the tests look at
 * the raw bytes, the permission bits and the folder's listing, which shows whether a temporary
 * file stayed behind. Failures are provoked with missing files, folders in place of files, damaged
 * fixtures and a child process under a file size limit. The last test runs a writer against a
 * reader.
 */
#include "components/zkcstorage/zkcstorage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "components/zkcsettings/zkcsettings.hpp"

namespace {

namespace fs = std::filesystem;

// The plain text that good.enc must decipher to; the two have to change together.
const char* kFixtureText = R"({"CfgOrigin":"fixture","MqttUri":"ssl://broker.example:8883"})";

// Returns the stored bytes undeciphered; a file that cannot be opened gives an empty string.
std::string readRaw(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Gives each test its own storage root. The settings are global to the process, so SetUp installs
// them before any storage call and TearDown puts defaults back before the folder goes.
class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/storageXXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        cfg = root + "/var/config/cfg";
        // Storage does not create its folder: without this, each write would fail when it opens
        // the temporary file.
        fs::create_directories(cfg);
        zkcsettings::Settings s;
        s.root = root;
        // Adds the bytes 0 to 31. The key is fixed because good.enc was enciphered beforehand and
        // must open in every run.
        for (int i = 0; i < 32; ++i) s.storage_key += static_cast<char>(i);
        zkcsettings::Install(s);
    }
    void TearDown() override {
        zkcsettings::Install(zkcsettings::Settings{});
        fs::remove_all(root);
    }
    // Hidden names are listed too, so a leftover such as ".bkrcfg.tmp" makes a comparison fail.
    // The order is unspecified, which is harmless while the tests expect a single name.
    std::vector<std::string> filesInCfg() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cfg)) names.push_back(e.path().filename());
        return names;
    }
    mode_t modeOf(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    std::string root, cfg;
    zkccrypto::AESCrypto crypto;
};

TEST_F(StorageTest, WritesEncipheredUnderTheStorageFolderAndReadsBack) {
    zkcstorage::WriteFileEncrypted("/bkrcfg", "{\"a\":\"secret\"}", crypto);
    EXPECT_EQ(zkcstorage::FilePath("/bkrcfg"), cfg + "/bkrcfg");
    const std::string raw = readRaw(cfg + "/bkrcfg");
    // The text has 14 bytes and the cipher adds 28, which makes 42.
    EXPECT_EQ(raw.size(), 12 + 14 + 16u);
    EXPECT_EQ(raw.find("secret"), std::string::npos);
    EXPECT_EQ(crypto.Decrypt(raw), "{\"a\":\"secret\"}");
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/bkrcfg", crypto), "{\"a\":\"secret\"}");

    // A shorter text replaces the whole file.
    zkcstorage::WriteFileEncrypted("/bkrcfg", "", crypto);
    // An empty text leaves only the 28 added bytes; anything more would be remains of the earlier
    // 42.
    EXPECT_EQ(readRaw(cfg + "/bkrcfg").size(), 28u);
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/bkrcfg", crypto), "");
    EXPECT_EQ(filesInCfg(), std::vector<std::string>{"bkrcfg"});
}

TEST_F(StorageTest, NewFilesGet0644AndExistingFilesKeepTheirBits) {
    zkcstorage::WriteFileEncrypted("/fresh", "x", crypto);
    EXPECT_EQ(modeOf(cfg + "/fresh"), 0644u);
    ASSERT_EQ(::chmod((cfg + "/fresh").c_str(), 0600), 0);
    // The rename puts a different file in place, so 0600 survives only because the write copies
    // the old file's bits to the temporary file first.
    zkcstorage::WriteFileEncrypted("/fresh", "y", crypto);
    EXPECT_EQ(modeOf(cfg + "/fresh"), 0600u);
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/fresh", crypto), "y");
}

TEST_F(StorageTest, MissingFileRaisesNotFound) {
    try {
        zkcstorage::ReadFileEncrypted("/absent", crypto);
        FAIL() << "read a missing file";
    } catch (const zkcstorage::NotFound& e) {
        // Binding to the base shows that a handler for std::runtime_error also receives a missing
        // file, with the full path in its message.
        const std::runtime_error& asRuntime = e;
        EXPECT_NE(std::string(asRuntime.what()).find(cfg + "/absent"), std::string::npos);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(StorageTest, FileSystemFailuresRaiseAndLeaveNothingBehind) {
    fs::remove_all(cfg);
    // The temporary file cannot be opened in a missing folder, and the write must not create that
    // folder.
    EXPECT_THROW(zkcstorage::WriteFileEncrypted("/x", "t", crypto), std::system_error);
    EXPECT_FALSE(fs::exists(cfg));
    fs::create_directories(cfg + "/dir");
    try {
        // Opening a folder for reading succeeds and the read then fails, so this takes the general
        // failure path and not the ENOENT one. NotFound is caught first because it derives from
        // system_error.
        zkcstorage::ReadFileEncrypted("/dir", crypto);
        FAIL() << "read a folder";
    } catch (const zkcstorage::NotFound&) {
        FAIL() << "a folder is not a missing file";
    } catch (const std::system_error&) {
    }
    // The rename cannot replace a folder; the temporary file is removed.
    EXPECT_THROW(zkcstorage::WriteFileEncrypted("/dir", "t", crypto), std::system_error);
    EXPECT_EQ(filesInCfg(), std::vector<std::string>{"dir"});
}

TEST_F(StorageTest, BrokenStoredFilesFailToDecipher) {
    const std::string dir =
        std::string(QUORVAN_SOURCE_DIR) + "/internal/pkg-zelkor/components/zkcstorage/testdata/";
    struct Case {
        const char* file;
        bool opens;
    };
    // good.enc guards the stored format: a change made to both Encrypt and Decrypt would pass a
    // round trip but fail here.
    const Case cases[] = {{"good.enc", true},
                          {"truncated.enc", false},
                          {"bitflip.enc", false},
                          {"wrongkey.enc", false}};
    for (const auto& c : cases) {
        fs::copy_file(dir + c.file, cfg + "/item", fs::copy_options::overwrite_existing);
        if (c.opens) {
            EXPECT_EQ(zkcstorage::ReadFileEncrypted("/item", crypto), kFixtureText);
        } else {
            EXPECT_THROW(zkcstorage::ReadFileEncrypted("/item", crypto), zkccrypto::CipherError)
                << c.file;
        }
    }
}

// The write runs in a child whose file size limit stops it part-way through
// the temporary file, as a power cut would before the rename.
TEST_F(StorageTest, AWriteStoppedBeforeTheRenameLeavesTheOldFileWhole) {
    zkcstorage::WriteFileEncrypted("/bkrcfg", "old content", crypto);
    const std::string big(256 * 1024, 'n');
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which would kill the child. Ignored, it lets write
        // fail with EFBIG: the first call can store 4096 bytes, the next one fails, and writeAll
        // throws.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Exit codes: 0 if the write went through, 3 for the expected size failure, 4 for another
        // system error, 5 for anything else.
        int code = 0;
        try {
            zkcstorage::WriteFileEncrypted("/bkrcfg", big, crypto);
        } catch (const std::system_error& e) {
            code = e.code() == std::errc::file_too_large ? 3 : 4;
        } catch (...) {
            code = 5;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the write was not cut short by the size limit";
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/bkrcfg", crypto), "old content");
    EXPECT_EQ(filesInCfg(), std::vector<std::string>{"bkrcfg"});

    // A kill leaves the temporary file behind: it is never read in the file's
    // place, the next read removes it and the next save reuses its name, so
    // repeated kills never pile files up.
    std::ofstream(cfg + "/.bkrcfg.tmp", std::ios::binary) << "torn";
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/bkrcfg", crypto), "old content");
    EXPECT_EQ(filesInCfg(), std::vector<std::string>{"bkrcfg"});
    std::ofstream(cfg + "/.bkrcfg.tmp", std::ios::binary) << "torn again";
    // Opening with O_TRUNC empties the torn file before the new bytes go in, and the rename then
    // takes its name away.
    zkcstorage::WriteFileEncrypted("/bkrcfg", "new content", crypto);
    EXPECT_EQ(filesInCfg(), std::vector<std::string>{"bkrcfg"});
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/bkrcfg", crypto), "new content");
}

TEST_F(StorageTest, ReadersSeeTheOldOrTheNewContentWhole) {
    // Different letters and lengths, so a mix or a cut-off part equals neither text.
    const std::string a(3000, 'a'), b(5000, 'b');
    zkcstorage::WriteFileEncrypted("/item", a, crypto);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds write b and odd ones a, so round 39, the last, leaves a, as the final check
        // expects. Reads and writes share the storage mutex; without it a read could unlink the
        // temporary file of a save in progress.
        for (int i = 0; i < 40; ++i) zkcstorage::WriteFileEncrypted("/item", i % 2 ? a : b, crypto);
        done = true;
    });
    int reads = 0, torn = 0;
    // The second condition forces one read even if the writer finishes before the loop starts.
    while (!done || reads == 0) {
        std::string got = zkcstorage::ReadFileEncrypted("/item", crypto);
        torn += got != a && got != b;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(zkcstorage::ReadFileEncrypted("/item", crypto), a);
}

}  // namespace
