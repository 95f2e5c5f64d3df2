// The broker-access client against the stand-in server, a gRPC C++ service,
// over mutual TLS on loopback.
#include "components/zkcgrpc/zkcgrpc.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "access-server/accessserver_testing.hpp"
#include "components/zkchashcust/zkchashcust.hpp"
#include "testing/sandbox.hpp"
#include "testing/tlsserver.hpp"

namespace qt = quorvan_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The HTTP library's description of itself, as the HTTP module sees it: this
// binary exports its own curl_version_info, which the module (opened later)
// binds to before the library's. It passes the library's answer through,
// or, while a test sets `libraryStandIn`, that answer with the TLS library
// and the HTTP/2 feature replaced.
struct LibraryStandIn {
    // A null version stands for a library built without TLS.
    const char* ssl_version;
    bool http2;
};
// Null means that the real answer passes through. Otherwise it points at a case owned by the
// running test, which must clear it before that case goes out of scope.
std::atomic<const LibraryStandIn*> libraryStandIn{nullptr};

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
    // The library is the module's, loaded with it and out of this binary's
    // reach by name: its own handle finds its function.
    using Real = curl_version_info_data* (*)(CURLversion);
    // With RTLD_NOLOAD a handle is returned only if the library is already loaded. It adds a
    // reference, which dlclose drops again below without unloading the library, since the module
    // still holds its own.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    const auto real =
        library ? reinterpret_cast<Real>(::dlsym(library, "curl_version_info")) : nullptr;
    if (library) ::dlclose(library);
    if (!real) return nullptr;
    curl_version_info_data* info = real(age);
    const LibraryStandIn* standIn = libraryStandIn.load();
    if (!standIn || !info) return info;
    // The library's own structure must stay unchanged, and the returned pointer must remain valid
    // after the return, so the altered answer lives in a copy per thread.
    static thread_local curl_version_info_data copy;
    copy = *info;
    copy.ssl_version = standIn->ssl_version;
    // Only the HTTP/2 bit is set or cleared; the other features stay as the library reports them.
    copy.features = standIn->http2 ? (copy.features | CURL_VERSION_HTTP2)
                                   : (copy.features & ~CURL_VERSION_HTTP2);
    return &copy;
}

namespace {

const char* kLogin = "A1B2C3D4E5F6";

// One sandbox and one server process serve the whole suite, as starting them for each test would
// be slow. SetUp puts the server's script and the settings back to their defaults, so what one
// test changes does not reach the next. The server's record of calls does carry over, which is why
// the tests compare counts with an earlier figure or look at the last call.
class BrokerAccess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        box_ = new qt::Sandbox();
        // The certificates must exist before the server starts, since the server is built on this
        // sandbox.
        qt::MakePki(*box_);
        server_ = new qt::AccessServer(*box_,
                                       {"granted-login", "granted-passwd", "ssl://127.0.0.1:8883"});
    }
    static void TearDownTestSuite() {
        // The server goes first because it was given the sandbox, and the settings are then reset
        // so that later suites do not see paths of a sandbox that is gone.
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
        // emplace leaves an existing entry alone, so a test that names access_port itself keeps
        // its value. Otherwise the port argument is used, and 0 selects the shared server's port.
        overrides.emplace("access_port", std::to_string(port ? port : server_->Port()));
        box_->WriteSettings(overrides);
        box_->Install();
    }
    // Pairs the login with the hash computed from it, which is what the server checks.
    static zkcgrpc::Credentials credentials(const std::string& login = kLogin) {
        return {login, zkchashcust::ZelkorHashCustom(login).HashString()};
    }
    // The failure code of a call expected to fail with an RpcError.
    template <class Call>
    static int failureCode(Call call) {
        // Only an RpcError is caught; any other exception leaves the helper and fails the test.
        // The -1 returned when nothing was thrown cannot be mistaken for code 0, which a stream
        // without a reply yields.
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

TEST_F(BrokerAccess, RequestAccessReturnsTheGrant) {
    // Earlier tests may have made calls already, so the count is compared with this figure and not
    // with a fixed number.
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
    // The server learnt the call's deadline (the sandbox's is 60 s).
    const double deadline = calls.back()["deadline_s"];
    // The server sees the time left, which is a little less than what the settings allow, so a
    // range is checked.
    EXPECT_GT(deadline, 50);
    EXPECT_LE(deadline, 60);
}

TEST_F(BrokerAccess, GetRemoteInfoReturnsTheCallersAddress) {
    zkcgrpc::RemoteInfoReply r = client_.GetRemoteInfo({"00:11:22:33:44:55"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.PublicAddress, "127.0.0.1");
    // The time differs from run to run, so only the length of the text is checked.
    EXPECT_EQ(r.Timestamp.size(), 20u) << r.Timestamp;
    EXPECT_EQ(server_->Calls("GetRemoteInfo").back()["macAddress"], "00:11:22:33:44:55");
}

TEST_F(BrokerAccess, OnlyTheFirstOfTwoRepliesIsReturned) {
    // The stand-in's second reply carries status + 1000.
    server_->Control("access.replies=2\nremote.replies=2\naccess.status=7\n");
    // The second reply would carry 1007 here and 1000 for the other method, so 7 and 0 can come
    // only from the first.
    EXPECT_EQ(client_.RequestAccess(credentials()).Status, 7);
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, 0);
    // Shows that the server really had two replies to send, without which the checks above would
    // prove little.
    EXPECT_EQ(server_->Calls("RequestAccess").back()["replies"], 2);
}

TEST_F(BrokerAccess, StreamWithoutReplyFails) {
    server_->Control("access.replies=0\nremote.replies=0\n");
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 0);
    // Written out to check the text as well: this failure has no "rpc error" part, because the
    // stream itself ended normally.
    try {
        client_.GetRemoteInfo({"m"});
        ADD_FAILURE() << "a stream without a reply was answered";
    } catch (const zkcgrpc::RpcError& e) {
        EXPECT_EQ(e.Code, 0);
        EXPECT_STREQ(e.what(), "GetRemoteInfo: the stream ended without a reply");
    }
}

