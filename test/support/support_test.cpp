// quorvanctl against the whole agent on the simulated gateway and cloud:
// `status` in each stage of the start-up and of the session, `check` on a
// good set-up and on one with a problem of every kind. No output, table or
// JSON, may hold a secret.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "gateway.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "quorvanctl.hpp"
#include "testing/broker.hpp"
#include "testing/tlsserver.hpp"

namespace qt = quorvan_testing;
using faults::Gateway;
using faults::Overrides;
using faults::Seconds;
using Json = nlohmann::json;

namespace {

// The loopback address at the port of a "host:port" setting.
sockaddr_in loopbackAt(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Only the part after the last colon is read, and the host is ignored. Port 0 is fine for a
    // bind, where the kernel then picks a free one.
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the real tool as a process of its own, in the sandbox's folder and with the agent's
// environment, so it meets the same settings and paths as the agent.
Outcome quorvanctl(const Gateway& g, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qt::BinaryDir() + "/cmd/quorvanctl/quorvanctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    qt::Process p(qt::WithEmulator(argv), qt::AgentEnvironment(*g.box), g.box->dir);
    Outcome r;
    // A run that exceeds the minute is recorded as a failure, but the caller still gets an Outcome
    // and goes on with its own checks.
    if (!p.Wait(Seconds(60), &r.status)) ADD_FAILURE() << "quorvanctl did not end";
    // Standard error is added so that the secret search covers it. It also means that a message
    // there would spoil the JSON that status() parses.
    r.out = p.Stdout() + p.Stderr();
    return r;
}

// Every secret of the sandbox: the secret settings, the broker password and
// the body of each private key.
std::vector<std::string> secrets(const Gateway& g) {
    std::vector<std::string> out = {faults::kGrantedPassword};
    for (const char* key : {"storage_key", "web_token", "auth_hash_table",
                            "auth_hash_second_suffix", "auth_hash_first_suffix",
                            "access_hash_prefix", "access_hash_suffix", "access_hash_salt"}) {
        // The values come from the default settings, not from g.settings. The at() call throws
        // when a key is gone, so a renamed secret cannot silently drop out of the search.
        out.push_back(qt::DefaultSettings(g.box->dir).at(key));
    }
    for (const char* keyFile : {"/device.key", "/other-device.key"}) {
        std::istringstream pem(qt::ReadFile(g.pki + keyFile));
        for (std::string line; std::getline(pem, line);) {
            // Each base64 line is searched for on its own, so a partial leak of a key is found
            // too. The BEGIN and END lines are no secret, and a short last line could match by
            // accident.
            if (line.size() > 16 && line.rfind("-----", 0) != 0) out.push_back(line);
        }
    }
    return out;
}

// Called on the output of status() and of most check runs. On a hit the failure message prints the
// whole output.
void expectNoSecret(const Gateway& g, const std::string& output) {
    for (const auto& s : secrets(g)) {
        // The three-character hash secrets of the test settings ("pre",
        // "suf") are common words; the tool prints no setting's value at all.
        if (s.size() < 6) continue;
        EXPECT_EQ(output.find(s), std::string::npos) << "a secret in:\n" << output;
    }
}

// Status in both forms, checked for secrets; the JSON document parsed.
struct Status {
    int status = -1;  // of the JSON form
    Json doc;
    int tableStatus = -1;
    std::string table;
};

// The two forms come from two runs, so they are two moments: while the agent is changing stage,
// the table may be one stage ahead of the document.
Status status(const Gateway& g) {
    Outcome json = quorvanctl(g, {"status", "--json"});
    Outcome table = quorvanctl(g, {"status"});
    expectNoSecret(g, json.out);
    expectNoSecret(g, table.out);
    Status s;
    s.status = json.status;
    s.tableStatus = table.status;
    s.table = table.out;
    // With exceptions turned off, a bad document gives a discarded value instead of ending the
    // test. The check below then fails and shows the text.
    s.doc = Json::parse(json.out, nullptr, false);
    EXPECT_TRUE(s.doc.is_object()) << json.out;
    return s;
}

// Polls until the agent reports `stage`; its last status.
Status waitForStage(const Gateway& g, const std::string& stage, Seconds limit = Seconds(20)) {
    Status s;
    qt::WaitFor(
        [&] {
            // The lambda writes to the outer variable, so the caller gets the last status even
            // after a timeout and has to check the stage itself. Each poll goes through status(),
            // whose checks for an object and for secrets therefore hold during the start-up as
            // well.
            s = status(g);
            // The type is tested first because value() throws on anything but an object.
            return s.doc.is_object() && s.doc.value("stage", "") == stage;
        },
        limit);
    return s;
}

TEST(SupportStatus, NoAgentIsNotRunning) {
    Gateway g;
    Outcome json = quorvanctl(g, {"status", "--json"});
    // The exit status tells three situations apart in these tests: 0 for online, 1 for running but
    // not online, 3 for no agent.
    EXPECT_EQ(json.status, 3) << json.out;
    // The default is the opposite of what is expected, so a missing member fails the check.
    EXPECT_EQ(Json::parse(json.out).value("running", true), false) << json.out;
    Outcome table = quorvanctl(g, {"status"});
    EXPECT_EQ(table.status, 3);
    EXPECT_NE(table.out.find("not running"), std::string::npos) << table.out;
}

// Each stage before the session, with what holds the agent there.
TEST(SupportStatus, StagesOfTheStartUp) {
    struct Case {
        std::string stage;
        Overrides settings;
        std::string accessControl;
    };
    // Each case keeps the agent in its stage for longer than the 20 seconds of polling. A name
    // under .invalid does not resolve and the next try is 60 seconds away, no clock reaches the
    // year 9999, and the access service delays its answers by 30 seconds.
    const std::vector<Case> cases = {
        {"internet wait",
         {{"internet_hosts", "nothing.invalid"}, {"internet_retry_pause_s", "60"}},
         ""},
        {"clock",
         {{"clock_trusted_year", "9999"}, {"ntp_limit_s", "60"}, {"ntp_retry_pause_s", "60"}},
         ""},
        {"broker access", {}, "access.delay_s=30\nremote.delay_s=30\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        Gateway g(c.settings);
        // The delays must be set before the agent starts, or its first request could be answered
        // at once and the stage be missed.
        if (!c.accessControl.empty()) g.access->Control(c.accessControl);
        g.StartAgent();
        Status s = waitForStage(g, c.stage);
        EXPECT_EQ(s.doc.value("stage", ""), c.stage) << s.doc.dump();
        EXPECT_EQ(s.status, 1) << "running, not online";
        EXPECT_EQ(s.tableStatus, 1);
        EXPECT_EQ(s.doc.value("pid", 0), g.AgentPid());
        EXPECT_EQ(s.doc.value("version", ""), "1.0.9");
        // The padding is part of the text searched for, so a change of the table's column width
        // has to be made here too.
        EXPECT_NE(s.table.find("stage                " + c.stage), std::string::npos) << s.table;
    }
}

TEST(SupportStatus, OnlineSessionAndItsLoss) {
    Gateway g;
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(Seconds(30))) << g.AgentOutput();
    // This is the first of two requests on /device/get. The one sent next asks for an unknown
    // path, and together they make the count of 2 checked below.
    ASSERT_TRUE(g.Get("/device/info"));
    // An unknown path is answered on the get's fail topic.
    g.cloud->Send("/device/get",
                  cloudconsole::PathMessage(cloudconsole::NewMessageId(), {"/nope"}));
    // A hash request to the local service.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopbackAt(g.settings.at("auth_listen"));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // An array, not a pointer, so sizeof counts the closing NUL: 13 bytes are sent for 12
        // characters.
        const char req[] = "first,second";
        ASSERT_EQ(::send(fd, req, sizeof req, 0), static_cast<ssize_t>(sizeof req));
        char reply[64];
        // MSG_WAITALL keeps reading until all 64 bytes have arrived, so a reply that comes in
        // pieces still passes. A connection closed early gives a smaller count.
        EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 64);
        ::close(fd);
    }

