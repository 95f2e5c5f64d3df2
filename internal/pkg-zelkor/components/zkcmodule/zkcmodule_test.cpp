// The module loader against planted, writable, linked and foreign modules.
#include "components/zkcmodule/zkcmodule.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under /tmp, which means the loader's checks also run over the
// real / and /tmp. A world-writable /tmp passes because of its sticky bit, and because it is a
// folder on the way and not the one that holds the module.
class ModuleLoad : public ::testing::Test {
  protected:
    // The umask is part of the setup. create_directories asks for 0777, so 022 gives 0755, while a
    // umask of 002 would give 0775 and the loader would refuse even the good module as writable by
    // the group. mkdtemp makes its folder 0700 whatever the umask.
    void SetUp() override {
        // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's in
        // place.
        char tmpl[] = "/tmp/zkcmodule.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::umask(022);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A fresh folder with the module built with `tag` in it as m.so.
    std::string Place(const std::string& name, const char* built = TEST_MODULE_GOOD) {
        // The name may hold slashes ("up/modules"), and the folders between are made too. A name
        // serves once per test, because copy_file throws when m.so is already there. Each copy is
        // a file with its own inode, so Load, which knows modules by device and inode, treats it
        // as a new module.
        const std::string dir = root_ + "/" + name;
        fs::create_directories(dir);
        fs::copy_file(built, dir + "/m.so");
        return dir;
    }
    std::string root_;
};

using Answer = int (*)();

// Also holds for an ordinary user, since the loader accepts files of the effective user as well as
// those of root. The second Load reaches the same inode by another spelling of the path and so
// takes the handle already kept, without a second dlopen.
TEST_F(ModuleLoad, AModuleOfRootInAFolderOfRootLoads) {
    const std::string dir = Place("plain");
    void* entry = zkcmodule::Load(dir + "/m.so", "good", "zkcmodule_test_answer");
    // Fatal on failure, because the next line calls through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<Answer>(entry)(), 42);
    // Resolved lexically, then walked without links.
    EXPECT_NE(zkcmodule::Load(dir + "/../plain/./m.so", "good", "zkcmodule_test_answer"), nullptr);
}

// Each case spoils one thing and leaves the rest acceptable, so the text of the refusal shows
// which check caught it. The table is built after SetUp, so the expected texts can already contain
// root_; the files are planted later, when the loop reaches the case.
TEST_F(ModuleLoad, PlantedWritableLinkedAndForeignModulesAreRefused) {
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string why;
        std::function<std::string()> plant;  // the path to load
        std::string expected;                // in the refusal's text
        // Set for the cases that give a file away with chown. Without root the call would fail,
        // the file would stay the user's own and the module would load.
        bool needsRoot = false;
    } cases[] = {
        {"folder writable by the group",
         [&] {
             // 0755 becomes 0775, and the group's write bit alone is enough for a refusal.
             const std::string d = Place("gw");
             fs::permissions(d, fs::perms::group_write, fs::perm_options::add);
             return d + "/m.so";
         },
         "folder " + root_ + "/gw is writable by group or others"},
        {"sticky folder writable by all (the module's own folder)",
         [&] {
             // The sticky bit excuses a folder on the way, but the last folder before the file is
             // checked strictly.
             const std::string d = Place("sticky");
             ::chmod(d.c_str(), 01777);
             return d + "/m.so";
         },
         "is writable by group or others"},
        {"folder further up writable by others",
         [&] {
             // The open folder is one level above the module's own. The walk goes from / downwards
             // and stops at "up", before it looks at "modules", so the message names "up".
             const std::string d = Place("up/modules");
             ::chmod((root_ + "/up").c_str(), 0757);
             return d + "/m.so";
         },
         "folder " + root_ + "/up is writable by group or others"},
        {"module writable by others",
         [&] {
             // 0646 gives write permission to others but not to the group, so this covers the
             // other half of the mask.
             const std::string d = Place("ow");
             ::chmod((d + "/m.so").c_str(), 0646);
             return d + "/m.so";
         },
         "it is writable by group or others"},
        {"module that is a symbolic link",
         [&] {
             // The link leads to an acceptable module in the same folder. The refusal comes from
             // O_NOFOLLOW on the last name, which makes the open fail with ELOOP.
             const std::string d = Place("link");
             fs::create_symlink(d + "/m.so", d + "/l.so");
             return d + "/l.so";
         },
         "a symbolic link"},
        {"folder on the way that is a symbolic link",
         [&] {
             // Here the file is a regular one and the link stands in the middle of the path, where
             // openat on each folder refuses to follow it.
             Place("real");
             fs::create_directory_symlink(root_ + "/real", root_ + "/alias");
             return root_ + "/alias/m.so";
         },
         root_ + "/alias: a symbolic link or not a folder"},
        {"module of another user",
         [&] {
             // The test runs as root here, so the new owner is neither root nor the effective
             // user, the two the loader accepts.
             const std::string d = Place("theirs");
             (void)::chown((d + "/m.so").c_str(), 65534, 65534);
             return d + "/m.so";
         },
         "it belongs to another user", true},
        {"folder of another user",
         [&] {
             // Changes the folder and leaves the module root's: the folder is refused before the
             // file in it is opened.
             const std::string d = Place("theirdir");
             (void)::chown(d.c_str(), 65534, 65534);
             return d + "/m.so";
         },
         "folder " + root_ + "/theirdir belongs to another user", true},
        {"module of another build", [&] { return Place("newer", TEST_MODULE_OTHER) + "/m.so"; },
         "its tag other is not this agent's good"},
        {"no module there", [&] { return root_ + "/none/m.so"; }, "No such file"},
        {"relative path", [] { return std::string("m.so"); }, "not an absolute path"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        const std::string path = c.plant();
        try {
            zkcmodule::Load(path, "good", "zkcmodule_test_answer");
            // Not fatal, so the remaining cases still run. An exception other than Refused is not
            // caught here and fails the test.
            ADD_FAILURE() << c.why << ": loaded";
        } catch (const zkcmodule::Refused& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("module " + path + " refused: "), std::string::npos)
                << c.why << ": " << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.why << ": " << text;
        }
    }
}