TEST_F(BrokerAccess, RepliesAreTakenUpToTheReceiveLimitAndMustBeUtf8) {
    // The limit applies to the whole message, 4 << 20 = 4,194,304 bytes. A password of limit - 100
    // leaves room for the login of 13 bytes, the address of 20 and a few bytes of tags and
    // lengths. One of limit + 1 is too large by itself.
    const size_t limit = zkcgrpc::kReceiveLimit;
    struct Case {
        std::string control;
        int code;  // -1: answered
        size_t passwdSize;
    } cases[] = {
        {"access.passwd_size=1100000\n", -1, 1100000},
        {"access.passwd_size=" + std::to_string(limit - 100) + "\n", -1, limit - 100},
        {"access.passwd_size=" + std::to_string(limit + 1) + "\n", 8, 0},  // RESOURCE_EXHAUSTED
        {"access.passwd=ok\xff\n", 13, 0},                                 // INTERNAL
    };
    for (const auto& c : cases) {
        server_->Control(c.control);
        // Taken anew for each row so that the check at the end of the loop can show that a refused
        // reply does not lead to a second attempt.
        const size_t before = server_->Calls("RequestAccess").size();
        if (c.code < 0) {
            EXPECT_EQ(client_.RequestAccess(credentials()).Passwd.size(), c.passwdSize)
                << c.control.size();
        } else {
            try {
                client_.RequestAccess(credentials());
                ADD_FAILURE() << "answered: " << c.code;
            } catch (const zkcgrpc::RpcError& e) {
                EXPECT_EQ(e.Code, c.code);
                // The failure names the field, never its value.
                EXPECT_EQ(std::string(e.what()).find("ok\xff"), std::string::npos);
            }
        }
        // Made once, whatever the outcome.
        EXPECT_EQ(server_->Calls("RequestAccess").size(), before + 1) << c.code;
    }
}

TEST_F(BrokerAccess, ServerErrorStatusFails) {
    // The two methods are given different codes, so an answer taken from the wrong one would be
    // noticed.
    server_->Control("access.error=7\nremote.error=14\n");
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 7);
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 14);
}

