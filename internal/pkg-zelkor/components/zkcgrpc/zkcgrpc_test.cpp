// The broker-access client against the stand-in server over mutual TLS on loopback.
#include "components/zkcgrpc/zkcgrpc.hpp"

#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "access-server/accessserver_testing.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "testing/sandbox.hpp"

// The system's c-ares library, which gRPC uses for name look-ups, leaks a few
// bytes; not ours to fix. Only LeakSanitizer reads this.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
    return "leak:libcares.so\n";
}
// The system's gRPC and Abseil are not built for ThreadSanitizer, which then
// misreads their own synchronisation; only ThreadSanitizer reads this.
extern "C" [[gnu::used]] const char* __tsan_default_suppressions() {
    return "race:libgrpc.so\nrace:libgrpc++.so\nrace:libgpr.so\nrace:libabsl_\nrace:libcrypto.so\n"
           "race:libssl.so\nrace:libprotobuf.so\nrace:grpc::\nrace:grpc_core::\n"
           "called_from_lib:libgrpc.so\ncalled_from_lib:libgpr.so\ncalled_from_lib:libcares.so\n";
}

namespace qt = quorvan_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kLogin = "A1B2C3D4E5F6";

class BrokerAccess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        box_ = new qt::Sandbox();
        qt::MakePki(*box_);
        server_ = new qt::AccessServer(*box_,
                                       {"granted-login", "granted-passwd", "ssl://127.0.0.1:8883"});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete box_;
        zkcsettings::Install(zkcsettings::Settings{});
    }
    void SetUp() override {
        server_->Control("");
        Use({});
    }
    // Installs the sandbox settings pointed at the stand-in, with overrides.
    static void Use(std::map<std::string, std::string> overrides, int port = 0) {
        overrides.emplace("access_port", std::to_string(port ? port : server_->Port()));
        box_->WriteSettings(overrides);
        box_->Install();
    }
    static zkcgrpc::Credentials credentials(const std::string& login = kLogin) {
        return {login, zkchashcust::ZelkorHashCustom(login).HashString()};
    }
    // The failure code of a call expected to fail with an RpcError.
    template <class Call>
    static int failureCode(Call call) {
        try {
            call();
        } catch (const zkcgrpc::RpcError& e) {
            return e.Code;
        }
        ADD_FAILURE() << "the call did not fail with an RpcError";
        return -1;
    }

    static qt::Sandbox* box_;
    static qt::AccessServer* server_;
    zkcgrpc::GrpcCliBrokerAccess client_;
};
qt::Sandbox* BrokerAccess::box_ = nullptr;
qt::AccessServer* BrokerAccess::server_ = nullptr;

// Call processes forked before anything else runs, as the agent makes its
// own: while this process is still single-threaded and has not used gRPC.
// One for each test below that ends one.
std::shared_ptr<zkcgrpc::CallProcess> callProcesses[] = {zkcgrpc::CallProcess::Start(),
                                                         zkcgrpc::CallProcess::Start()};

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// These come first in this file, so that they also run before any call is
// made in this process when the whole program runs in one.
class CallProcess : public BrokerAccess {
  protected:
    void TearDown() override { zkcgrpc::UseCallProcess(nullptr); }
};