    Status s;
    // Being online is not enough to go on: the failed get and the hash request are counted on
    // their own paths and may show up later, so the poll waits for all three.
    ASSERT_TRUE(qt::WaitFor(
        [&] {
            s = status(g);
            return s.doc.value("stage", "") == "online" &&
                   !s.doc["cloud"]["last_error_report"].is_null() &&
                   s.doc["auth"].value("answered", 0) == 1;
        },
        Seconds(10)))
        << s.doc.dump(2);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.tableStatus, 0);
    // This refers into s.doc, which the wait for the reconnecting stage replaces, so it may be
    // used only before that.
    const Json& broker = s.doc["broker"];
    EXPECT_EQ(broker.value("host", ""), "127.0.0.1");
    EXPECT_EQ(broker.value("port", 0), g.broker->Port());
    EXPECT_EQ(broker.value("login", ""), faults::kGranted);
    EXPECT_FALSE(broker["connected_since"].is_null());
    // The default of -1 keeps a missing counter from passing as zero.
    EXPECT_EQ(broker.value("reconnections", -1), 0);
    EXPECT_FALSE(s.doc["cloud"]["online_confirmed"].is_null());
    EXPECT_EQ(s.doc["cloud"]["requests"]["/device/get"].value("count", 0), 2);
    EXPECT_EQ(s.doc["cloud"]["requests"]["/status/connection/done"].value("count", 0), 1);
    EXPECT_EQ(s.doc["cloud"]["last_error_report"].value("topic", ""), "/device/get/fail");
    EXPECT_FALSE(s.doc["public_address"].is_null());
    EXPECT_EQ(s.doc["auth"].value("max", 0), 64);
    std::map<std::string, Json> objects;
    // Keyed by path, so the checks do not depend on the order in which the tool lists the objects.
    for (const auto& o : s.doc["objects"]) objects[o.value("path", "")] = o;
    ASSERT_EQ(objects.size(), 4u) << s.doc["objects"].dump();
    for (const auto& [path, o] : objects) {
        EXPECT_EQ(o.value("digest", "").size(), 40u) << path;
        // Only /device/info was asked for by a get that succeeded, so it alone has moved on to
        // reading.
        EXPECT_EQ(o.value("sync_state", ""), path == "/device/info" ? "reading" : "syncing")
            << path;
    }
    EXPECT_NE(s.table.find("login " + faults::kGranted), std::string::npos) << s.table;
    // The status channel: a folder only the agent's user may enter.
    struct stat st {};
    ASSERT_EQ(::stat(g.box->RootPath("/var/run/quorvan").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(g.box->RootPath("/var/run/quorvan/status.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The broker goes away: reconnecting, with the watchdog counting down.
    g.broker->Stop();
    s = waitForStage(g, "reconnecting");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.tableStatus, 1);
    // Asserted first because get<double>() throws when the value is null.
    ASSERT_TRUE(s.doc["watchdog_left_s"].is_number()) << s.doc.dump();
    EXPECT_GT(s.doc["watchdog_left_s"].get<double>(), 0);
    // The countdown must already be running but not used up, so the value lies above 0 and at most
    // at 30.
    EXPECT_LE(s.doc["watchdog_left_s"].get<double>(), 30);
    EXPECT_FALSE(s.doc["broker"]["last_loss"].is_null());
    EXPECT_NE(s.table.find("reboot in"), std::string::npos) << s.table;

    // Back: announcing until the cloud confirms, one reconnection counted.
    const size_t from = g.Count();
    // Taken before the broker returns, so that the wait below looks for a new session and is not
    // satisfied by the messages of the first one.
    g.broker->Start();
    ASSERT_TRUE(g.ComeOnline(Seconds(30), from)) << g.AgentOutput();
    s = waitForStage(g, "online");
    EXPECT_EQ(s.doc["broker"].value("reconnections", -1), 1) << s.doc.dump();
}

// A self-signed certificate and its key, valid from `fromDays` to `toDays`
// around now.
void writeCertificate(const std::string& cert, const std::string& key, long fromDays, long toDays) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // The offset is in seconds from now and may be negative: -20 days gives -1728000. A 32-bit
    // long holds about 24855 days, far more than the tests ask for.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("old device"), -1, -1, 0);
    // Using the subject as issuer and the certificate's own key for the signature is what makes it
    // self-signed.
    X509_set_issuer_name(x, name);
    // The signature covers the fields set above, so signing has to come last.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // No cipher and no passphrase are given, so the key is written in the clear and can be loaded
    // without a prompt.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

std::vector<std::string> linesWith(const std::string& out, const std::string& level) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line. A summary
        // such as "0 errors" is therefore not taken for an error line.
        if (line.rfind(level, 0) == 0) found.push_back(line);
    }
    return found;
}