// The server's status message reaches failure texts, the error log and the
// status channel: no control byte of it gets there, nor more than a bounded
// part of it.
TEST_F(BrokerAccess, TheServersStatusMessageIsCleanedAndCut) {
    // Sets a percent-encoded status message on the server and returns the whole failure text. The
    // code must stay 13 whatever the message holds.
    auto text = [&](const std::string& message) {
        server_->Control("access.error=13\naccess.error_message=" + message + "\n");
        try {
            client_.RequestAccess(credentials());
        } catch (const zkcgrpc::RpcError& e) {
            EXPECT_EQ(e.Code, 13);
            return std::string(e.what());
        }
        ADD_FAILURE() << "the call did not fail";
        return std::string();
    };
    // Each control byte turns into one question mark: the line break gives two, the escape one,
    // and the zero byte, tab and delete together three. The printable rest of the escape sequence
    // stays.
    EXPECT_EQ(text("boom%0D%0AError: forged line%1B[31m%00%09%7F end"),
              "RequestAccess: rpc error: code = 13 desc = boom??Error: forged line?[31m??? end");
    // 1,000 letters and a two-byte character at the cut.
    const std::string cut = text(std::string(511, 'y') + "%C3%A9" + std::string(1000, 'z'));
    // The cut falls at 512 bytes. After 511 letters the two-byte character would take bytes 512
    // and 513, so it is dropped whole instead of being split, and 511 letters remain. The plain
    // text below keeps the full 512.
    EXPECT_EQ(cut, "RequestAccess: rpc error: code = 13 desc = " + std::string(511, 'y') + "...");
    EXPECT_EQ(text(std::string(2000, 'w')),
              "RequestAccess: rpc error: code = 13 desc = " + std::string(512, 'w') + "...");
}

TEST_F(BrokerAccess, NonZeroStatusIsReturnedAsItIs) {
    // The value 65536 would turn into 0 if the status were narrowed to 16 bits anywhere on the
    // way, and -1 shows that the sign is kept.
    for (int status : {2, 5, 65536, -1}) {
        server_->Control("access.status=" + std::to_string(status) +
                         "\nremote.status=" + std::to_string(status) + "\n");
        zkcgrpc::CredentialsReply a = client_.RequestAccess(credentials());
        EXPECT_EQ(a.Status, status);
        // The other fields are filled in even when the status reports a refusal.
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
    // The address asked about is empty too, so the request itself encodes to no bytes at all and
    // must still be accepted.
    zkcgrpc::RemoteInfoReply r = client_.GetRemoteInfo({""});
    EXPECT_EQ(r.PublicAddress, "");
    EXPECT_EQ(r.Timestamp, "");

    // With a single field left out, its neighbours must still land in their own strings.
    server_->Control("access.empty=passwd\n");
    a = client_.RequestAccess(credentials());
    EXPECT_EQ(a.Login, "granted-login");
    EXPECT_EQ(a.Passwd, "");
    EXPECT_EQ(a.UriBroker, "ssl://127.0.0.1:8883");
}

TEST_F(BrokerAccess, WrongHashIsRefusedByTheStandIn) {
    // The hash belongs to a login that differs in its last digit only. Code 16 is UNAUTHENTICATED.
    EXPECT_EQ(failureCode([&] {
                  client_.RequestAccess({kLogin, credentials("A1B2C3D4E5F7").Hmash});
              }),
              16);
    // The call was recorded, so the refusal came from the server and not from a check in the
    // client.
    EXPECT_EQ(server_->Calls("RequestAccess").back()["hmash_ok"], false);
}

TEST_F(BrokerAccess, DeadlineEndsALateAnswer) {
    // The answer would take 5 seconds and the deadline is 1, so ending in under 4 shows that the
    // client stopped waiting. The second half shows that a delay shorter than the deadline does no
    // harm.
    server_->Control("access.delay_s=5\n");
    Use({{"access_deadline_s", "1"}});
    auto start = Clock::now();
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 4);  // DEADLINE_EXCEEDED
    EXPECT_LT(Clock::now() - start, 4s);

    server_->Control("access.delay_s=0.2\n");
    Use({{"access_deadline_s", "10"}});
    EXPECT_EQ(client_.RequestAccess(credentials()).Login, "granted-login");
}

TEST_F(BrokerAccess, UnreachablePrimaryFailsWithoutTryingTheFallback) {
    // Counts the calls of all methods, so one that reached the server through the fallback would
    // be noticed at the end.
    size_t before = server_->Calls().size();
    // Nothing listens on 127.0.0.2 or on ::1 (an address literal, bracketed
    // in the target); the fallback would reach the stand-in.
    for (const char* host : {"127.0.0.2", "::1"}) {
        // A refused connection still counts as dialled, as the target itself was acceptable, so
        // the working fallback is left alone and the call ends with 14.
        Use({{"access_host", host}, {"access_fallback_host", "127.0.0.1"}});
        auto start = Clock::now();
        EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 14) << host;  // UNAVAILABLE
        EXPECT_LT(Clock::now() - start, 10s) << host;
    }
    EXPECT_EQ(server_->Calls().size(), before);
}