TEST_F(CallProcess, CallsAreMadeInTheChildAndAnsweredAsHere) {
    ASSERT_TRUE(callProcesses[0]);
    zkcgrpc::UseCallProcess(callProcesses[0]);
    // The settings of the sandbox were installed after the child was made:
    // it makes the calls with those of the caller.
    zkcgrpc::CredentialsReply a = client_.RequestAccess(credentials());
    EXPECT_EQ(a.Status, 0);
    EXPECT_EQ(a.Login, "granted-login");
    EXPECT_EQ(a.Passwd, "granted-passwd");
    EXPECT_EQ(a.UriBroker, "ssl://127.0.0.1:8883");
    EXPECT_EQ(server_->Calls("RequestAccess").back()["hmash_ok"], true);
    zkcgrpc::RemoteInfoReply r = client_.GetRemoteInfo({"00:11:22:33:44:55"});
    EXPECT_EQ(r.PublicAddress, "127.0.0.1");
    EXPECT_EQ(r.Timestamp.size(), 20u) << r.Timestamp;
    EXPECT_EQ(server_->Calls("GetRemoteInfo").back()["macAddress"], "00:11:22:33:44:55");

    server_->Control("access.status=65536\nremote.status=-1\n");
    EXPECT_EQ(client_.RequestAccess(credentials()).Status, 65536);
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, -1);

    // Failures come back as the same kind, with their code and text.
    server_->Control("access.error=7\nremote.replies=0\n");
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 7);
    try {
        client_.GetRemoteInfo({"m"});
        ADD_FAILURE() << "a stream without a reply was answered";
    } catch (const zkcgrpc::RpcError& e) {
        EXPECT_EQ(e.Code, 0);
        EXPECT_STREQ(e.what(), "GetRemoteInfo: the stream ended without a reply");
    }
    server_->Control("");
    Use({{"access_ca_file", box_->dir + "/absent.pem"}});
    try {
        client_.GetRemoteInfo({"m"});
        ADD_FAILURE() << "a call without its CA file was made";
    } catch (const zkcgrpc::RpcError&) {
        ADD_FAILURE() << "a missing file came back as a failure of the RPC layer";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read the broker-access CA file " + box_->dir + "/absent.pem");
    }
    // None of it ran here, and the child serves on.
    EXPECT_FALSE(grpc_is_initialized());
    EXPECT_FALSE(gone(callProcesses[0]->Pid()));
}

TEST_F(CallProcess, EndOfCallsEndsTheChildAndLaterCallsAreMadeHere) {
    ASSERT_TRUE(callProcesses[0]);
    zkcgrpc::UseCallProcess(callProcesses[0]);
    const pid_t pid = callProcesses[0]->Pid();
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, 0);
    client_.EndOfCalls();
    EXPECT_FALSE(gone(pid)) << "the test still holds it";
    zkcgrpc::UseCallProcess(nullptr);
    // The last owner ended it and reaped it: no zombie is left.
    callProcesses[0].reset();
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).PublicAddress, "127.0.0.1");
}

TEST_F(CallProcess, AStuckChildIsEndedAfterTheDeadlineAndTheNextCallIsMadeHere) {
    ASSERT_TRUE(callProcesses[1]);
    zkcgrpc::UseCallProcess(callProcesses[1]);
    const pid_t pid = callProcesses[1]->Pid();
    Use({{"access_deadline_s", "0.5"}});
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto start = Clock::now();
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 4);  // DEADLINE_EXCEEDED
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(client_.RequestAccess(credentials()).Login, "granted-login");
}

TEST_F(BrokerAccess, RequestAccessReturnsTheGrant) {
    size_t before = server_->Calls("RequestAccess").size();
    zkcgrpc::CredentialsReply r = client_.RequestAccess(credentials());
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Login, "granted-login");
    EXPECT_EQ(r.Passwd, "granted-passwd");
    EXPECT_EQ(r.UriBroker, "ssl://127.0.0.1:8883");
    auto calls = server_->Calls("RequestAccess");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()["login"], kLogin);
    EXPECT_EQ(calls.back()["hmash_ok"], true);
}

TEST_F(BrokerAccess, GetRemoteInfoReturnsTheCallersAddress) {
    zkcgrpc::RemoteInfoReply r = client_.GetRemoteInfo({"00:11:22:33:44:55"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.PublicAddress, "127.0.0.1");
    EXPECT_EQ(r.Timestamp.size(), 20u) << r.Timestamp;
    EXPECT_EQ(server_->Calls("GetRemoteInfo").back()["macAddress"], "00:11:22:33:44:55");
}

TEST_F(BrokerAccess, OnlyTheFirstOfTwoRepliesIsReturned) {
    // The stand-in's second reply carries status + 1000.
    server_->Control("access.replies=2\nremote.replies=2\naccess.status=7\n");
    EXPECT_EQ(client_.RequestAccess(credentials()).Status, 7);
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, 0);
    EXPECT_EQ(server_->Calls("RequestAccess").back()["replies"], 2);
}

