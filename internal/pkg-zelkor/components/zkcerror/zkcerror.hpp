// The agent's failures and the routines that every task's catch-all calls.
//
// A failure is one of three kinds, and the cloud is told them apart:
//   SysError   - the agent's status failure; its status picks reboot or halt;
//   TextError  - a plain-text failure of the agent;
//   any other std::exception - a failure of a platform facility, with its text.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace zkcerror {

using ErrorStatus = int16_t;

class SysError : public std::exception {
public:
    SysError(ErrorStatus status, std::string message)
        : Status(status), Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    ErrorStatus Status;
    std::string Message;
};

// A plain-text failure of the agent ("Invalid Device Object /x", ...).
class TextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
        }
    }
}

}  // namespace zkcerror
