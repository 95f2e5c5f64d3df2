// quorvan: keeps the gateway's device objects in step with the cloud.
#include <cstdio>
#include <cstring>
#include <future>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "srvmanager/srvmanmain/srvmanmain.hpp"

int main(int argc, char** argv) {
    // Nothing ever sends on the exit queue: the agent ends only by a reboot,
    // a halt, or being killed.
    std::promise<bool> exitQueue;

    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", zkmdevinfo::kQuorvanVersion);
        return 0;
    }

    try {
        zkcsettings::Install(zkcsettings::Load());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvan: %s\n", e.what());
        return 2;
    }
    zkcsystem::InstallSystemPath();

    // The agent is made here, once; its start-up runs on a task it owns.
    srvmanmain::Agent agent;
    agent.Run();
    exitQueue.get_future().wait();
    return 0;
}