// Opening a FIFO for reading normally waits for a writer, and none comes here. With O_NONBLOCK the
// open returns at once, and the check of the file type then refuses it.
TEST_F(ModuleLoad, AFifoAtThePathIsRefusedAtOnce) {
    const std::string dir = root_ + "/fifo";
    fs::create_directories(dir);
    // Mode and owner are acceptable, so the file type is the one thing left to refuse.
    ASSERT_EQ(::mkfifo((dir + "/m.so").c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        zkcmodule::Load(dir + "/m.so", "good", "zkcmodule_test_answer");
        ADD_FAILURE() << "loaded";
    } catch (const zkcmodule::Refused& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The tag is read from the file: a refused module is never loaded, so none of
// its code (its constructors first) runs in the agent.
TEST_F(ModuleLoad, ARefusedModulesCodeNeverRuns) {
    const std::string mark = root_ + "/mark";
    // Must be set before Load: the module's constructor reads the variable while dlopen runs, in
    // this same process.
    ASSERT_EQ(::setenv("ZKCMODULE_TEST_MARK", mark.c_str(), 1), 0);
    struct Case {
        const char* built;
        std::string expected;
    } cases[] = {
        {TEST_MODULE_OTHER, "its tag other is not this agent's good"},
        {TEST_MODULE_UNTAGGED, "it carries no tag"},
    };
    // Numbers the folders refused0, refused1, since Place cannot use a name twice.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Place("refused" + std::to_string(n++), c.built) + "/m.so";
        try {
            zkcmodule::Load(path, "good", "zkcmodule_test_answer");
            ADD_FAILURE() << c.built << ": loaded";
        } catch (const zkcmodule::Refused& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // Checked after each case, so that a mark is blamed on the module that left it.
        EXPECT_FALSE(fs::exists(mark)) << c.built << ": its constructor ran";
    }
    // The mark is what a loaded module leaves.
    EXPECT_NE(zkcmodule::Load(Place("marks") + "/m.so", "good", "zkcmodule_test_answer"), nullptr);
    // Shows that the mark works, without which its absence above would prove nothing. The copy in
    // "marks" is a new inode, so Load really opens it and the constructor runs, even if an earlier
    // test loaded the same build.
    EXPECT_TRUE(fs::exists(mark));
    ::unsetenv("ZKCMODULE_TEST_MARK");
}

// ELF files of both classes and both byte orders, as the gateways' processors
// have them: the tag is found in a note segment, after notes of others. In a
// segment aligned to 8 (as linkers make one for the notes of 64-bit
// properties) a note's contents and the next note start at multiples of 8
// from the segment's start, the 12-byte header counted.
std::vector<uint8_t> elfWithNotes(bool is64, bool big, const std::string& tag, uint64_t align = 4) {
    std::vector<uint8_t> f;
    // The counterpart of ElfReader::word: put(3, 2) appends 03 00 for little-endian and 00 03 for
    // big-endian.
    auto put = [&](uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (big ? size - 1 - i : i);
            f.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    // The sizes count the closing NUL but not the padding: "GNU" is 4, "build-id-bytes" 15.
    // Padding goes by the length of f, so f must start empty at the segment's start. With align 8
    // the first note's contents start at 16 and end at 31, the second note starts at 32, its name
    // ends at 52 and its contents start at 56; with align 4 they start at 52.
    auto note = [&](const std::string& name, uint32_t type, const std::string& desc) {
        put(name.size() + 1, 4);
        put(desc.size() + 1, 4);
        put(type, 4);
        for (const std::string* t : {&name, &desc}) {
            f.insert(f.end(), t->begin(), t->end());
            f.push_back(0);
            while (f.size() % align) f.push_back(0);
        }
    };
    const uint64_t ehsize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32;
    const int word = is64 ? 8 : 4;
    f = {0x7f, 'E', 'L', 'F', static_cast<uint8_t>(is64 ? 2 : 1), static_cast<uint8_t>(big ? 2 : 1),
         1};
    f.resize(16);
    put(3, 2);  // a shared object
    // TagOf does not read this field, so the same values serve both byte orders.
    put(is64 ? 62 : 40, 2);
    put(1, 4);
    put(0, word);       // entry
    put(ehsize, word);  // program headers right after
    put(0, word);       // no section headers
    put(0, 4);          // flags
    put(ehsize, 2);
    put(phentsize, 2);
    put(2, 2);  // a load segment, then the notes
    put(0, 2);
    put(0, 2);
    put(0, 2);
    // 64 + 2 * 56 = 176 or 52 + 2 * 32 = 116: multiples of 8 and 4, so the notes are aligned in
    // the file as well as within their segment.
    const uint64_t notesAt = ehsize + 2 * phentsize;
    std::vector<uint8_t> notes;
    // put and note append to f, so the header is parked in `notes` while the notes are built from
    // offset 0. The second swap puts each back under its own name. The notes have to exist before
    // the program headers, which state their size.
    f.swap(notes);
    note("GNU", 3, "build-id-bytes");
    note("quorvan", 1, tag);
    f.swap(notes);
    // The load segment comes first, so TagOf has to pass over a header of another type to reach
    // the notes.
    for (int ph = 0; ph < 2; ++ph) {
        const uint64_t type = ph == 0 ? 1 : 4, offset = ph == 0 ? 0 : notesAt;
        const uint64_t size = ph == 0 ? notesAt + notes.size() : notes.size();
        put(type, 4);
        // The flags follow the type in the 64-bit layout but come just before the alignment in the
        // 32-bit one, hence the two conditional writes.
        if (is64) put(4, 4);  // flags
        put(offset, word);
        put(0, word);
        put(0, word);
        put(size, word);
        put(size, word);
        if (!is64) put(4, 4);
        put(ph == 0 ? 4 : align, word);
    }
    f.insert(f.end(), notes.begin(), notes.end());
    return f;
}

TEST_F(ModuleLoad, TheTagIsReadFromElfFilesOfEveryClassAndByteOrder) {
    for (const auto& [is64, big, align] : {std::tuple{false, false, 4u},
                                           {false, true, 4u},
                                           {true, false, 4u},
                                           {true, true, 4u},
                                           {true, false, 8u},
                                           {true, true, 8u}}) {
        SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? "-bit big-endian" : "-bit") +
                     ", notes aligned to " + std::to_string(align));
        const auto bytes = elfWithNotes(is64, big, "1.2.3-abc", align);
        const std::string path = root_ + "/elf";
        // The stream is a temporary, destroyed at the end of the statement, so the bytes are
        // flushed and the file closed before it is opened below.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(zkcmodule::TagOf(fd, path), "1.2.3-abc");
        ::close(fd);
        // Cut short inside the notes: refused, not read past its end.
        fs::resize_file(path, bytes.size() - 6);
        const int cut = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The program header still states the full segment size, so reading the segment meets the
        // end of the file and TagOf throws. It leaves the descriptor open, which is why the test
        // closes it.
        EXPECT_THROW(zkcmodule::TagOf(cut, path), zkcmodule::Refused);
        ::close(cut);
    }
}

// Needs no files: InstalledPath computes a name and does not look whether it exists. A program at
// /a/b/prog gives /a/lib/quorvan/modules/x.so.
TEST(ModulePath, InstalledModulesLieBesideTheProgramsFolder) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string folder = exe.substr(0, exe.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    EXPECT_EQ(zkcmodule::InstalledPath("x.so"), parent + "/lib/quorvan/modules/x.so");
}

}  // namespace

// Exposure walks a program's path as it is found, links and all: busybox-style
// relative links, chains of links and folders whose entries decide what runs.
TEST_F(ModuleLoad, ExposureFollowsLinksAndNamesWhatOthersMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    const std::string r = root_;
    fs::create_directories(r + "/bin");
    // copy_file follows links, so box is a regular file even where /bin/sh is a link.
    fs::copy_file("/bin/sh", r + "/bin/box");
    fs::create_symlink("box", r + "/bin/reboot");
    fs::create_directories(r + "/sbin");
    // Link targets are resolved from the folder that holds the link: ".." leads from sbin to the
    // root folder, then bin/reboot is itself a link to box.
    fs::create_symlink("../bin/reboot", r + "/sbin/reboot");  // a chain of two
    fs::create_directories(r + "/theirs");
    fs::copy_file("/bin/sh", r + "/theirs/prog");
    ASSERT_EQ(::chown((r + "/theirs").c_str(), 65534, 65534), 0);
    // The link lies in a good folder and its target passes through a bad one, so checking the
    // link's own folder would not be enough.
    fs::create_symlink("../theirs/prog", r + "/bin/prog");
    fs::create_directories(r + "/shared");
    fs::permissions(r + "/shared", fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(r + "/bin/box", r + "/shared/link");
    // Points to itself, so the walk ends when the count of links passes 40.
    fs::create_symlink("loop", r + "/bin/loop");
    struct Case {
        std::string path;
        bool folder;
        std::string expected;  // empty, or a part of the answer
    };
    const std::vector<Case> cases = {
        {r + "/bin/reboot", false, ""},
        {r + "/sbin/reboot", false, ""},
        {r + "/sbin/../bin/box", false, ""},
        {r + "/bin", true, ""},
        {r + "/bin/prog", false, r + "/theirs belongs to nobody"},
        {r + "/theirs/prog", false, r + "/theirs belongs to"},
        // Others may not replace a link in a sticky folder, but its folder
        // is where the link is found: strict, as for a module's own folder.
        {r + "/shared/link", false, r + "/shared is writable by group or others"},
        {r + "/shared", true, r + "/shared is writable by group or others"},
        {r + "/bin/loop", false, "too many symbolic links"},
        {r + "/bin/none", false, r + "/bin/none: No such file or directory"},
        {r + "/bin", false, r + "/bin: not a regular file"},
        {"bin/box", false, "not an absolute path"},
    };
    for (const auto& c : cases) {
        const std::string got = zkcmodule::Exposure(c.path, c.folder);
        // An empty text is found in every string, so the case where nothing is exposed must be
        // compared whole.
        if (c.expected.empty()) {
            EXPECT_EQ(got, "") << c.path;
        } else {
            EXPECT_NE(got.find(c.expected), std::string::npos) << c.path << ": " << got;
        }
    }
}