TEST_F(BrokerAccess, ServerWithoutHttp2FailsAtOnce) {
    // A server of HTTP/1.1 only: it chooses no protocol and answers nothing,
    // as one would that waits for a request line.
    const std::string pki = box_->dir + "/pki/";
    qt::TlsServer http1({pki + "server.pem", pki + "server.key", "", false});
    // The host name is used here, and the port is that of the HTTP/1.1 server instead of the
    // shared one.
    Use({{"access_host", "localhost"}}, http1.Port());
    auto start = Clock::now();
    EXPECT_EQ(failureCode([&] { client_.RequestAccess(credentials()); }), 14);  // UNAVAILABLE
    EXPECT_LT(Clock::now() - start, 10s);  // the deadline is 60 s
    // The protocol list of the TLS handshake puts a length byte before each name, so offering
    // HTTP/2 alone is the three bytes 2, 'h' and '2'. The explicit length makes the comparison
    // cover exactly those.
    EXPECT_EQ(http1.Offered(), std::string("\x02h2", 3)) << "HTTP/2 is the only protocol offered";
    EXPECT_EQ(http1.RequestBytes(), 0u) << "a request was sent to a server of HTTP/1.1";
}

// An HTTP/2 server that is not the gRPC service (a proxy, a balancer, a
// service of another kind): its answer, whatever the request, is the test's.
class OtherHttp2Server {
  public:
    // Starts the process and waits until it has printed a whole line, which holds its port.
    // Waiting for the line end matters, because a number read too early could be cut short. The
    // constructor throws with the process's error output if no line comes within 30 seconds.
    OtherHttp2Server(const qt::Sandbox& box, std::vector<std::string> answer)
        : process_(command(box, std::move(answer)), {}, box.dir) {
        if (!qt::WaitFor([&] { return process_.Stdout().find('\n') != std::string::npos; }, 30s))
            throw std::runtime_error("the HTTP/2 server did not start: " + process_.Stderr());
        port_ = std::stoi(process_.Stdout());
    }
    int Port() const { return port_; }

  private:
    // Static because it runs while the process member is still being initialized. The answer's
    // options are appended after the fixed ones, in the order given.
    static std::vector<std::string> command(const qt::Sandbox& box,
                                            std::vector<std::string> answer) {
        // Debian's own interpreter, where its HTTP/2 package is installed.
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         qt::SourceDir() + "/test/testing/h2answer.py",
                                         "--cert",
                                         box.dir + "/pki/server.pem",
                                         "--key",
                                         box.dir + "/pki/server.key"};
        argv.insert(argv.end(), answer.begin(), answer.end());
        return argv;
    }
    qt::Process process_;
    int port_ = 0;
};

