// The shipped init script's restart rule, as the systemd unit has it: the
// agent is restarted whenever it ends, except after status 2 (its settings
// are wrong, which a restart cannot mend), and a stop reaches the agent.
// procd itself is not here: the test runs the command the script hands it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/sandbox.hpp"

namespace qt = quorvan_testing;

namespace {

class InitScript : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = (std::filesystem::temp_directory_path() /
               ("quorvan-init-" + std::to_string(::getpid())))
                  .string();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The command the script's start_service gives procd, with `agent` (a
    // shell script body) in place of the agent.
    std::unique_ptr<qt::Process> start(const std::string& agent) {
        const std::string program = dir + "/agent";
        qt::WriteFile(program, "#!/bin/sh\n" + agent);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const std::string script = qt::BinaryDir() + "/dist/quorvan.init";
        return std::make_unique<qt::Process>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     ". \"$0\" && exec /bin/sh -c \"$RUN\" quorvan \"$1\"", script,
                                     program},
            std::map<std::string, std::string>{}, dir);
    }
    std::string comm(pid_t pid) {
        try {
            return qt::ReadFile("/proc/" + std::to_string(pid) + "/comm");
        } catch (...) {
            return "";
        }
    }

    std::string dir;
};

TEST_F(InitScript, EndsAsTheAgentEndsSoThatProcdRestartsIt) {
    for (int status : {0, 1, 3}) {
        SCOPED_TRACE(status);
        auto p = start("exit " + std::to_string(status) + "\n");
        int got = -100;
        ASSERT_TRUE(p->Wait(std::chrono::seconds(10), &got));
        EXPECT_EQ(got, status);
    }
}

TEST_F(InitScript, AfterStatusTwoItWaitsForARestartInstead) {
    auto p = start(
        "echo 'quorvan: q.conf:3: storage_key: expected 64 hexadecimal digits' >&2\n"
        "exit 2\n");
    ASSERT_TRUE(qt::WaitFor([&] { return comm(p->pid()) == "sleep\n"; }, std::chrono::seconds(10)))
        << comm(p->pid());
    EXPECT_TRUE(p->Running());
    EXPECT_NE(p->Stderr().find("storage_key"), std::string::npos) << p->Stderr();
    EXPECT_NE(p->Stderr().find("not restarted"), std::string::npos) << p->Stderr();
    // procd's stop.
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    EXPECT_TRUE(p->Wait(std::chrono::seconds(10)));
}

TEST_F(InitScript, AStopEndsTheAgentToo) {
    auto p = start("echo $$ > \"$(dirname \"$0\")/pid\"\nwhile :; do sleep 1; done\n");
    const std::string pidFile = dir + "/pid";
    ASSERT_TRUE(qt::WaitFor([&] { return qt::Exists(pidFile) && !qt::ReadFile(pidFile).empty(); },
                            std::chrono::seconds(10)));
    const pid_t agent = std::stoi(qt::ReadFile(pidFile));
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    int got = -100;
    ASSERT_TRUE(p->Wait(std::chrono::seconds(10), &got));
    EXPECT_NE(got, 2);
    EXPECT_TRUE(qt::WaitFor([&] { return ::kill(agent, 0) != 0; }, std::chrono::seconds(5)));
}

}  // namespace
