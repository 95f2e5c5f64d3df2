// Clients of a local request service that misbehave the way a crowd of
// local processes can: connections that send nothing, ones that send a byte
// of a request now and then and never finish it, ones that send garbage, and
// connects closed at once as fast as they can be made. All to 127.0.0.1.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvan_testing {

// What a crowd saw.
struct CrowdFigures {
    int opened = 0;          // connections opened in all
    int endedByService = 0;  // of them, ended by the service
    int repliedTo = 0;       // of them, sent any byte back
    int failed = 0;          // connects refused or failed at once
    int idle = 0, dripping = 0, garbage = 0;
};

// Keeps `size` connections to the port open until `stopFd` turns readable:
// in turn one that sends nothing, one that sends "login," and then a digit
// every `drip` (never the NUL that ends a request), and one that sends
// garbage (bytes without a NUL, or a NUL after the wrong number of commas).
// Each connection the service ends is replaced by a new one of the same kind
// at once, so the service meets `size` of them all the while. Every
// connection is closed on return.
CrowdFigures HoldCrowd(uint16_t port, int size, int stopFd,
                       std::chrono::milliseconds drip = std::chrono::milliseconds(100));

// Connects and closes at once, one connection after another, until `stopFd`
// turns readable; the connections made.
long Churn(uint16_t port, int stopFd);

// One request on a connection of its own: the reply (empty when the service
// closed without one, or none came within `limit`) and how long it took.
struct Asked {
    std::string reply;
    double seconds = 0;
};
// With `firstPiece`, the request is written in two: that many bytes, then,
// `pause` later, the rest.
Asked AskOnce(uint16_t port, const std::string& request, std::chrono::duration<double> limit,
              size_t firstPiece = 0,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// Raises this process's soft limit of open files to at least `want`, within
// the hard limit; false when that is not enough.
bool RaiseFileLimit(rlim_t want);

// The value below which `fraction` of `values` lie (sorted in place); -1
// for none.
double Quantile(std::vector<double>& values, double fraction);

// A job run in a child process, as user nobody when this process is root
// and the switch works, else as this process's user: a crowd of another
// user. The job gets a descriptor that turns readable when it should end,
// and what it returns comes back from Finish. The child only makes system
// calls and runs the job.
class ChildJob {
  public:
    using Job = std::function<std::string(int stopFd)>;
    explicit ChildJob(const Job& job);
    ~ChildJob();
    ChildJob(const ChildJob&) = delete;
    ChildJob& operator=(const ChildJob&) = delete;

    // Ends the job and waits for the child; what the job returned, after
    // "nobody " or "self " for the user it ran as.
    std::string Finish();

  private:
    pid_t pid_ = -1;
    int stop_ = -1, result_ = -1;
};

}  // namespace quorvan_testing
