// The agent's failures and the routines that every task's catch-all calls.
//
// A failure is one of three kinds, and the cloud is told them apart:
//   SysError   - the agent's status failure; its status picks reboot or halt;
//   TextError  - a plain-text failure of the agent;
//   any other std::exception - a failure of a platform facility, with its text.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

#include "components/zkctrace/zkctrace.hpp"

namespace zkcerror {

using ErrorStatus = int16_t;

// Where one of the agent's own failures was raised, kept with the failure so
// that its trace goes on into the operation that raised it.
class Raised {
  public:
    const zkctrace::RaisePoint& RaisedAt() const { return raisedAt_; }

  protected:
    explicit Raised(zkctrace::RaisePoint at) : raisedAt_(at) {}

  private:
    zkctrace::RaisePoint raisedAt_;
};

class SysError : public std::exception, public Raised {
  public:
    [[gnu::noinline]] SysError(ErrorStatus status, std::string message,
                               std::source_location where = std::source_location::current());
    const char* what() const noexcept override { return Message.c_str(); }

    ErrorStatus Status;
    std::string Message;
};

// A plain-text failure of the agent ("Invalid Device Object /x", ...).
class TextError : public std::runtime_error, public Raised {
  public:
    [[gnu::noinline]] explicit TextError(
        const std::string& text, std::source_location where = std::source_location::current());
};

// Where the failure was raised, when it is one of the agent's own; else null.
const zkctrace::RaisePoint* RaisePointOf(const std::exception_ptr& failure);

// The text of a failure: a SysError's Message, otherwise its description.
std::string FailureText(const std::exception_ptr& failure);

// Prints the failure, writes the error log and reboots or halts. Nothing: no-op.
[[gnu::noinline]] void HandleError(const std::exception_ptr& failure);

// As HandleError without the final action.
[[gnu::noinline]] void LogError(const std::exception_ptr& failure);

// 2 and 3 halt, every other status reboots.
void HandleErrorStatus(ErrorStatus status);

// Runs body under a catch-all that hands any failure to `onFailure`.
// Every thread of the agent starts this way.
template <typename Body, typename OnFailure>
void CatchAll(Body&& body, OnFailure&& onFailure) noexcept {
    try {
        body();
    } catch (...) {
        try {
            onFailure(std::current_exception());
        } catch (...) {
            // The failure handler itself failed (it prints, logs and asks for
            // a reboot): there is no one left to tell, and a thread must not
            // end by throwing, which would abort the whole agent.
        }
    }
}

}  // namespace zkcerror
