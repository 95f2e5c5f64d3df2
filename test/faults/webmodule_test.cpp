// The web form client's HTTP module in the whole agent: the HTTP library is
// mapped only once the agent posts a form, and an installed agent opens the
// module from the lib folder beside its own.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(WebModule, TheHttpLibraryIsMappedOnlyOnceTheAgentPostsAForm) {
    Gateway g;
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    ASSERT_TRUE(g.Get("/device/wlan2g"));
    const pid_t pid = g.AgentPid();
    EXPECT_FALSE(mapped(pid, "libcurl"));
    EXPECT_FALSE(mapped(pid, kModule));

    auto put = g.Put("/device/wlan2g", R"({"SSID":"posted"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    EXPECT_EQ(storedSsid(g), "posted");
    EXPECT_TRUE(mapped(pid, kModule));
    EXPECT_TRUE(mapped(pid, "libcurl"));
}

TEST(WebModule, AnInstalledAgentFailsThePutWithoutTheModuleAndOpensItOnceInstalled) {
    Gateway g;
    // The agent laid out as installed, outside the build tree.
    const std::string usr = g.box->dir + "/usr";
    fs::create_directories(usr + "/sbin");
    fs::create_directories(usr + "/lib/quorvan/modules");
    const std::string built = qt::AgentCommand()[0];
    const std::string installed = usr + "/sbin/quorvan";
    fs::copy_file(built, installed);
    // Runs the command with the installed agent in place of the built one.
    g.StartAgent({"/bin/sh", "-c",
                  "for a do shift; [ \"$a\" = \"$0\" ] && a=" + installed +
                      "; set -- \"$@\" \"$a\"; done; exec \"$@\"",
                  built});
    ASSERT_TRUE(g.ComeOnline(30s)) << g.AgentOutput();
    EXPECT_TRUE(mapped(g.AgentPid(), installed));

    auto missing = g.Put("/device/wlan2g", R"({"SSID":"not-posted"})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->suffix, "/device/put/done/fail") << missing->body;
    EXPECT_NE(missing->body.find(kModule), std::string::npos) << missing->body;
    EXPECT_EQ(storedSsid(g), "home-2g");

    fs::copy_file(qt::BinaryDir() + "/internal/pkg-zelkor/components/zkchttpboa/" + kModule,
                  usr + "/lib/quorvan/modules/" + kModule);
    auto put = g.Put("/device/wlan2g", R"({"SSID":"posted"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->suffix, "/device/put/done") << put->body;
    EXPECT_EQ(storedSsid(g), "posted");
    EXPECT_TRUE(g.AgentRunning());
    EXPECT_EQ(g.Reboots(), 0);
}

}  // namespace
}  // namespace faults