// Level and text must stand on the same line, so a problem that is reported at the wrong level
// does not pass.
bool hasLine(const std::string& out, const std::string& level, const std::string& part) {
    for (const auto& l : linesWith(out, level)) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(SupportCheck, GoodSetUpBeforeTheAgentStarts) {
    Gateway g;
    // The agent is not started here, so the file is written by hand. Its mode is then narrowed to
    // the owner, because check warns about a settings file with mode 0644.
    g.box->WriteSettings(g.settings);
    ::chmod(g.box->settingsFile.c_str(), 0600);
    Outcome r = quorvanctl(g, {"check"});
    // The certificate warning expected below shows that warnings leave the exit status at 0.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(linesWith(r.out, "error").empty()) << r.out;
    // The test PKI's certificates last ten days.
    EXPECT_TRUE(hasLine(r.out, "warning", "mqtt_cert_file")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok", "mqtt_key_file")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok", "stored broker configuration")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok", "program halt")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok", "auth_listen")) << r.out;
    EXPECT_NE(r.out.find("0 errors"), std::string::npos) << r.out;
    expectNoSecret(g, r.out);
}

// Certificate dates past 2038 against a clock past 2038: on the 32-bit
// targets this is where a 32-bit time would wrap.
TEST(SupportCheck, CertificateDatesAreJudgedWithA64BitClock) {
    // The owner frees the certificate even when an ASSERT leaves the test early.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    ASSERT_TRUE(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20390101000000Z"));
    ASSERT_TRUE(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20410101000000Z"));
    // This is already above 2147483647, the largest signed 32-bit value.
    constexpr std::time_t k2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    constexpr std::time_t kDay = 86400;
    using V = quorvanctl::Validity;
    // The certificate runs from 2039 to the start of 2041. 2040 is a leap year, so 366 days are
    // left at its start, and half a day left counts as 0 but still valid. The exact end, 366 days
    // on, is already expired, and 517 days on is 151 days past it. One second before the start,
    // 365 days back, is not yet valid. A certificate that is not valid yet has 0 days.
    const struct {
        std::time_t now;
        V::Kind kind;
        int64_t days;
    } cases[] = {
        {k2040, V::Valid, 366},
        {k2040 + 365 * kDay + kDay / 2, V::Valid, 0},
        {k2040 + 366 * kDay, V::Expired, 0},
        {k2040 + 517 * kDay, V::Expired, 151},
        {1797552000, V::NotYet, 0},  // 2026-12-18
        {k2040 - 365 * kDay - 1, V::NotYet, 0},
    };
    for (const auto& c : cases) {
        const V v = quorvanctl::CertificateValidity(cert.get(), c.now);
        EXPECT_EQ(v.kind, c.kind) << c.now;
        EXPECT_EQ(v.days, c.days) << c.now;
    }
}

// One set-up with a problem of every kind: each is reported, in one run.
TEST(SupportCheck, EveryProblemAtOnce) {
    Gateway g;
    const std::string expired = g.box->dir + "/expired.pem";
    const std::string early = g.box->dir + "/early.pem";
    // Ended yesterday, while the next one starts in two days. Both dates are relative to the
    // running clock, so the test does not age.
    writeCertificate(expired, g.box->dir + "/expired.key", -20, -1);
    writeCertificate(early, g.box->dir + "/early.key", 2, 40);
    auto s = g.settings;
    s["mqtt_cert_file"] = expired;
    // The key belongs to this certificate, so the dates are its only problem. The mismatch is
    // tested on the access key instead.
    s["mqtt_key_file"] = g.box->dir + "/expired.key";
    s["access_ca_file"] = early;
    // The key of another certificate.
    s["access_key_file"] = g.pki + "/other-device.key";
    s["access_fallback_host"] = "nothing.invalid";
    s["clock_trusted_year"] = "9999";
    g.box->WriteSettings(s);
    // A required setting left out, and a malformed one.
    std::string text = qt::ReadFile(g.box->settingsFile);
    // Edited as text after WriteSettings, since another write would replace the file. The erased
    // part reaches through the line end: with the key at 10 and the line end at 30, 21 characters
    // go and the following line moves up whole.
    const auto at = text.find("web_token");
    text.erase(at, text.find('\n', at) + 1 - at);
    text += "auth_max_connections = none\n";
    qt::WriteFile(g.box->settingsFile, text);
    ::chmod(g.box->settingsFile.c_str(), 0644);
    // A stored configuration the storage key does not open, and a program gone.
    qt::WriteFile(g.box->RootPath("/var/config/cfg/bkrconfig.zkc"), std::string(64, 'x'));
    g.box->Remove("halt");
    // The hash service's address held by another process.
    const std::string addr = g.settings.at("auth_listen");
    // The socket stays open until check has run. Closed earlier, the address would be free and no
    // conflict would be found.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopbackAt(addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Outcome r = quorvanctl(g, {"check"});
    ::close(holder);
    EXPECT_EQ(r.status, 1) << r.out;
    // The single ok line matters as well: a host that does not resolve must not stop the check of
    // the next one.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"error", "missing required key 'web_token'"},
        {"error", "key 'auth_max_connections'"},
        {"error", "mqtt_cert_file (" + expired},
        {"error", "access_ca_file (" + early},
        {"error", "access_key_file: " + g.pki + "/other-device.key: does not match"},
        {"error", "stored broker configuration"},
        {"error", "broker-access host nothing.invalid: does not resolve"},
        {"ok", "broker-access host 127.0.0.1: resolves"},
        {"warning", "clock"},
        {"error", "program halt"},
        {"error", "auth_listen " + addr + ": held by"},
        {"warning", "mode 0644"},
    };
    for (const auto& [level, part] : expected) {
        EXPECT_TRUE(hasLine(r.out, level, part)) << level << " " << part << " in:\n" << r.out;
    }
    // The list above ties the two dates to their files. These two lines make sure that the reason
    // is named too, and differently for each.
    EXPECT_TRUE(hasLine(r.out, "error", "expired")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "error", "not valid before")) << r.out;
    expectNoSecret(g, r.out);
}