TEST_F(BrokerAccess, StreamWithoutReplyFails) {
    server_->Control("access.replies=0\nremote.replies=0\n");
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 0);
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 0);
}

TEST_F(BrokerAccess, ServerErrorStatusFails) {
    server_->Control("access.error=7\nremote.error=14\n");
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 7);
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 14);
}

TEST_F(BrokerAccess, NonZeroStatusIsReturnedAsItIs) {
    for (int status : {2, 5, 65536, -1}) {
        server_->Control("access.status=" + std::to_string(status) +
                         "\nremote.status=" + std::to_string(status) + "\n");
        zkcgrpc::CredentialsReply a = client_.RequestAccess(credentials());
        EXPECT_EQ(a.Status, status);
        EXPECT_EQ(a.Login, "granted-login");
        EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, status);
    }
}

TEST_F(BrokerAccess, MissingFieldsReadEmptyOrZero) {
    server_->Control("access.empty=all\nremote.empty=all\n");
    zkcgrpc::CredentialsReply a = client_.RequestAccess(credentials());
    EXPECT_EQ(a.Status, 0);
    EXPECT_EQ(a.Login, "");
    EXPECT_EQ(a.Passwd, "");
    EXPECT_EQ(a.UriBroker, "");
    zkcgrpc::RemoteInfoReply r = client_.GetRemoteInfo({""});
    EXPECT_EQ(r.PublicAddress, "");
    EXPECT_EQ(r.Timestamp, "");

    server_->Control("access.empty=passwd\n");
    a = client_.RequestAccess(credentials());
    EXPECT_EQ(a.Login, "granted-login");
    EXPECT_EQ(a.Passwd, "");
    EXPECT_EQ(a.UriBroker, "ssl://127.0.0.1:8883");
}

TEST_F(BrokerAccess, WrongHashIsRefusedByTheStandIn) {
    EXPECT_EQ(failureCode([&] {
                  client_.RequestAccess({kLogin, credentials("A1B2C3D4E5F7").Hmash});
              }),
              16);
    EXPECT_EQ(server_->Calls("RequestAccess").back()["hmash_ok"], false);
}

TEST_F(BrokerAccess, DeadlineEndsALateAnswer) {
    server_->Control("access.delay_s=5\n");
    Use({{"access_deadline_s", "0.5"}});
    auto start = Clock::now();
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 4);  // DEADLINE_EXCEEDED
    EXPECT_LT(Clock::now() - start, 4s);

    server_->Control("access.delay_s=0.2\n");
    Use({{"access_deadline_s", "10"}});
    EXPECT_EQ(client_.RequestAccess(credentials()).Login, "granted-login");
}

TEST_F(BrokerAccess, UnreachablePrimaryFailsWithoutTryingTheFallback) {
    size_t before = server_->Calls().size();
    // Nothing listens on 127.0.0.2; the fallback would reach the stand-in.
    Use({{"access_host", "127.0.0.2"}, {"access_fallback_host", "127.0.0.1"}});
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 14);  // UNAVAILABLE
    EXPECT_EQ(server_->Calls().size(), before);
}

TEST_F(BrokerAccess, UndialablePrimaryFallsBack) {
    size_t before = server_->Calls().size();
    Use({{"access_host", "ipv4:999.0.0.1"}, {"access_fallback_host", "localhost"}});
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, 0);
    EXPECT_EQ(server_->Calls().size(), before + 1);

    Use({{"access_host", "ipv4:999.0.0.1"}, {"access_fallback_host", "ipv4:999.0.0.1"}});
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 3);  // INVALID_ARGUMENT
}

