#include "components/zkchttpboa/zkchttpboa.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "testing/sandbox.hpp"
#include "webform/webform_testing.hpp"

namespace {

using zkchttpboa::BoaServer;
using zkchttpboa::BuildBody;
using zkchttpboa::CalculateChecksum;
using zkchttpboa::EncodeForm;
using zkchttpboa::Form;

const std::string kFormPath = "/boaform/admin/formWlbandsteering";

TEST(CalculateChecksum, KnownValues) {
    struct Case {
        std::string text;
        uint32_t want;
    } cases[] = {
        {"abc", 15261},
        {"", 65535},
        {"a", 40703},               // 0x61000000
        {"ab", 40605},              // 0x61620000
        {"abcd", 15161},            // one whole word 0x61626364
        {"~~~~~~~~", 1543},         // fold 0x1F9F8: its carry is dropped, not added back
        {"\xc3\xa9", 5887},         // U+00E9 is one code point, not two bytes
        {"\x7f\x7f\x7f\x7f", 257},  // 0x7F7F + 0x7F7F = 0xFEFE
        {std::string("\x7f\x7f\x7f\x7f\0\xc2\x80\0\xc2\x81", 10), 0},
        {"\xff", 767},  // an invalid byte counts as U+FFFD: 0xFD000000
    };
    for (const auto& c : cases) EXPECT_EQ(CalculateChecksum(c.text), c.want) << c.text;
}

TEST(EncodeForm, NamesSortedValuesEscaped) {
    struct Case {
        Form form;
        std::string want;
    } cases[] = {
        {{{"submit-url", {"/wlbandsteering.asp"}}, {"save", {"Apply Changes"}}},
         "save=Apply+Changes&submit-url=%2Fwlbandsteering.asp"},
        {{}, ""},
        {{{"k", {"a&b=c+d%e"}}}, "k=a%26b%3Dc%2Bd%25e"},
        {{{"ssid", {"caf\xc3\xa9 net"}}}, "ssid=caf%C3%A9+net"},
        {{{"x", {"AZaz09-_.~"}}, {"a b", {""}}}, "a+b=&x=AZaz09-_.~"},
        {{{"k", {"1", "2"}}}, "k=1&k=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeForm(c.form), c.want);
}

TEST(BuildBody, FlagOverTheFormAndItsTrailingAmpersand) {
    const std::string form = "save=Apply+Changes&submit-url=%2Fwlbandsteering.asp&";
    EXPECT_EQ(BuildBody({{"save", {"Apply Changes"}}, {"submit-url", {"/wlbandsteering.asp"}}}),
              form + "postSecurityFlag=" + std::to_string(CalculateChecksum(form)));
    // The empty form still carries the separator and the flag: 0x26000000.
    EXPECT_EQ(BuildBody({}), "&postSecurityFlag=55807");
}

// A form the stand-in accepts and stores.
Form wifiForm(const std::string& ssid) {
    return {{"confpass24", {"secret pass"}},
            {"en_high_wlan2G_security", {"0"}},
            {"newpass24", {"secret pass"}},
            {"save", {"Apply Changes"}},
            {"ssid24g1", {ssid}},
            {"sta_control", {"1"}},
            {"submit-url", {"/wlbandsteering.asp"}}};
}

TEST(BoaServerPost, SendsTheSignedFormWithTheTokenAndFollowsTheRedirect) {
    quorvan_testing::Sandbox box;
    webform_testing::WebFormServer server(box);
    const Form form = wifiForm("Home & <Garden>");

    auto [response, body] = BoaServer().Post(kFormPath, form);

    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.Url,
              "http://127.0.0.1:" + std::to_string(server.Port()) + "/wlbandsteering.asp");
    EXPECT_NE(body.find("Band steering settings"), std::string::npos) << body;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, kFormPath);
    EXPECT_EQ(post.body, BuildBody(form));
    EXPECT_EQ(post.Header("Authorization"), std::string(64, 'a'));
    EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.Header("Content-Length"), std::to_string(BuildBody(form).size()));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/wlbandsteering.asp");
    // The stand-in accepted the flag and the token: the values are stored.
    const std::string store = quorvan_testing::ReadFile(box.dir + "/flash.store");
    EXPECT_NE(store.find("WLAN1_SSID=Home & <Garden>\n"), std::string::npos) << store;
}