TEST_F(BrokerAccess, AnswersThatAreNotGrpcFailWithTheCodeTheyStandFor) {
    // In hexadecimal, a gRPC message prefix of one flag byte and a four-byte length, most
    // significant byte first, and then the message.
    const std::string compressedReply =
        "0100000002"
        "0a00";  // flag 1, 2 bytes
    // The options describe the answer the server gives, and the description is what must follow
    // "desc = " in the failure text.
    struct Case {
        std::vector<std::string> answer;
        int code;
        std::string desc;
    } cases[] = {
        // No grpc-status: the HTTP status says what happened.
        {{"--status", "400", "--header", "content-type=text/plain"}, 13, "HTTP status 400"},
        {{"--status", "401"}, 16, "HTTP status 401"},
        {{"--status", "403"}, 7, "HTTP status 403"},
        {{"--status", "404", "--header", "content-type=text/html", "--body-hex", "6e6f"},
         12,
         "HTTP status 404"},
        {{"--status", "429"}, 14, "HTTP status 429"},
        {{"--status", "502"}, 14, "HTTP status 502"},
        {{"--status", "503", "--header", "content-type=text/plain"}, 14, "HTTP status 503"},
        {{"--status", "504"}, 14, "HTTP status 504"},
        {{"--status", "500"}, 2, "HTTP status 500"},
        {{"--status", "200", "--header", "content-type=text/html", "--body-hex", "6869"},
         2,
         "an answer of content type \"text/html\""},
        // A status in the headers wins over the HTTP status.
        {{"--status", "503", "--header", "content-type=application/grpc", "--header",
          "grpc-status=8", "--header", "grpc-message=too%20many"},
         8,
         "too many"},
        // A compressed reply, though the client offered no compression.
        {{"--status", "200", "--header", "content-type=application/grpc", "--body-hex",
          compressedReply, "--trailer", "grpc-status=0"},
         13,
         "a compressed reply, though the client offered no compression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answer));
        // A new server on a port of its own is started for each row and stopped at the end of the
        // iteration.
        OtherHttp2Server other(*box_, c.answer);
        Use({{"access_host", "localhost"}}, other.Port());
        try {
            client_.GetRemoteInfo({"m"});
            ADD_FAILURE() << "the call succeeded";
        } catch (const zkcgrpc::RpcError& e) {
            EXPECT_EQ(e.Code, c.code);
            // The whole text is compared: a 404 must read "GetRemoteInfo: rpc error: code = 12
            // desc = HTTP status 404".
            EXPECT_EQ(e.what(), "GetRemoteInfo: rpc error: code = " + std::to_string(c.code) +
                                    " desc = " + c.desc);
        }
    }
}

TEST_F(BrokerAccess, AnHttpLibraryNotOnOpenSsl3WithHttp2IsRefusedBeforeDialling) {
    const size_t before = server_->Calls().size();
    // Each row misses one requirement: another TLS library, an OpenSSL before version 3, a
    // suitable OpenSSL without HTTP/2, or no TLS library at all.
    const LibraryStandIn cases[] = {
        {"mbedTLS/3.4.0", true},  {"wolfSSL/5.5.4", true},  {"GnuTLS/3.7.9", true},
        {"OpenSSL/1.1.1w", true}, {"LibreSSL/3.8.2", true}, {"OpenSSL/3.0.11", false},
        {nullptr, true},
    };
    for (const LibraryStandIn& c : cases) {
        const std::string label = std::string(c.ssl_version ? c.ssl_version : "no TLS") +
                                  (c.http2 ? "" : " without HTTP/2");
        libraryStandIn = &c;
        // Holds a copy of the failure, because the caught object is gone once the handler ends and
        // the checks come later.
        std::optional<zkcgrpc::RpcError> failure;
        try {
            client_.RequestAccess(credentials());
        } catch (const zkcgrpc::RpcError& e) {
            failure = e;
        }
        // Cleared before the assertions: a failing ASSERT_TRUE returns from the test, and the
        // pointer would then refer to an array that no longer exists.
        libraryStandIn = nullptr;
        ASSERT_TRUE(failure) << label << ": the call went ahead";
        EXPECT_EQ(failure->Code, 3) << label;  // INVALID_ARGUMENT: not dialled
        const std::string text = failure->what();
        EXPECT_NE(text.find("need libcurl on OpenSSL 3 with HTTP/2, not libcurl "),
                  std::string::npos)
            << label << ": " << text;
        EXPECT_NE(text.find(c.ssl_version ? c.ssl_version : "no TLS library"), std::string::npos)
            << label << ": " << text;
    }
    EXPECT_EQ(server_->Calls().size(), before) << "a refused library reached the service";
    // The library itself will do.
    EXPECT_EQ(client_.RequestAccess(credentials()).Status, 0);
    // Exactly one call is added, by the real library, so the earlier refusals are not remembered.
    EXPECT_EQ(server_->Calls().size(), before + 1);
}

TEST_F(BrokerAccess, UndialablePrimaryFallsBack) {
    size_t before = server_->Calls().size();
    // An IPv4 number cannot exceed 255, so this target is refused before any connection is tried.
    // That is the one kind of failure that moves the call on to the fallback.
    Use({{"access_host", "ipv4:999.0.0.1"}, {"access_fallback_host", "localhost"}});
    EXPECT_EQ(client_.GetRemoteInfo({"m"}).Status, 0);
    EXPECT_EQ(server_->Calls().size(), before + 1);

    Use({{"access_host", "ipv4:999.0.0.1"}, {"access_fallback_host", "ipv4:999.0.0.1"}});
    // When both targets are refused there is nothing left to try, and the call reports 3.
    EXPECT_EQ(failureCode([&] { client_.GetRemoteInfo({"m"}); }), 3);  // INVALID_ARGUMENT
}

TEST_F(BrokerAccess, TlsMaterialIsChecked) {
    const std::string pki = box_->dir + "/pki/";
    // This file can be read but holds no PEM block, so it gets past the reading and is refused for
    // yielding no root.
    qt::WriteFile(box_->dir + "/no-certs.pem", "not a certificate\n");
    // The text doubles as the expectation: a row whose text starts with "control" must succeed,
    // the others must fail.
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
            // Some rows fail while the files are checked, with a std::runtime_error, and others in
            // the handshake, with an RpcError, so the handler takes their common base.
            client_.GetRemoteInfo({"m"});
        } catch (const std::exception&) {
            failed = true;
        }
        // The comparison is true for the rows expected to fail. The control row guards against a
        // setup in which everything fails for some unrelated reason.
        EXPECT_EQ(failed, std::string(c.why).rfind("control", 0) != 0) << c.why;
    }
}