TEST_F(BrokerAccess, TlsMaterialIsChecked) {
    const std::string pki = box_->dir + "/pki/";
    qt::WriteFile(box_->dir + "/no-certs.pem", "not a certificate\n");
    struct Case {
        std::map<std::string, std::string> settings;
        const char* why;
    } cases[] = {
        {{{"access_ca_file", pki + "other-ca.pem"}}, "server certificate from an untrusted CA"},
        {{{"access_cert_file", pki + "other-device.pem"},
          {"access_key_file", pki + "other-device.key"}},
         "client certificate the server does not trust"},
        {{{"access_key_file", pki + "cloud.key"}}, "certificate and key that are no pair"},
        {{{"access_ca_file", box_->dir + "/no-certs.pem"}}, "CA file without certificates"},
        {{{"access_ca_file", box_->dir + "/absent.pem"}}, "missing CA file"},
        {{{"access_host", "localhost"}, {"access_ca_file", pki + "ca.pem"}},
         "control: this one succeeds"},
    };
    for (const auto& c : cases) {
        Use(c.settings);
        bool failed = false;
        try {
            client_.GetRemoteInfo({"m"});
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, std::string(c.why).rfind("control", 0) != 0) << c.why;
    }
}

TEST(BrokerAccessUntrusted, ServerWithUntrustedCertificateFails) {
    qt::Sandbox box;
    qt::MakePki(box);
    qt::AccessServer other(box, {}, "other-server");
    box.WriteSettings({{"access_port", std::to_string(other.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    EXPECT_THROW(client.RequestAccess({kLogin, zkchashcust::ZelkorHashCustom(kLogin).HashString()}),
                 zkcgrpc::RpcError);
    EXPECT_TRUE(other.Calls().empty());
    zkcsettings::Install(zkcsettings::Settings{});
}

TEST(BrokerAccessStandIn, GrantsGiveEachGatewayItsOwnLoginAndRefuseOthers) {
    qt::Sandbox box;
    qt::MakePki(box);
    qt::WriteFile(box.dir + "/grants",
                  "A1B2C3D4E5F6 gw_a1b2c3d4e5f6 first-secret\n"
                  "\n"
                  "0A0B0C0D0E0F gw_0a0b0c0d0e0f second-secret\n");
    qt::AccessServer server(
        box, qt::AccessServer::GrantFile{box.dir + "/grants", "ssl://127.0.0.1:8883"});
    box.WriteSettings({{"access_port", std::to_string(server.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    auto ask = [&](const std::string& login) {
        return client.RequestAccess({login, zkchashcust::ZelkorHashCustom(login).HashString()});
    };
    const struct {
        const char* asked;
        const char* login;
        const char* passwd;
    } grants[] = {{"0A0B0C0D0E0F", "gw_0a0b0c0d0e0f", "second-secret"},
                  {"A1B2C3D4E5F6", "gw_a1b2c3d4e5f6", "first-secret"}};
    for (const auto& g : grants) {
        zkcgrpc::CredentialsReply r = ask(g.asked);
        EXPECT_EQ(r.Login, g.login) << g.asked;
        EXPECT_EQ(r.Passwd, g.passwd) << g.asked;
        EXPECT_EQ(r.UriBroker, "ssl://127.0.0.1:8883") << g.asked;
    }
    try {
        ask("FFFFFFFFFFFF");
        ADD_FAILURE() << "a login without a grant was answered";
    } catch (const zkcgrpc::RpcError& e) {
        EXPECT_EQ(e.Code, 7);  // PERMISSION_DENIED
    }
    EXPECT_EQ(server.Calls("RequestAccess").size(), 3u);
    zkcsettings::Install(zkcsettings::Settings{});
}

TEST(BrokerAccessStandIn, FailFirstCountsCallsSinceStart) {
    qt::Sandbox box;
    qt::MakePki(box);
    qt::AccessServer server(box);
    server.Control("remote.fail_first=3\n");
    box.WriteSettings({{"access_port", std::to_string(server.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    for (int i = 0; i < 3; ++i) EXPECT_THROW(client.GetRemoteInfo({"m"}), zkcgrpc::RpcError) << i;
    EXPECT_EQ(client.GetRemoteInfo({"m"}).PublicAddress, "127.0.0.1");
    auto calls = server.Calls("GetRemoteInfo");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["code"], 14);
    EXPECT_EQ(calls[3]["code"], 0);
    zkcsettings::Install(zkcsettings::Settings{});
}

}  // namespace
