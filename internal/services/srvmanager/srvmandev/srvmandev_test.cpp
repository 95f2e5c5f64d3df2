/*
 * Drives the sync listener directly with good and bad payloads, then once through the process-wide
 * bus. The outcome is read from standard output and from the error log in the sandbox, which is
 * why SetUp installs the sandbox before it creates the storage folder.
 */
#include "srvmanager/srvmandev/srvmandev.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcsystem/zkcsystem.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DeviceService : public ::testing::Test {
  protected:
    void SetUp() override {
        box.Install();
        zkcsystem::InitStorageFolder();
    }
    // Settings are process-wide, so the sandbox's are replaced before the next test.
    void TearDown() override { zkcsettings::Install({}); }
    std::string errorLog() {
        return quorvan_testing::ReadFile(box.RootPath("/var/config/log/sys_error.log"));
    }

    quorvan_testing::Sandbox box;
};

TEST_F(DeviceService, LogsAPayloadThatIsNotASyncStateChange) {
    struct Case {
        std::any payload;
        std::string shown;
    } cases[] = {
        {std::any(std::string("hello")), "hello"},
        {std::any(), "<nil>"},
        {std::any(5), "5"},
        {std::any(std::vector<int>{1}), "{std::vector<int, std::allocator<int> >}"},
    };
    // The cases share one log file that keeps growing, so each looks for its own line within it
    // rather than comparing the whole content.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        srvmandev::cbeSyncStateFinished(srvmandev::kEventSyncStateFinished, c.payload);
        const std::string text =
            "Impossible to handle event 'CBE_DEV_DEVOBJ_SYNC_STATE_FINISHED' with data '" +
            c.shown + "'";
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n");
        EXPECT_THAT(errorLog(), HasSubstr("Error: " + text + "\r\n"));
    }
}

TEST_F(DeviceService, AcceptsASyncStateChangeQuietly) {
    ::testing::internal::CaptureStdout();
    zkmdevice::EventSyncStateChanged e;
    e.SyncState = zkmdevice::kSynced;
    e.ArrPath = {"/device/info"};
    srvmandev::cbeSyncStateFinished(srvmandev::kEventSyncStateFinished, std::any(e));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Each test has a fresh sandbox, so a missing file proves that nothing was logged here.
    EXPECT_FALSE(quorvan_testing::Exists(box.RootPath("/var/config/log/sys_error.log")));
}

TEST_F(DeviceService, RegistrationMakesTheEventFindItsListener) {
    auto& bus = zkccbevent::GetCallbackEvent();
    // This must come before the registration and relies on no earlier test having registered a
    // listener on the shared bus; the others call the handler directly.
    EXPECT_THROW(bus.NotifyCallbackEvent(srvmandev::kEventSyncStateFinished, std::any()),
                 zkcerror::TextError);
    srvmandev::registerAllCallbackEvent();
    // A wrong payload is sent on purpose: a correct one is handled silently and would leave no
    // trace that the listener ran.
    bus.NotifyCallbackEvent(srvmandev::kEventSyncStateFinished,
                            std::any(std::string("on the bus")));
    // The listener runs on a thread of its own.
    EXPECT_TRUE(quorvan_testing::WaitFor(
        [&] { return errorLog().find("with data 'on the bus'") != std::string::npos; }, 5s));
}

}  // namespace