// Uses a sandbox and server of its own, because the server must be started under another identity
// than the shared one.
TEST(BrokerAccessUntrusted, ServerWithUntrustedCertificateFails) {
    qt::Sandbox box;
    qt::MakePki(box);
    qt::AccessServer other(box, {}, "other-server");
    box.WriteSettings({{"access_port", std::to_string(other.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    try {
        client.RequestAccess({kLogin, zkchashcust::ZelkorHashCustom(kLogin).HashString()});
        ADD_FAILURE() << "a server that did not prove who it is was answered";
    } catch (const zkcgrpc::RpcError& e) {
        EXPECT_EQ(e.Code, 14);  // UNAVAILABLE
    }
    // The handshake fails before the request is sent, so the server records no call and never
    // receives the credentials.
    EXPECT_TRUE(other.Calls().empty());
    // The sandbox is local to the test, so the settings that point into it are reset before it
    // goes away.
    zkcsettings::Install(zkcsettings::Settings{});
}

TEST(BrokerAccessStandIn, GrantsGiveEachGatewayItsOwnLoginAndRefuseOthers) {
    qt::Sandbox box;
    qt::MakePki(box);
    // Each line gives the login asked for, the login granted and its password. The blank line
    // between the two entries must be skipped without ending the list.
    qt::WriteFile(box.dir + "/grants",
                  "A1B2C3D4E5F6 gw_a1b2c3d4e5f6 first-secret\n"
                  "\n"
                  "0A0B0C0D0E0F gw_0a0b0c0d0e0f second-secret\n");
    qt::AccessServer server(
        box, qt::AccessServer::GrantFile{box.dir + "/grants", "ssl://127.0.0.1:8883"});
    box.WriteSettings({{"access_port", std::to_string(server.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    // Sends a matching hash each time, so a refusal can only concern the missing grant.
    auto ask = [&](const std::string& login) {
        return client.RequestAccess({login, zkchashcust::ZelkorHashCustom(login).HashString()});
    };
    // Asked in the reverse order of the file, so a server that simply handed out the first or the
    // next line would fail.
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
    // Two granted calls and one refused: a refusal is recorded like any other call.
    EXPECT_EQ(server.Calls("RequestAccess").size(), 3u);
    zkcsettings::Install(zkcsettings::Settings{});
}

TEST(BrokerAccessStandIn, FailFirstCountsCallsSinceStart) {
    qt::Sandbox box;
    qt::MakePki(box);
    qt::AccessServer server(box);
    // A server of its own is needed, since the count starts with the server and earlier calls
    // would use up the failures.
    server.Control("remote.fail_first=3\n");
    box.WriteSettings({{"access_port", std::to_string(server.Port())}});
    box.Install();
    zkcgrpc::GrpcCliBrokerAccess client;
    for (int i = 0; i < 3; ++i) EXPECT_THROW(client.GetRemoteInfo({"m"}), zkcgrpc::RpcError) << i;
    EXPECT_EQ(client.GetRemoteInfo({"m"}).PublicAddress, "127.0.0.1");
    auto calls = server.Calls("GetRemoteInfo");
    // The client does not retry by itself, so three failures and one success make exactly four
    // recorded calls.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["code"], 14);
    EXPECT_EQ(calls[3]["code"], 0);
    zkcsettings::Install(zkcsettings::Settings{});
}

}  // namespace
