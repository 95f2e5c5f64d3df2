// quorvan: keeps the gateway's device objects in step with the cloud.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "components/zkctask/zkctask.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "srvmanager/srvmanmain/srvmanmain.hpp"

namespace {

// A standard descriptor that was closed at start gets /dev/null: otherwise the
// first descriptors the agent or its libraries open would take its number,
// and whatever is printed would go to a peer, or what a peer sends be read as
// input.
void openStandardDescriptors(int, char**, char**) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        if (::open("/dev/null", O_RDWR) != fd) ::_exit(2);
    }
}

// Run before the initialisers of every library the agent links (some open
// descriptors of their own as they load), not only before main.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const preinit)(int, char**,
                                                         char**) = openStandardDescriptors;

}  // namespace

int main(int argc, char** argv) {
    // Nothing ever sends on the exit queue: the agent ends only by a reboot,
    // a halt, or being killed.
    std::promise<bool> exitQueue;

    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", zkmdevinfo::kQuorvanVersion);
        return 0;
    }

    // One heap for every thread, and large blocks handed back to the system
    // when freed: the agent handles a request now and then for years, and a
    // burst of failures or the start-up's TLS and RPC work must not leave
    // per-thread heaps or freed buffers resident behind them.
    // (glibc's tunables; a C library without them keeps its own policy.)
#if defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 1);
#endif
#if defined(M_MMAP_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif

    try {
        zkcsettings::Settings settings = zkcsettings::Load();
        for (const std::string& note : settings.notes)
            std::fprintf(stderr, "quorvan: %s\n", note.c_str());
        zkcsettings::Install(std::move(settings));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvan: %s\n", e.what());
        return 2;
    }
    zkcsystem::InstallSystemPath();
    // Before the first thread: each reserves this much stack, not the C
    // library's default.
    if (!zkctask::UseTaskStacks())
        std::fprintf(stderr, "quorvan: thread stacks keep the C library's default size\n");

    // The agent is made here, once; its start-up runs on a task it owns.
    srvmanmain::Agent agent;
    agent.Run();
    exitQueue.get_future().wait();
    return 0;
}