TEST(BoaServerPost, AnyStatusIsANormalReturn) {
    quorvan_testing::Sandbox box;
    webform_testing::WebFormServer server(box);

    server.SetMode("500");
    auto [failed, failedBody] = BoaServer().Post(kFormPath, wifiForm("x"));
    EXPECT_EQ(failed.StatusCode, 500);
    EXPECT_NE(failedBody.find("Internal Server Error"), std::string::npos);

    server.SetMode("");
    box.WriteSettings(
        {{"web_port", std::to_string(server.Port())}, {"web_token", std::string(64, 'b')}});
    box.Install();
    auto [refused, refusedBody] = BoaServer().Post(kFormPath, wifiForm("y"));
    EXPECT_EQ(refused.StatusCode, 403);
    EXPECT_FALSE(quorvan_testing::Exists(box.dir + "/flash.store"));
}

TEST(BoaServerPost, NoServerRaises) {
    quorvan_testing::Sandbox box;
    // A port bound but not listening refuses connections for sure.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    box.WriteSettings({{"web_port", std::to_string(ntohs(addr.sin_port))}});
    box.Install();

    EXPECT_THROW(BoaServer().Post(kFormPath, wifiForm("x")), zkchttpboa::HttpError);
    ::close(fd);
}

TEST(BoaServerPost, AServerThatNeverAnswersTimesOut) {
    quorvan_testing::Sandbox box;
    webform_testing::WebFormServer server(box, {{"web_timeout_s", "1"}});
    server.SetMode("hang");

    auto start = std::chrono::steady_clock::now();
    try {
        BoaServer().Post(kFormPath, wifiForm("x"));
        ADD_FAILURE() << "Post returned";
    } catch (const zkchttpboa::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The peak resident size of this process, kB.
long peakKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(BoaServerPost, AnAnswerThatNeverEndsFailsThePostAtTheCap) {
    quorvan_testing::Sandbox box;
    webform_testing::WebFormServer server(box, {{"web_timeout_s", "2"}});
    // The first post opens the HTTP module and sets up its libraries, which
    // costs some megabytes once; only what the endless answer adds counts.
    BoaServer().Post(kFormPath, wifiForm("x"));
    server.SetMode("stream");
    const long before = peakKb();

    const auto start = std::chrono::steady_clock::now();
    try {
        BoaServer().Post(kFormPath, wifiForm("x"));
        ADD_FAILURE() << "Post returned";
    } catch (const zkchttpboa::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("the answer's body is larger than 65536 bytes"),
                  std::string::npos)
            << e.what();
    }
    // At once, not at the time-out, and without keeping what was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_LT(peakKb() - before, 8 * 1024);
    server.SetMode("");
}

// The connection of a post in progress is close-on-exec: a program the agent
// starts meanwhile does not hold it. (The library's own socket pair for
// waking itself is not reached from here; the command runner closes every
// descriptor past 2 in the programs it starts.)
TEST(BoaServerPost, ItsConnectionIsCloseOnExec) {
    quorvan_testing::Sandbox box;
    webform_testing::WebFormServer server(box, {{"web_timeout_s", "10"}});
    server.SetMode("hang");
    auto sockets = [] {
        std::vector<int> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:", 0) != 0) continue;
            const int fd = std::stoi(e.path().filename());
            int domain = 0;
            socklen_t len = sizeof domain;
            if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
                (domain == AF_INET || domain == AF_INET6))
                out.push_back(fd);
        }
        return out;
    };
    const auto before = sockets();
    auto post = std::async(std::launch::async, [] {
        try {
            BoaServer().Post(kFormPath, wifiForm("x"));
        } catch (const zkchttpboa::HttpError&) {
            // The server was let go early, or timed out: the connection was
            // what this test looked at.
        }
    });
    std::vector<int> opened;
    EXPECT_TRUE(quorvan_testing::WaitFor(
        [&] {
            opened.clear();
            for (int fd : sockets()) {
                if (std::find(before.begin(), before.end(), fd) == before.end())
                    opened.push_back(fd);
            }
            return !opened.empty();
        },
        std::chrono::seconds(5)));
    for (int fd : opened) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
    server.SetMode("");
    post.wait();
}

}  // namespace
