// The HTTP module in the whole agent: opened for the broker-access calls of
// the start-up, it serves the form posts too, and an installed agent opens it
// from the lib folder beside its own, only when no one but root could have
// put it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "gateway.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;
namespace qt = quorvan_testing;
using namespace std::chrono_literals;

bool mapped(pid_t pid, const std::string& name) {
    return qt::ReadFile("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// The 2.4 GHz name in the gateway's flash store, where the web form server
// writes what it was posted.
std::string storedSsid(Gateway& g) {
    std::istringstream store(qt::ReadFile(g.box->dir + "/flash.store"));
    for (std::string line; std::getline(store, line);) {
        if (line.rfind("WLAN1_SSID=", 0) == 0) return line.substr(11);
    }
    return "(none)";
}

const std::string kModule = "libzkchttpboa_http.so";

TEST(WebModule, TheModuleOpenedForTheAccessCallsServesTheFormPosts) {
    Gateway g;
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    const pid_t pid = g.AgentPid();
    EXPECT_TRUE(mapped(pid, kModule));
    EXPECT_TRUE(mapped(pid, "libcurl"));

    auto put = g.Put("/device/wlan2g", R"({"SSID":"posted"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    EXPECT_EQ(storedSsid(g), "posted");
}

// Starts the agent laid out as installed, outside the build tree, under
// <sandbox>/usr; returns that folder.
std::string startInstalled(Gateway& g) {
    const std::string usr = g.box->dir + "/usr";
    fs::create_directories(usr + "/sbin");
    fs::create_directories(usr + "/lib/quorvan/modules");
    const std::string built = qt::AgentCommand()[0];
    const std::string installed = usr + "/sbin/quorvan";
    if (!fs::exists(installed)) fs::copy_file(built, installed);
    // Runs the command with the installed agent in place of the built one.
    g.StartAgent({"/bin/sh", "-c",
                  "for a do shift; [ \"$a\" = \"$0\" ] && a=" + installed +
                      "; set -- \"$@\" \"$a\"; done; exec \"$@\"",
                  built});
    return usr;
}

const std::string kBuiltModule =
    qt::BinaryDir() + "/internal/pkg-zelkor/components/zkchttpboa/" + kModule;

// Without its module the agent cannot ask for its credentials: the start-up
// fails (a reboot), naming why, and nothing reached the service. Returns the
// agent's output.
std::string startFailsForTheModule(Gateway& g) {
    const int reboots = g.Reboots();
    startInstalled(g);
    EXPECT_TRUE(qt::WaitFor([&] { return g.Reboots() > reboots; }, 30s)) << g.AgentOutput();
    EXPECT_TRUE(g.access->Calls().empty());
    const std::string output = g.AgentOutput();
    g.KillAgent();
    return output;
}

TEST(WebModule, AnInstalledAgentCannotStartWithoutTheModuleAndOpensItOnceInstalled) {
    Gateway g;
    const std::string output = startFailsForTheModule(g);
    EXPECT_NE(output.find(kModule), std::string::npos) << output;

    const int reboots = g.Reboots();
    const std::string usr = g.box->dir + "/usr";
    fs::copy_file(kBuiltModule, usr + "/lib/quorvan/modules/" + kModule);
    startInstalled(g);
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    EXPECT_TRUE(mapped(g.AgentPid(), usr + "/sbin/quorvan"));
    EXPECT_TRUE(mapped(g.AgentPid(), usr + "/lib/quorvan/modules/" + kModule));
    auto put = g.Put("/device/wlan2g", R"({"SSID":"posted"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    EXPECT_EQ(storedSsid(g), "posted");
    EXPECT_TRUE(g.AgentRunning());
    EXPECT_EQ(g.Reboots(), reboots);
}

// A module that someone other than root could have put there, or could swap,
// is refused: the start-up fails with the reason, and nothing else happens.
TEST(WebModule, APlantedOrWritableModuleIsRefusedAndTheStartUpFails) {
    Gateway g;
    const std::string usr = g.box->dir + "/usr";
    const std::string folder = usr + "/lib/quorvan/modules";
    const std::string module = folder + "/" + kModule;
    fs::create_directories(folder);

    struct Case {
        std::string why, expected;
        std::function<void()> plant, undo;
    } cases[] = {
        {"the modules folder writable by others", "is writable by group or others",
         [&] {
             fs::copy_file(kBuiltModule, module);
             fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
         },
         [&] {
             fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
             fs::remove(module);
         }},
        {"the module a link to one elsewhere", "a symbolic link",
         [&] { fs::create_symlink(kBuiltModule, module); }, [&] { fs::remove(module); }},
        {"the module writable by its group", "it is writable by group or others",
         [&] {
             fs::copy_file(kBuiltModule, module);
             fs::permissions(module, fs::perms::group_write, fs::perm_options::add);
         },
         [&] { fs::remove(module); }},
    };
    for (const auto& c : cases) {
        c.plant();
        const std::string output = startFailsForTheModule(g);
        EXPECT_NE(output.find("module " + module + " refused: "), std::string::npos)
            << c.why << ": " << output;
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.why << ": " << output;
        c.undo();
    }

    const int reboots = g.Reboots();
    fs::copy_file(kBuiltModule, module);
    startInstalled(g);
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    auto put = g.Put("/device/wlan2g", R"({"SSID":"posted"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    EXPECT_EQ(storedSsid(g), "posted");
    EXPECT_EQ(g.Reboots(), reboots);
}

// Started with its standard descriptors closed, the agent puts /dev/null
// there before it opens anything, and works as ever.
TEST(Descriptors, ClosedStandardDescriptorsGetDevNull) {
    if (qt::Emulated()) GTEST_SKIP() << "a user-mode emulator opens files of its own there first";
    Gateway g;
    g.StartAgent({"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "closed"});
    ASSERT_TRUE(g.ComeOnline(30s));
    const std::string fds = "/proc/" + std::to_string(g.AgentPid()) + "/fd/";
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fs::read_symlink(fds + std::to_string(fd)).string(), "/dev/null") << fd;
    EXPECT_TRUE(g.Get("/device/info"));
}

}  // namespace
}  // namespace faults