// With the agent online: its stored configuration opens, its address is its
// own, and the services accept the gateway's certificate; another CA's
// certificate is refused by both.
TEST(SupportCheck, OnlineHandshakesAndTheRunningAgent) {
    Gateway g;
    g.StartAgent();
    ASSERT_TRUE(g.ComeOnline(Seconds(30))) << g.AgentOutput();
    Outcome r = quorvanctl(g, {"check", "--online"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok", "login " + faults::kGranted + " and a password")) << r.out;
    // The same address was an error in the test above, where a stranger held it. Here the tool has
    // to recognise the agent as the holder.
    EXPECT_TRUE(hasLine(r.out, "ok", "held by the agent")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok",
                        "broker-access service 127.0.0.1:" + std::to_string(g.access->Port()) +
                            ": asked for the client certificate and accepted it"))
        << r.out;
    EXPECT_TRUE(hasLine(r.out, "ok",
                        "stored broker 127.0.0.1:" + std::to_string(g.broker->Port()) +
                            ": asked for the client certificate and accepted it"))
        << r.out;
    expectNoSecret(g, r.out);

    // Certificate and key are swapped together, so they match each other and the files alone give
    // no reason for an error. The refusal has to come from the handshake with each service.
    auto s = g.settings;
    for (const char* k : {"mqtt", "access"}) {
        s[std::string(k) + "_cert_file"] = g.pki + "/other-device.pem";
        s[std::string(k) + "_key_file"] = g.pki + "/other-device.key";
    }
    g.box->WriteSettings(s);
    r = quorvanctl(g, {"check", "--online"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(hasLine(r.out, "error", "broker-access service 127.0.0.1:")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "error", "stored broker 127.0.0.1:")) << r.out;
    expectNoSecret(g, r.out);
}

// A server certificate from the test CA, for another name than the
// gateway dials.
void writeServerCertificate(const std::string& pki, const std::string& dir,
                            const std::string& san) {
    // The steps are joined with &&, so a failure in one ends the chain and shows in the exit
    // status. The paths stand in single quotes and the name list is part of a printf format, so
    // neither may hold a quote, nor the list a percent sign. The serial file goes into the test's
    // folder and leaves the PKI folder as it was.
    const std::string cmd =
        "cd '" + dir +
        "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout elsewhere.key -out elsewhere.csr -subj /CN=elsewhere 2>/dev/null && "
        "printf 'extendedKeyUsage=serverAuth\\nsubjectAltName=" +
        san +
        "\\n' > elsewhere.ext && "
        "openssl x509 -req -in elsewhere.csr -CA '" +
        pki + "/ca.pem' -CAkey '" + pki +
        "/ca.key' -CAcreateserial -CAserial elsewhere.srl -out elsewhere.pem -days 5 "
        "-extfile elsewhere.ext 2>/dev/null";
    // A failed ASSERT returns from this helper only. The caller goes on without the certificate.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A stored broker configuration naming `uri`, in the installed sandbox.
void storeBroker(const std::string& uri) {
    // The file is encrypted in the test process itself, so the sandbox has to be installed before
    // this is called. Callers also create the folder for it first. A second call is how the tests
    // move on to another URI.
    zkccrypto::AESCrypto crypto;
    zkcstorage::WriteFileEncrypted(zkmbkrconfig::kFileName,
                                   Json{{"MqttUri", uri},
                                        {"MqttUriBackup", ""},
                                        {"MqttLogin", faults::kGranted},
                                        {"MqttPasswd", "secret-password"}}
                                       .dump(),
                                   crypto);
}

// Each way a service can pass a bare handshake and still fail the agent, on
// the broker-access channel (which needs HTTP/2) and the stored broker (which
// does not): what check says of each.
TEST(SupportCheck, OnlineChecksWhatTheAgentChecks) {
    Gateway g;
    writeServerCertificate(g.pki, g.box->dir, "DNS:elsewhere.invalid,IP:10.9.8.7");
    // The options are given in the order certificate, key, CA for client certificates, and whether
    // HTTP/2 is offered. An empty CA makes a server that asks for no client certificate.
    struct Case {
        std::string name;
        qt::TlsServer::Options service;
        std::pair<std::string, std::string> access, broker;  // level, part of the line
    };
    const std::string server = g.pki + "/server", elsewhere = g.box->dir + "/elsewhere";
    const std::string ca = g.pki + "/ca.pem";
    // One service plays both roles, so each case gives two verdicts on the same handshake. They
    // differ for the server without HTTP/2: an error for broker access, no obstacle for the stored
    // broker.
    const std::vector<Case> cases = {
        {"as the agent needs it",
         {server + ".pem", server + ".key", ca, true},
         {"ok", "asked for the client certificate and accepted it (TLSv1.3, h2)"},
         {"ok", "asked for the client certificate and accepted it (TLSv1.3)"}},
        {"a certificate for another name",
         {elsewhere + ".pem", elsewhere + ".key", ca, true},
         {"error", "certificate is for DNS:elsewhere.invalid, IP:10.9.8.7, not 127.0.0.1"},
         {"error", "certificate is for DNS:elsewhere.invalid, IP:10.9.8.7, not 127.0.0.1"}},
        {"no HTTP/2",
         {server + ".pem", server + ".key", ca, false},
         {"error", "did not choose \"h2\" in the handshake (no protocol)"},
         {"ok", "asked for the client certificate and accepted it"}},
        {"the client certificate never asked for",
         {server + ".pem", server + ".key", "", true},
         {"warning", "never asked for the client certificate"},
         {"warning", "never asked for the client certificate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new server, which lives until the end of the loop body. Its port
        // therefore has to be written into the settings and the stored configuration anew.
        qt::TlsServer service(c.service);
        auto s = g.settings;
        s["access_port"] = std::to_string(service.Port());
        s["access_fallback_host"] = "127.0.0.1";
        g.box->WriteSettings(s);
        // A stored broker configuration that names the same service.
        g.box->Install();
        // No agent has run here to create the folder. On later rounds the call finds it in place
        // and does nothing.
        std::filesystem::create_directories(g.box->RootPath("/var/config/cfg"));
        storeBroker("ssl://127.0.0.1:" + std::to_string(service.Port()));

        Outcome r = quorvanctl(g, {"check", "--online"});
        // With the port and the closing colon included, the text can match only a line about this
        // case's server.
        const std::string where = " 127.0.0.1:" + std::to_string(service.Port()) + ": ";
        EXPECT_TRUE(hasLine(r.out, c.access.first, "broker-access service" + where)) << r.out;
        EXPECT_TRUE(hasLine(r.out, c.access.first, c.access.second)) << r.out;
        EXPECT_TRUE(hasLine(r.out, c.broker.first, "stored broker" + where)) << r.out;
        EXPECT_TRUE(hasLine(r.out, c.broker.first, c.broker.second)) << r.out;
        // Only an error changes the exit status. The case without HTTP/2 gives 1, and the one with
        // two warnings gives 0.
        const bool anError = c.access.first == "error" || c.broker.first == "error";
        EXPECT_EQ(r.status, anError ? 1 : 0) << r.out;
    }
}

// The stored broker's address is read as the agent's MQTT adapter reads it:
// default ports, IPv6 addresses in brackets, plain schemes tried without
// TLS, and URIs the adapter refuses reported as such, not dialled.
TEST(SupportCheck, OnlineReadsTheStoredBrokerAsTheAgentDoes) {
    Gateway g;
    qt::TlsServer tls({g.pki + "/server.pem", g.pki + "/server.key", g.pki + "/ca.pem", true});
    // A plain TCP port that takes connections (the kernel completes them).
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose, and getsockname below reads the choice back into the same
    // structure.
    sockaddr_in sa = loopbackAt("127.0.0.1:0");
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nobody calls accept: connections wait in the queue, which is enough for a tool that only
    // tries to connect.
    ASSERT_EQ(::listen(plain, 8), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string plainPort = std::to_string(ntohs(sa.sin_port));
    const std::string tlsPort = std::to_string(tls.Port());
    // Nothing is meant to listen here, so a connection is refused at once and the case does not
    // wait for a timeout.
    const std::string closedPort = std::to_string(qt::FreePort());
    g.box->WriteSettings(g.settings);
    g.box->Install();
    std::filesystem::create_directories(g.box->RootPath("/var/config/cfg"));

    struct Case {
        std::string uri;
        std::string level, part;  // of the line about the stored broker
    };
    // Upper case in the scheme and a closing slash change nothing. Without a port, ssl means 8883
    // and tcp 1883, which shows in the reported address although the name does not resolve. The
    // last URI adds four zeros to a real port: 40000 would become 400000000, far above 65535.
    const std::vector<Case> cases = {
        {"ssl://127.0.0.1:" + tlsPort, "ok",
         "stored broker 127.0.0.1:" + tlsPort + ": asked for the client certificate"},
        {"SSL://127.0.0.1:" + tlsPort + "/", "ok",
         "stored broker 127.0.0.1:" + tlsPort + ": asked for the client certificate"},
        {"tcp://127.0.0.1:" + plainPort, "warning",
         "stored broker 127.0.0.1:" + plainPort + ": plain, no TLS"},
        {"mqtt://127.0.0.1:" + closedPort, "error",
         "stored broker 127.0.0.1:" + closedPort + ": plain, no TLS: cannot connect"},
        {"ssl://[::1]:" + closedPort, "error", "stored broker [::1]:" + closedPort + ": "},
        {"ssl://nothing.invalid", "error", "stored broker nothing.invalid:8883: "},
        {"tcp://nothing.invalid", "error", "stored broker nothing.invalid:1883: plain, no TLS"},
        {"ws://127.0.0.1:" + tlsPort, "error", "stored broker URI: the MQTT client has no "},
        {"127.0.0.1:" + tlsPort, "error", "names no scheme"},
        {"ssl://127.0.0.1:" + tlsPort + "0000", "error", "has a bad port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        storeBroker(c.uri);
        Outcome r = quorvanctl(g, {"check", "--online"});
        // Only the line about the stored broker is checked. The exit status also depends on the
        // findings about everything else.
        EXPECT_TRUE(hasLine(r.out, c.level, c.part)) << r.out;
    }
    ::close(plain);
}

// The kernel's settings that the hash service's deferred accept relies on,
// read from a folder standing in for /proc/sys.
TEST(SupportCheck, KernelQueuesOfTheHashService) {
    qt::Sandbox box;
    // The folder is passed in as a parameter, so the test can play through kernel values without
    // touching those of the machine.
    const std::string sys = box.dir + "/sys";
    struct Case {
        const char* cookies;  // nullptr: the file is not there
        const char* somaxconn;
        bool cookiesWarn, somaxconnWarn;
    } cases[] = {
        {"1\n", "4096\n", false, false},  {"2\n", "1024\n", false, false},
        {"0\n", "4096\n", true, false},   {"1\n", "128\n", false, true},
        {nullptr, "4096\n", true, false}, {"1\n", "1023\n", false, true},
        {"0\n", nullptr, true, true},
    };
    for (const auto& c : cases) {
        // Cleared for each case, or a file from the round before would still be there when a case
        // wants it missing.
        std::filesystem::remove_all(sys);
        std::filesystem::create_directories(sys + "/net/ipv4");
        std::filesystem::create_directories(sys + "/net/core");
        if (c.cookies) qt::WriteFile(sys + "/net/ipv4/tcp_syncookies", c.cookies);
        if (c.somaxconn) qt::WriteFile(sys + "/net/core/somaxconn", c.somaxconn);
        const auto found = quorvanctl::ListenQueueFindings(sys);
        // The checks below index both findings, and they also fix the order: cookies first, then
        // the queue limit.
        ASSERT_EQ(found.size(), 2u);
        const std::string label = std::string(c.cookies ? c.cookies : "none") + " " +
                                  (c.somaxconn ? c.somaxconn : "none");
        EXPECT_EQ(found[0].what, "net.ipv4.tcp_syncookies");
        EXPECT_EQ(found[0].warning, c.cookiesWarn) << label << found[0].detail;
        EXPECT_EQ(found[1].what, "net.core.somaxconn");
        EXPECT_EQ(found[1].warning, c.somaxconnWarn) << label << found[1].detail;
    }
}

// Who may change what the agent runs or trusts, as root sees it: each case
// gives one file or folder to another user (or group write) and expects the
// line that names it; a private key others may read is a warning.
TEST(SupportCheck, OwnersAndModesOfWhatTheAgentRunsAndReads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // Copied at once because getpwnam may reuse its result on the next call.
    const uid_t other = nobody->pw_uid;
    Gateway g;
    const std::string dir = g.box->dir;
    namespace fs = std::filesystem;
    const std::string vsntp = qt::SourceDir() + "/sim/firmware/vsntp";
    // The change is made by apply, on the files, on the settings or on both. The errors member is
    // the exact number of error lines, so a finding that nobody expected fails the case as well.
    struct Case {
        std::string name;
        std::function<void(Overrides&)> apply;
        std::string level, line;
        size_t errors;
    };
    // The functions hold references to the variables above, so they may run only inside this test.
    // An ASSERT in one of them leaves that function alone, and the loop goes on to run check.
    const std::vector<Case> cases = {
        {"the settings file of another user",
         [&](Overrides&) { ASSERT_EQ(::chown(g.box->settingsFile.c_str(), other, 0), 0); }, "error",
         "settings: " + g.box->settingsFile + ": " + g.box->settingsFile + " belongs to nobody", 1},
        {"a time client of another user",
         [&](Overrides& s) {
             // Works on a copy, so the file in the source folder keeps its owner.
             fs::copy_file(vsntp, dir + "/their-ntp", fs::copy_options::overwrite_existing);
             ASSERT_EQ(::chown((dir + "/their-ntp").c_str(), other, 0), 0);
             s["ntp_command"] = dir + "/their-ntp -s ntp.invalid";
         },
         "error",
         "program " + dir + "/their-ntp: " + dir + "/their-ntp: " + dir +
             "/their-ntp belongs to nobody",
         1},
        {"a program linked into a folder of another user",
         [&](Overrides&) {
             // The linked file itself is a plain copy. The folder is what counts, since its owner
             // could put another file in its place, and so the check has to follow the link.
             fs::create_directories(dir + "/theirs");
             fs::copy_file(vsntp, dir + "/theirs/flash", fs::copy_options::overwrite_existing);
             ASSERT_EQ(::chown((dir + "/theirs").c_str(), other, 0), 0);
             g.box->Link("flash", dir + "/theirs/flash");
         },
         "error", "program flash: " + dir + "/bin/flash: " + dir + "/theirs belongs to nobody", 1},
        {"a system_path folder others may write",
         [&](Overrides&) {
             fs::permissions(dir + "/bin", fs::perms::others_write, fs::perm_options::add);
         },
         "error",
         "system_path folder: " + dir + "/bin: " + dir + "/bin is writable by group or others",
         // and each of the eight programs found there
         9},
        {"a CA file of another user",
         [&](Overrides& s) {
             fs::copy_file(g.pki + "/ca.pem", dir + "/ca.pem",
                           fs::copy_options::overwrite_existing);
             ASSERT_EQ(::chown((dir + "/ca.pem").c_str(), other, 0), 0);
             s["mqtt_ca_file"] = dir + "/ca.pem";
         },
         "error", "mqtt_ca_file: " + dir + "/ca.pem: " + dir + "/ca.pem belongs to nobody", 1},
        {"a private key others may read",
         [&](Overrides& s) {
             // A copy again: the PKI's own key keeps its mode, and the later settings can go on
             // using it.
             fs::copy_file(g.pki + "/device.key", dir + "/device.key",
                           fs::copy_options::overwrite_existing);
             ::chmod((dir + "/device.key").c_str(), 0644);
             s["access_key_file"] = dir + "/device.key";
         },
         "warning",
         "access_key_file: " + dir +
             "/device.key: a private key readable by group or "
             "others (mode 0644",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set-up each time: only the case's own problem.
        Overrides s = g.settings;
        g.box->WriteSettings(s);
        ::chmod(g.box->settingsFile.c_str(), 0600);
        ::chown(g.box->settingsFile.c_str(), 0, 0);
        // Takes back the write permission that one of the cases adds to the folder. Without this,
        // the cases after it would report its nine errors too.
        fs::permissions(dir + "/bin", fs::perms::others_write | fs::perms::group_write,
                        fs::perm_options::remove);
        // Puts the program back after the case that links it into another user's folder.
        g.box->Link("flash", qt::BinaryDir() + "/sim/firmware/flash");
        c.apply(s);
        // Cases that change only files leave the settings alone, and for those the file is not
        // written again: the first case has just given it another owner, which has to be in place
        // when check runs.
        if (s != g.settings) {
            g.box->WriteSettings(s);
            ::chmod(g.box->settingsFile.c_str(), 0600);
        }
        Outcome r = quorvanctl(g, {"check"});
        EXPECT_TRUE(hasLine(r.out, c.level, c.line)) << r.out;
        // The exact count shows that the set-up was restored: a leftover from an earlier case
        // would add a line here.
        EXPECT_EQ(linesWith(r.out, "error").size(), c.errors) << r.out;
        // The readable key is the only case at warning level, and it has to leave the exit status
        // at 0.
        EXPECT_EQ(r.status, c.level == "error" ? 1 : 0) << r.out;
    }
}

}  // namespace
