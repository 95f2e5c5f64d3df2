// quorvan-console: the cloud's side of a gateway's sync session, for tests,
// the demo and operators at a lab broker. See usage() for the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudclient.hpp"

// OpenSSL frees its locks at exit while a finished network thread's last
// unlock is still on record. Only a ThreadSanitizer build reads this.
extern "C" [[gnu::used]] const char* __tsan_default_suppressions() {
    // The pattern matches data-race reports that have CRYPTO_THREAD_lock_free in a stack; races
    // elsewhere are still reported.
    return "race:CRYPTO_THREAD_lock_free\n";
}

namespace {

// The 10 and 0.5 quoted in this text are typed by hand, so they must be changed together with the
// defaults in Args, and the exit statuses together with the returns below.
const char* kUsage =
    "usage: quorvan-console --broker URI --ca FILE --cert FILE --key FILE --user NAME\n"
    "                       [--password-file FILE] --login LOGIN [--id ID] [--wait S]\n"
    "                       [--settle S] [--count N] [--listen S] [--wait-announce]\n"
    "                       COMMAND [ARGS...]\n"
    "commands:\n"
    "  confirm-online                 answer \"online\" and wait for the full sync\n"
    "  status TEXT                    send a status answer with any text\n"
    "  sync [PATH...]                 device sync request (no path: every object)\n"
    "  get [PATH...]                  device get request (no path: every object)\n"
    "  put PATH JSON [PATH JSON...]   device put request\n"
    "  sync-done [PATH...]            the cloud has taken a sync report\n"
    "  put-done [PATH...]             the cloud has taken a get report\n"
    "  raw SUFFIX TEXT                publish TEXT unchanged on /virtual/<login>SUFFIX\n"
    "  listen SECONDS                 print what the gateway sends for SECONDS\n"
    "The password is read from --password-file or from the environment variable\n"
    "QUORVAN_CONSOLE_PASSWORD, never from the command line.\n"
    "Every message of the gateway is printed as one line {\"body\":...,\"topic\":\"...\"}.\n"
    "A request waits up to --wait seconds (10) for its first reply, then --settle\n"
    "seconds (0.5) for more, or until --count replies carry its MessageId.\n"
    "Exit status: 0 done, 1 connection failure, 2 usage, 3 no reply in time.\n";

// Being noreturn, it lets number(), readPassword() and runCommand() end on a call to it without
// returning a value. An empty `why` prints the usage text alone.
[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::cerr << "quorvan-console: " << why << "\n";
    std::cerr << kUsage;
    std::exit(2);
}

// The whole word must be used up: "2.5" gives 2.5, while "5s" stops after one of its two
// characters and is refused. Text that makes std::stod throw, negative values and NaN end in
// usage() too.
double number(const std::string& flag, const std::string& v) {
    try {
        size_t used = 0;
        double d = std::stod(v, &used);
        if (used == v.size() && d >= 0) return d;
    } catch (...) {
    }
    usage(flag + " expects a number of seconds");
}

// Turns an unreadable password file into a usage error, status 2, before any connection is tried.
std::string readPassword(const std::string& file) {
    try {
        return cloudconsole::ReadPasswordFile(file);
    } catch (const std::exception& e) {
        usage(e.what());
    }
}

// Times are in seconds. A `count` of 0 means that awaitReplies() uses `settle` instead; parse()
// cuts off a fraction, so --count 2.9 becomes 2. After parse(), `command` holds at least the
// command word, with its arguments behind it.
struct Args {
    cloudconsole::Options opt;
    std::string id;
    double wait = 10, settle = 0.5, listen = 1;
    long count = 0;
    bool waitAnnounce = false;
    std::vector<std::string> command;
};

Args parse(int argc, char** argv) {
    Args a;
    std::string passwordFile;
    int i = 1;
    // Moves the shared index `i` onto the value, so the loop's own ++i then steps past it. The
    // next word is taken whatever it looks like, even when it starts with "--".
    auto value = [&](const std::string& flag) -> std::string {
        if (i + 1 >= argc) usage(flag + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string f = argv[i];
        if (f == "--broker")
            a.opt.broker = value(f);
        else if (f == "--ca")
            a.opt.ca = value(f);
        else if (f == "--cert")
            a.opt.cert = value(f);
        else if (f == "--key")
            a.opt.key = value(f);
        else if (f == "--user")
            a.opt.user = value(f);
        else if (f == "--password-file")
            passwordFile = value(f);
        else if (f == "--login")
            a.opt.login = value(f);
        else if (f == "--id")
            a.id = value(f);
        else if (f == "--wait")
            a.wait = number(f, value(f));
        else if (f == "--settle")
            a.settle = number(f, value(f));
        else if (f == "--listen")
            a.listen = number(f, value(f));
        else if (f == "--count")
            a.count = static_cast<long>(number(f, value(f)));
        else if (f == "--wait-announce")
            a.waitAnnounce = true;
        else if (f == "-h" || f == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (f == "--password")
            usage("--password is not accepted: use --password-file");
        else if (f.rfind("--", 0) == 0)
            usage("unknown option " + f);
        else
            break;
    }
    // Everything from the first non-option word on belongs to the command, so in `raw /x --text`
    // the last word is data and not an unknown option. Options must therefore come before the
    // command.
    for (; i < argc; ++i) a.command.push_back(argv[i]);
    if (a.opt.broker.empty() || a.opt.ca.empty() || a.opt.cert.empty() || a.opt.key.empty() ||
        a.opt.user.empty() || a.opt.login.empty()) {
        usage("--broker, --ca, --cert, --key, --user and --login are required");
    }
    // The file wins over the environment variable. With neither, the password stays empty and the
    // connection is still tried.
    if (!passwordFile.empty()) {
        a.opt.password = readPassword(passwordFile);
    } else if (const char* env = std::getenv("QUORVAN_CONSOLE_PASSWORD")) {
        a.opt.password = env;
    }
    if (a.command.empty()) usage("no command");
    // The id is fixed once here, so the request and the test that recognises its replies use the
    // same one.
    if (a.id.empty()) a.id = cloudconsole::NewMessageId();
    return a;
}

// Keeps output lines whole: print() runs on the client's delivery thread, not on the thread that
// runs the command.
std::mutex outMu;

void print(const cloudconsole::Received& r) {
    std::lock_guard<std::mutex> g(outMu);
    std::string line = cloudconsole::Line(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Without the flush, output to a pipe would sit in the stdio buffer and a test reading it
    // would not see a report as it arrives.
    std::fflush(stdout);
}

// Blocks only the calling thread; reports go on being printed by the delivery thread meanwhile.
void sleepFor(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Waits for the first reply that `isReply` accepts, then for the rest.
int awaitReplies(cloudconsole::CloudClient& c, const Args& a, size_t from,
                 const std::function<bool(const cloudconsole::Received&)>& isReply) {
    // `from` is the message count taken before the request was sent, so a reply that beat this
    // call is still found and older reports are not taken for replies.
    if (!c.WaitFor(isReply, std::chrono::duration<double>(a.wait), from)) {
        std::cerr << "quorvan-console: no reply within " << a.wait << " s\n";
        return 3;
    }
    if (a.count > 0) {
        // Counts afresh on every round over a copy of the kept messages. With `from` 4 and seven
        // messages kept, it tests indexes 4, 5 and 6.
        auto enough = [&] {
            long n = 0;
            auto all = c.Messages();
            for (size_t k = from; k < all.size(); ++k) n += isReply(all[k]) ? 1 : 0;
            return n >= a.count;
        };
        // This deadline starts after the first reply: with --wait 10 and a first reply at 9 s, the
        // rest may take until about 19 s.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.wait);
        while (!enough()) {
            if (std::chrono::steady_clock::now() > end) {
                std::cerr << "quorvan-console: fewer than " << a.count << " replies\n";
                return 3;
            }
            sleepFor(0.02);
        }
        return 0;
    }
    sleepFor(a.settle);
    return 0;
}

// Checks all pairs before anything is sent, so one bad pair stops the whole put.
std::vector<std::pair<std::string, std::string>> objects(const std::vector<std::string>& words) {
    if (words.empty() || words.size() % 2 != 0) usage("put expects PATH JSON pairs");
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t k = 0; k < words.size(); k += 2) {
        // With exceptions turned off, bad JSON comes back as a discarded value. The parse is only
        // a check; the text is passed on as typed.
        if (nlohmann::json::parse(words[k + 1], nullptr, false).is_discarded()) {
            usage("the data of " + words[k] + " is not JSON");
        }
        out.emplace_back(words[k], words[k + 1]);
    }
    return out;
}

// Returns the exit status of the process. Exceptions from sending are left to run(), which turns
// them into status 1.
int runCommand(cloudconsole::CloudClient& c, const Args& a) {
    const std::string& cmd = a.command[0];
    const std::vector<std::string> rest(a.command.begin() + 1, a.command.end());
    const std::string id = a.id;
    auto carriesId = [id](const cloudconsole::Received& r) {
        return cloudconsole::MessageIdOf(r.body) == id;
    };
    auto listenFor = [&](double s) {
        sleepFor(s);
        return 0;
    };

    if (cmd == "confirm-online") {
        if (!rest.empty()) usage("confirm-online takes no argument");
        if (a.waitAnnounce) {
            // This wait searches from index 0, so an announcement that came in right after
            // connecting counts as well. The quotes in the search text keep a longer word that
            // merely contains online from matching.
            const std::string topic = c.Topic("/status/connection");
            auto announced = c.WaitFor(
                [&](const cloudconsole::Received& r) {
                    return r.topic == topic && r.body.find("\"online\"") != std::string::npos;
                },
                std::chrono::duration<double>(a.wait));
            if (!announced) {
                std::cerr << "quorvan-console: no \"online\" announcement within " << a.wait
                          << " s\n";
                return 3;
            }
        }
        // Counted after the announcement and before sending, so only a full sync that arrives from
        // here on is accepted. It is recognised by its topic, not by the message id.
        size_t from = c.Count();
        c.Send("/status/connection/done", cloudconsole::StatusMessage(id, "online"));
        const std::string all = c.Topic("/cloud/sync/all");
        return awaitReplies(c, a, from,
                            [all](const cloudconsole::Received& r) { return r.topic == all; });
    }
    if (cmd == "status") {
        if (rest.size() != 1) usage("status takes one TEXT");
        c.Send("/status/connection/done", cloudconsole::StatusMessage(id, rest[0]));
        return listenFor(a.listen);
    }
    if (cmd == "sync" || cmd == "get") {
        size_t from = c.Count();
        c.Send(cmd == "sync" ? "/device/sync" : "/device/get", cloudconsole::PathMessage(id, rest));
        return awaitReplies(c, a, from, carriesId);
    }
    if (cmd == "put") {
        auto objs = objects(rest);
        size_t from = c.Count();
        c.Send("/device/put", cloudconsole::DeviceMessage(id, objs));
        return awaitReplies(c, a, from, carriesId);
    }
    if (cmd == "sync-done" || cmd == "put-done") {
        c.Send(cmd == "sync-done" ? "/cloud/sync/done" : "/cloud/put/done",
               cloudconsole::PathMessage(id, rest));
        return listenFor(a.listen);
    }
    if (cmd == "raw") {
        // The suffix is joined directly to the login in the topic, so it has to bring its own
        // slash.
        if (rest.size() != 2 || rest[0].empty() || rest[0][0] != '/')
            usage("raw takes /SUFFIX and TEXT");
        c.Send(rest[0], rest[1]);
        return listenFor(a.listen);
    }
    if (cmd == "listen") {
        if (rest.size() != 1) usage("listen takes SECONDS");
        // The time comes from the command's own argument; --listen has no effect here.
        return listenFor(number("listen", rest[0]));
    }
    usage("unknown command " + cmd);
}

int run(const Args& a) {
    cloudconsole::CloudClient client(a.opt);
    // Set before Connect(), so that reports arriving as soon as the subscription stands are
    // printed too.
    client.OnMessage(print);
    try {
        client.Connect();
    } catch (const std::exception& e) {
        std::cerr << "quorvan-console: cannot connect to " << a.opt.broker << ": " << e.what()
                  << "\n";
        return 1;
    }
    int status = 1;
    try {
        status = runCommand(client, a);
    } catch (const std::exception& e) {
        std::cerr << "quorvan-console: " << e.what() << "\n";
        status = 1;
    }
    client.Disconnect();
    return status;
}

// The MQTT library ends its own threads a moment after its last client is
// destroyed. The process ends only once they are gone (at most 2 s), so the
// TLS library's exit clean-up never runs under a thread still using it.
void waitForLibraryThreads() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        std::filesystem::directory_iterator tasks("/proc/self/task", ec);
        if (ec || std::distance(tasks, std::filesystem::directory_iterator()) <= 1) return;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    const int status = run(a);
    // run() has destroyed its client by now, which is what lets the library's threads finish;
    // waiting inside run() would be too early.
    waitForLibraryThreads();
    return status;
}
