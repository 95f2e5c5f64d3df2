// quorvanctl: what the running agent is doing, and whether a gateway's set-up
// will let it start. Installed beside the agent; run as root.
#include <cstdio>
#include <cstring>
#include <string>

#include "quorvanctl.hpp"

namespace {

// The stream is the caller's choice: standard output when help was asked for, standard error after
// a mistake, so that piped output stays free of it.
void usage(FILE* out) {
    std::fputs(
        "usage: quorvanctl status [--json]\n"
        "       quorvanctl check [--online]\n"
        "\n"
        "status   what the running agent knows now: its stage, the broker session, the\n"
        "         cloud's last requests, the device objects, the local hash service and\n"
        "         the error log. Exit status 0 online, 1 running but not online,\n"
        "         3 not running, 4 not allowed to ask (run as root).\n"
        "check    reads the settings file the agent would (QUORVAN_SETTINGS or\n"
        "         /etc/quorvan/quorvan.conf) and reports every problem of the set-up:\n"
        "         settings, certificates and keys, the stored broker configuration,\n"
        "         name resolution, the clock, folders, programs, who besides root may\n"
        "         change what the agent runs or trusts, the hash service's address and\n"
        "         the kernel's SYN cookies and somaxconn; with --online also a TLS\n"
        "         handshake with the client certificate to the broker-access service and\n"
        "         the stored broker, checked as the agent checks it (host name or\n"
        "         address, h2 for the broker-access service); a tcp:// or mqtt://\n"
        "         broker is only connected to: the agent reaches it without TLS.\n"
        "         Exit status 0 when there is no error (warnings allowed), 1 otherwise.\n",
        out);
}

}  // namespace

// Reads the command first, then checks every option against it before anything runs. The command's
// own result becomes the exit status; each kind of misuse gives kUsage, whose value 2 is not among
// the other statuses of either command.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return quorvanctl::kUsage;
    }
    const std::string command = argv[1];
    // Decided before the options are read, so anything after a request for help is ignored.
    if (command == "--help" || command == "-h" || command == "help") {
        usage(stdout);
        return 0;
    }
    bool json = false, online = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // An option counts only with its own command: "status --online" is refused, not silently
        // ignored. An unknown command followed by an option is therefore reported as an unknown
        // option.
        if (command == "status" && option == "--json") {
            json = true;
        } else if (command == "check" && option == "--online") {
            online = true;
        } else {
            std::fprintf(stderr, "quorvanctl %s: unknown option '%s'\n", command.c_str(),
                         option.c_str());
            usage(stderr);
            return quorvanctl::kUsage;
        }
    }
    if (command == "status") return quorvanctl::Status(json);
    if (command == "check") return quorvanctl::Check(online);
    // Reached only by an unknown command without options, since the loop above has already
    // returned for one with any.
    std::fprintf(stderr, "quorvanctl: unknown command '%s'\n", command.c_str());
    usage(stderr);
    return quorvanctl::kUsage;
}
