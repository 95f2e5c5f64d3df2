#include "components/zkcerror/zkcerror.hpp"

#include <cstdio>

#include "components/zkclog/zkclog.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkcerror {
namespace {

void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Prints and logs; returns the status to act on (1 for anything but a SysError).
ErrorStatus report(const std::exception_ptr& failure) {
    ErrorStatus status = 1;
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const SysError& e) {
        status = e.Status;
        text = e.Message;
    } catch (...) {
        text = FailureText(failure);
    }
    printLine(text);
    zkclog::WriteSysErrorLog(text);
    return status;
}

}  // namespace

std::string FailureText(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void HandleError(const std::exception_ptr& failure) {
    if (!failure) return;
    HandleErrorStatus(report(failure));
}

void LogError(const std::exception_ptr& failure) {
    if (!failure) return;
    report(failure);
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
