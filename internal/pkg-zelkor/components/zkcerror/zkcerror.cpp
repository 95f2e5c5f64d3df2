/*
 * Turns a caught exception into a text, a raise point and an action. An exception_ptr reveals its
 * type only when rethrown, so the helpers rethrow it and sort it by catch clause; HandleError and
 * LogError print and log what describe gathered, and HandleError then passes the status on to
 * HandleErrorStatus.
 */
#include "components/zkcerror/zkcerror.hpp"

#include <cstdio>

#include "components/zkclog/zkclog.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkcerror {
namespace {

void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once, because HandleError may go on to halt or reboot.
    std::fflush(stdout);
}

struct Failure {
    ErrorStatus status = 1;  // what HandleError acts on: 1 for anything but a SysError
    std::string text;
    const zkctrace::RaisePoint* raisedAt = nullptr;
};

Failure describe(const std::exception_ptr& failure) {
    Failure out;
    try {
        std::rethrow_exception(failure);
    } catch (const SysError& e) {
        out.status = e.Status;
        out.text = e.Message;
    } catch (...) {
        out.text = FailureText(failure);
    }
    out.raisedAt = RaisePointOf(failure);
    return out;
}

}  // namespace

std::string FailureText(const std::exception_ptr& failure) {
    // Rethrowing a null pointer is undefined, so it is tested first.
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The return address lies in the code that raised the failure only while this constructor is not
// inlined, hence the noinline in its declaration.
SysError::SysError(ErrorStatus status, std::string message, std::source_location where)
    : Raised(zkctrace::RaisePoint(where, __builtin_return_address(0))),
      Status(status),
      Message(std::move(message)) {}

TextError::TextError(const std::string& text, std::source_location where)
    : std::runtime_error(text), Raised(zkctrace::RaisePoint(where, __builtin_return_address(0))) {}

const zkctrace::RaisePoint* RaisePointOf(const std::exception_ptr& failure) {
    if (!failure) return nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const Raised& e) {
        // Points into the exception object, so it is valid only as long as an exception_ptr keeps
        // that object alive.
        return &e.RaisedAt();
    } catch (...) {
        return nullptr;
    }
}

// Both routines write the log themselves, so that the log's trace names them
// and then goes on where the failure was raised.
void HandleError(const std::exception_ptr& failure) {
    if (!failure) return;
    Failure f = describe(failure);
    printLine(f.text);
    zkclog::WriteSysErrorLog(f.text, f.raisedAt);
    HandleErrorStatus(f.status);
}

void LogError(const std::exception_ptr& failure) {
    if (!failure) return;
    Failure f = describe(failure);
    printLine(f.text);
    zkclog::WriteSysErrorLog(f.text, f.raisedAt);
}

void HandleErrorStatus(ErrorStatus status) {
    switch (status) {
        case 2:
            zkcsystem::Shutdown();
            break;
        case 3:
            zkcsystem::SysDie();
            break;
        default:
            zkcsystem::Reboot();
            break;
    }
}

}  // namespace zkcerror
