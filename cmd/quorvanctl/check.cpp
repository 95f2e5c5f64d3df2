// quorvanctl check: every problem of a gateway's set-up at once, before the
// agent runs into the first of them. Values of secrets are never shown.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "components/zkccerttime/zkccerttime.hpp"
#include "components/zkcclock/zkcclock.hpp"
#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcmodule/zkcmodule.hpp"
#include "components/zkcmqtt/zkcmqtt.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "quorvanctl.hpp"

namespace quorvanctl {
namespace {

using Json = zkcser::Json;

// Certificates this close to their end are a warning.
constexpr int kWarnDays = 30;

// Prints each finding to standard output as soon as it is made and keeps only the two counts.
// Check reads them at the end: errors decide the exit status, warnings are only shown in the
// closing line.
class Report {
  public:
    void Ok(const std::string& what, const std::string& detail) { line("ok", what, detail); }
    void Warn(const std::string& what, const std::string& detail) {
        ++warnings;
        line("warning", what, detail);
    }
    void Error(const std::string& what, const std::string& detail) {
        ++errors;
        line("error", what, detail);
    }
    int errors = 0;
    int warnings = 0;

  private:
    // The level is padded to eight characters, one more than "warning", so the texts line up. The
    // caller's strings go in as arguments, never as the format, so a percent sign in a path prints
    // as it is.
    static void line(const char* level, const std::string& what, const std::string& detail) {
        std::printf("%-8s %s: %s\n", level, what.c_str(), detail.c_str());
    }
};

std::string errnoText(int e) {
    return std::strerror(e);
}

// The free function is a template argument, so the deleter has no state and each unique_ptr below
// can be built from the raw pointer alone.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// The name in RFC 2253 form, written into a memory BIO.
std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // data points into the BIO's own buffer, which is not null-terminated and goes away with bio,
    // so the text is copied by its length before returning.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// ASN1_TIME_to_tm gives the time in UTC, so the fixed suffix is right whatever the local zone. A
// time that cannot be converted becomes "?", which keeps the rest of the description printable.
std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return out;
}

// Keys are never asked a passphrase for: the agent has none to give.
int noPassphrase(char*, int, int, void*) {
    // This is the length of the passphrase: none. Without a callback OpenSSL would prompt on the
    // terminal, and the check would stop there waiting for input.
    return 0;
}

// Returns nothing only when the file cannot be opened, and has then already reported it under
// `what`, so callers just return. An empty file yields an empty string and is left to the caller's
// own PEM test.
std::optional<std::string> readFile(const std::string& path, Report& r, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.Error(what, path + ": cannot be read: " + errnoText(errno));
        return std::nullopt;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

}  // namespace

// The dates are compared here rather than by the library: on the 32-bit
// targets the distribution's OpenSSL reads "now" with a 32-bit time_t. They
// are read as a handshake's check reads them.
Validity CertificateValidity(const X509* cert, std::time_t now) {
    const auto from = zkccerttime::Seconds(X509_get0_notBefore(cert));
    const auto to = zkccerttime::Seconds(X509_get0_notAfter(cert));
    // Either date missing makes the whole certificate unreadable, since a range with one end
    // cannot be judged. The days are 0 here and for NotYet, where they have no meaning.
    if (!from || !to) return {Validity::Unreadable, 0};
    if (now < *from) return {Validity::NotYet, 0};
    // The end is exclusive: at the very second of notAfter the certificate counts as expired. Days
    // are cut to whole ones, so one that ended 90000 seconds ago gives 1, and one with 80000
    // seconds left gives Valid with 0 days.
    if (now >= *to) return {Validity::Expired, (now - *to) / 86400};
    return {Validity::Valid, (*to - now) / 86400};
}

namespace {

// Every certificate of a PEM file, each with its subject, issuer and dates.
std::vector<X509Ptr> checkCertificates(const std::string& key, const std::string& path, Report& r) {
    // Certificates are returned in file order, expired ones included, because checkKey matches the
    // key against the first. An empty result means there was no path, no readable file or no
    // certificate in it.
    std::vector<X509Ptr> certs;
    if (path.empty()) return certs;  // reported with the settings
    auto pem = readFile(path, r, key);
    if (!pem) return certs;
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    // Blocks of other PEM types are skipped by the read, so a key stored in the same file does not
    // end the loop. The null that ends it leaves an entry on OpenSSL's error queue, which checkKey
    // clears.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        certs.emplace_back(c);
    }
    if (certs.empty()) {
        r.Error(key, path + ": holds no PEM certificate");
        return certs;
    }
    for (const auto& c : certs) {
        const std::string who = key + " (" + path + ")";
        const std::string desc = "subject " + nameText(X509_get_subject_name(c.get())) +
                                 ", issuer " + nameText(X509_get_issuer_name(c.get())) +
                                 ", expires " + timeText(X509_get0_notAfter(c.get()));
        const Validity v = CertificateValidity(c.get(), zkcclock::WallSeconds());
        switch (v.kind) {
            case Validity::Unreadable:
                r.Error(who, desc + ": its dates cannot be read");
                break;
            case Validity::NotYet:
                r.Error(who, desc + ": not valid before " + timeText(X509_get0_notBefore(c.get())));
                break;
            case Validity::Expired:
                r.Error(who, desc + ": expired " + std::to_string(v.days) + " days ago");
                break;
            case Validity::Valid:
                // 29 days left is a warning, 30 is still ok.
                if (v.days < kWarnDays) {
                    r.Warn(who, desc + ": " + std::to_string(v.days) + " days left");
                } else {
                    r.Ok(who, desc + ", " + std::to_string(v.days) + " days left");
                }
                break;
        }
    }
    return certs;
}

// Must run after checkCertificates for the same pair, whose result is passed as certs. It reports
// on the file's mode and on the key itself separately, so one key can produce two findings.
void checkKey(const std::string& key, const std::string& path, const std::string& certKey,
              const std::vector<X509Ptr>& certs, Report& r) {
    if (path.empty()) return;
    auto pem = readFile(path, r, key);
    if (!pem) return;
    struct stat st {};
    // Only the read bits of group and others count here: 0640 leaves 040 and warns, 0600 leaves 0.
    // The check goes on after the warning, as the key may still be usable. A failing stat is
    // passed over because the file has already been read.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        r.Warn(key, path + ": a private key readable by group or others (mode " + mode +
                        "; 0600 or 0400 expected)");
    }
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    // A key encrypted with a passphrase fails here too and gets the same error as a file without a
    // key.
    KeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!pkey) {
        r.Error(key, path + ": holds no PEM private key the agent can read");
        return;
    }
    // With nothing to compare, the key is only a warning; the certificate's own problem has been
    // reported by checkCertificates.
    if (certs.empty()) {
        r.Warn(key, path + ": a private key; no certificate in " + certKey + " to match it with");
    } else if (X509_check_private_key(certs.front().get(), pkey.get()) != 1) {
        r.Error(key, path + ": does not match the certificate of " + certKey);
    } else {
        r.Ok(key, path + ": matches the certificate of " + certKey);
    }
    // OpenSSL's error queue belongs to the thread and outlives the calls that filled it. Emptying
    // it keeps a mismatch here, or the reads that ended the certificate loops, from being taken
    // for the failure of a later call.
    ERR_clear_error();
}

// The sense is inverted: a value is the reason for failure, nothing means the name resolved.
// Callers therefore write "if (auto err = ...)" for the error branch.
std::optional<std::string> resolveError(const std::string& host) {
    addrinfo hints{};
    // The address family is left open, so an IPv4 or an IPv6 address alone is enough to pass.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // getaddrinfo returns its own codes rather than setting errno for them, hence gai_strerror and
    // not errnoText.
    if (rc != 0) return std::string(gai_strerror(rc));
    ::freeaddrinfo(res);
    return std::nullopt;
}

// What later checks may use of the stored configuration. The password is left out on purpose of
// this type: checkStore tests only that there is one.
struct Stored {
    std::string uri, backupUri, login;
};

// Returns the configuration only when it decrypts and has a URI, a login and a password; each
// other outcome is reported here and returns nothing. Neither the path nor the cipher is handed
// the settings, so Check installs them before calling this.
std::optional<Stored> checkStore(const zkcsettings::Settings& s, bool keyValid, Report& r) {
    const std::string what = "stored broker configuration";
    const std::string path = zkcstorage::FilePath(zkmbkrconfig::kFileName);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is the normal state before the agent has fetched its first configuration,
        // so it is ok; any other stat failure is an error.
        if (errno == ENOENT) {
            r.Ok(what, path + ": none yet; the agent asks the broker-access service for one");
        } else {
            r.Error(what, path + ": " + errnoText(errno));
        }
        return std::nullopt;
    }
    // keyValid is Check's test that the key has 32 bytes. Stopping here blames the setting and not
    // the file, which may be intact.
    if (!keyValid) {
        r.Error(what, path + ": cannot be tried without a valid storage_key");
        return std::nullopt;
    }
    (void)s;
    std::string text;
    try {
        zkccrypto::AESCrypto crypto;
        // The cipher's failure is caught ahead of the general handler, so that a wrong key and a
        // file that cannot be read get different messages.
        text = zkcstorage::ReadFileEncrypted(zkmbkrconfig::kFileName, crypto);
    } catch (const zkccrypto::CipherError&) {
        r.Error(what, path +
                          ": the storage key does not open it (another key, or damaged); the "
                          "agent will ask the broker-access service for new credentials");
        return std::nullopt;
    } catch (const std::exception& e) {
        r.Error(what, path + ": cannot be read: " + e.what());
        return std::nullopt;
    }
    // The last argument turns parse exceptions off: malformed text gives a value that is not an
    // object, so the one test below covers both broken JSON and JSON of another shape.
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) {
        r.Error(what, path + ": opens with the storage key but holds no broker configuration");
        return std::nullopt;
    }
    // An absent field becomes an empty string, so absent and empty are treated alike below.
    Stored out{j.value("MqttUri", ""), j.value("MqttUriBackup", ""), j.value("MqttLogin", "")};
    const bool hasPassword = !j.value("MqttPasswd", "").empty();
    if (out.uri.empty() || out.login.empty() || !hasPassword) {
        // Names only the first gap, in the order URI, login, password. The last branch needs no
        // test: one of the three is missing, and the other two have been ruled out.
        r.Warn(what, path + ": opens with the storage key but lacks " +
                         (out.uri.empty()     ? "the broker URI"
                          : out.login.empty() ? "the login"
                                              : "the password") +
                         "; the agent will ask for new credentials");
        return std::nullopt;
    }
    r.Ok(what, path + ": opens with the storage key; holds credentials (login " + out.login +
                   " and a password) and the broker URI " + out.uri);
    return out;
}

// The folder, or the nearest folder above it that exists, takes a new file.
void checkWritable(const std::string& what, const std::string& folder, Report& r) {
    std::string probe = folder;
    struct stat st {};
    // Cuts one component at a time until something exists: with only /var present, /var/config/log
    // becomes /var/config and then /var. The root ends the walk, so it cannot loop forever.
    while (::stat(probe.c_str(), &st) != 0) {
        auto slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            probe = "/";
            break;
        }
        probe.resize(slash);
    }
    // Asked again because the walk may have jumped to the root without a stat of it, and because
    // what exists may be a plain file, under which no folder can be made.
    if (::stat(probe.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        r.Error(what, folder + ": " + probe + " is not a folder");
        return;
    }
    // Creating a real file also shows a read-only file system, which permission bits alone would
    // not. mkstemp writes the chosen name back into tmpl, and that name is the one removed
    // afterwards.
    std::string tmpl = probe + "/.quorvanctl-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        r.Error(what, folder + ": " + probe + " is not writable: " + errnoText(errno));
        return;
    }
    ::close(fd);
    ::unlink(tmpl.c_str());
    // If the walk had to climb, the folder itself does not exist yet, and the message names the
    // parent that was tested.
    r.Ok(what, probe == folder
                   ? folder + ": writable"
                   : folder + ": not there yet; the agent makes it (" + probe + " is writable)");
}

// A file or folder whose content decides what the agent runs or trusts:
// anyone but root (or the user running this, the agent's) who can change it,
// or a folder on its way, can make the agent, root, run what they like.
bool checkOwnership(const std::string& what, const std::string& path, bool folder, Report& r) {
    // A relative path is completed from the current folder, so that it too has its whole chain of
    // folders to examine. Success prints nothing: callers add their own ok line, or one for
    // several paths together.
    const std::string why = zkcmodule::Exposure(std::filesystem::absolute(path).string(), folder);
    if (why.empty()) return true;
    r.Error(what, path + ": " + why + "; only root may change it and the folders above it");
    return false;
}

// Finds the program the way a shell would: a name with a slash is taken as a path, any other is
// looked up along system_path in order.
void checkProgram(const std::string& name, const std::string& systemPath, Report& r) {
    const std::string what = "program " + name;
    auto usable = [](const std::string& p) {
        struct stat st {};
        // Folders carry execute bits too, so the regular-file test is needed besides access.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (usable(name)) {
            if (checkOwnership(what, name, false, r)) r.Ok(what, "executable");
        } else {
            r.Error(what, "missing or not executable");
        }
        return;
    }
    std::stringstream dirs(systemPath);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry stands for the current folder, as in PATH.
        const std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (usable(p)) {
            if (checkOwnership(what, p, false, r)) r.Ok(what, p);
            // The search ends at the first match even if its ownership was refused: that is the
            // file that would run, and a sound copy further along would not change this.
            return;
        }
    }
    r.Error(what, "not found as an executable file on system_path " + systemPath);
}

// The process that holds a listening TCP socket on `port`, from /proc.
std::optional<std::pair<pid_t, std::string>> holderOf(int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the line of column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            // The port is the hexadecimal part after the last colon: 0100007F:1F90 gives 0x1F90,
            // which is 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    if (inodes.empty()) return std::nullopt;
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<std::pair<pid_t, std::string>> found;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        // Entries that are not process numbers, such as "self" or "net", convert to 0 and are
        // skipped.
        if (pid <= 0) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        // The process may have ended since it was listed, or belong to another user; the search
        // goes on with the next.
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[128];
            // readlink does not terminate its result, so one byte is held back for the zero set
            // below. The entries "." and ".." are not links and fail here.
            ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const auto& inode : inodes) {
                // A socket's descriptor links to text of the form socket:[12345], with the inode
                // in the brackets.
                if (std::string(target) == "socket:[" + inode + "]") {
                    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                    std::string name;
                    std::getline(comm, name);
                    found = std::make_pair(pid, name);
                }
            }
            // Leaves by break rather than return so that both directory handles are closed.
            if (found) break;
        }
        ::closedir(fds);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// Tests the address by binding it for a moment, and looks for the holder only if it is taken. The
// agent holding it is the normal case on a running gateway, so that counts as ok.
void checkAuthAddress(const zkcsettings::Settings& s, Report& r) {
    const std::string what = "auth_listen " + s.auth_listen;
    const auto colon = s.auth_listen.rfind(':');
    // With ":8080" the host is empty; getaddrinfo then gets a null host, which together with
    // AI_PASSIVE means every local address.
    const std::string host = s.auth_listen.substr(0, colon);
    const int port = std::atoi(s.auth_listen.substr(colon + 1).c_str());
    // Port 0 lets the kernel choose, so there is no fixed port to test.
    if (port == 0) {
        r.Ok(what, "any free port");
        return;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) {
        r.Error(what, std::string("the host does not resolve: ") + gai_strerror(rc));
        return;
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int bound = ::bind(fd, res->ai_addr, res->ai_addrlen);
    // Saved at once, because the two clean-up calls that follow may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    if (bound == 0) {
        r.Ok(what, "free");
        return;
    }
    if (e != EADDRINUSE) {
        r.Error(what, "cannot be bound: " + errnoText(e));
        return;
    }
    auto holder = holderOf(port);
    Answer agent = Ask(s.root);
    // Without an answer the pid is -1, which equals no holder since holderOf returns only positive
    // pids. Whoever holds the port is then reported as not the agent.
    const long long agentPid = agent.answered ? agent.doc.value("pid", -1LL) : -1;
    if (holder && holder->first == agentPid) {
        r.Ok(what, "held by the agent (pid " + std::to_string(holder->first) + ")");
    } else if (holder) {
        r.Error(what, "held by " + holder->second + " (pid " + std::to_string(holder->first) +
                          "), not by the agent");
    } else {
        // The bind proved the port taken, but holderOf could not name the process.
        r.Error(what, "in use by another process");
    }
}

// "host:port", an IPv6 address in brackets.
std::string hostPort(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Turns one TryHandshake into one finding. Acceptance alone is not enough for ok: a service that
// never asked for the certificate has not shown that it would take it. An empty alpn means no
// protocol is required.
void checkHandshake(const std::string& what, const std::string& host, int port,
                    const std::string& ca, const std::string& cert, const std::string& key,
                    const std::string& alpn, Report& r) {
    const std::string where = what + " " + hostPort(host, port);
    Handshake h = TryHandshake(host, port, ca, cert, key, alpn);
    if (h.accepted && h.certificateAsked) {
        r.Ok(where, "asked for the client certificate and accepted it (" + h.detail + ")");
    } else if (h.accepted) {
        r.Warn(where, "the handshake passed (" + h.detail +
                          ") but the service never asked for the client certificate: it does "
                          "not know this gateway by it");
    } else {
        r.Error(where, h.detail);
    }
}

}  // namespace

// Returns exactly two findings, SYN cookies first, and prints nothing; Check passes them to its
// Report. As the folder is a parameter, it can be pointed at any tree laid out like /proc/sys.
std::vector<Finding> ListenQueueFindings(const std::string& procSys) {
    // A file that is missing and one that does not start with a number both give nothing.
    auto read = [&](const std::string& name) -> std::optional<long> {
        std::ifstream in(procSys + "/" + name);
        long value = 0;
        if (in >> value) return value;
        return std::nullopt;
    };
    std::vector<Finding> out;
    const auto cookies = read("net/ipv4/tcp_syncookies");
    if (!cookies) {
        out.push_back({true, "net.ipv4.tcp_syncookies",
                       "not there: this kernel has no SYN cookies; when the hash service's "
                       "queue of connections is full, new ones are dropped and retry after a "
                       "second or more"});
    } else if (*cookies == 0) {
        out.push_back({true, "net.ipv4.tcp_syncookies",
                       "0: when the hash service's queue of connections is full, new ones are "
                       "dropped and retry after a second or more; set it to 1"});
    } else {
        out.push_back({false, "net.ipv4.tcp_syncookies",
                       std::to_string(*cookies) + ": a full queue answers with SYN cookies"});
    }
    const auto somaxconn = read("net/core/somaxconn");
    if (!somaxconn) {
        // The limit itself passes: 1023 warns, 1024 is ok.
        out.push_back({true, "net.core.somaxconn", "cannot be read"});
    } else if (*somaxconn < kMinSomaxconn) {
        out.push_back({true, "net.core.somaxconn",
                       std::to_string(*somaxconn) +
                           ": the hash service's queue of connections that have not sent "
                           "their request yet holds no more; " +
                           std::to_string(kMinSomaxconn) + " or more wanted"});
    } else {
        out.push_back(
            {false, "net.core.somaxconn",
             std::to_string(*somaxconn) + " (at least " + std::to_string(kMinSomaxconn) + ")"});
    }
    return out;
}

// Runs the checks from the settings outwards: files, stored configuration, names, clock, folders,
// programs, the local address and, if asked, the network. Results are passed on where a later
// check needs them, so the order matters: certificates before keys, the stored configuration
// before its broker. Returns 1 if there was any error, otherwise 0.
int Check(bool online) {
    Report r;
    const std::string file = SettingsFile();
    std::ifstream in(file, std::ios::binary);
    // The only early end: every later check needs values from this file, and from here on a failed
    // check does not stop the next.
    if (!in) {
        r.Error("settings", file + ": cannot be read: " + errnoText(errno));
        std::printf("1 error: nothing else can be checked without the settings\n");
        return 1;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<std::string> problems;
    // Problems are collected instead of thrown, and settings come back even when there are some,
    // so the remaining checks still run on them.
    zkcsettings::Settings s = zkcsettings::ParseAll(buf.str(), file, problems);
    for (const auto& p : problems) r.Error("settings", p);
    for (const auto& n : s.notes) r.Warn("settings", n);
    if (problems.empty()) r.Ok("settings", file + ": every required setting present and valid");
    struct stat st {};
    // Stricter than for the key files: any permission at all for group or others warns, so 0610
    // does as well.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        r.Warn("settings", file + ": holds secrets but has mode " + mode + " (0600 expected)");
    }
    checkOwnership("settings", file, false, r);
    // Has to come before checkStore, which opens the stored file without being given the settings.
    zkcsettings::Install(s);

    // Certificates and keys: whoever may change the roots may speak for the
    // cloud.
    {
        std::set<std::string> seen;
        const std::pair<const char*, const std::string*> pems[] = {
            {"mqtt_ca_file", &s.mqtt_ca_file},         {"mqtt_cert_file", &s.mqtt_cert_file},
            {"mqtt_key_file", &s.mqtt_key_file},       {"access_ca_file", &s.access_ca_file},
            {"access_cert_file", &s.access_cert_file}, {"access_key_file", &s.access_key_file}};
        for (const auto& [key, path] : pems) {
            // The insert stands last so that only existing files are remembered. Its second member
            // is false for a path seen before, so one CA file named for both services is checked
            // once, under the first setting that names it.
            if (path->empty() || ::access(path->c_str(), F_OK) != 0 || !seen.insert(*path).second)
                continue;  // a missing file is reported with its content
            checkOwnership(key, *path, false, r);
        }
    }
    auto mqttCerts = checkCertificates("mqtt_cert_file", s.mqtt_cert_file, r);
    checkCertificates("mqtt_ca_file", s.mqtt_ca_file, r);
    checkKey("mqtt_key_file", s.mqtt_key_file, "mqtt_cert_file", mqttCerts, r);
    auto accessCerts = checkCertificates("access_cert_file", s.access_cert_file, r);
    checkCertificates("access_ca_file", s.access_ca_file, r);
    checkKey("access_key_file", s.access_key_file, "access_cert_file", accessCerts, r);

    // The stored broker configuration.
    auto stored = checkStore(s, s.storage_key.size() == 32, r);

    // Names the agent resolves.
    for (const std::string& host : {s.access_host, s.access_fallback_host}) {
        if (host.empty()) continue;
        if (auto err = resolveError(host)) {
            r.Error("broker-access host " + host, "does not resolve: " + *err);
        } else {
            r.Ok("broker-access host " + host, "resolves");
        }
    }
    // The stored broker's address, read as the agent's MQTT adapter reads it.
    std::optional<zkcmqtt::BrokerAddress> broker;
    // broker stays empty both without a stored configuration and with an unusable URI; the online
    // part tells the two apart by stored. A host that does not resolve leaves it set, so the
    // connection is still tried there.
    if (stored) {
        broker = zkcmqtt::ParseBrokerUri(stored->uri);
        if (!broker->error.empty()) {
            r.Error("stored broker URI", broker->error + ": the agent cannot connect to it");
            broker.reset();
        } else if (auto err = resolveError(broker->host)) {
            r.Error("stored broker host " + broker->host, "does not resolve: " + *err);
        } else {
            r.Ok("stored broker host " + broker->host, "resolves");
        }
    }
    int resolving = 0;
    std::string hosts;
    for (const auto& h : s.internet_hosts) {
        hosts += (hosts.empty() ? "" : ",") + h;
        if (!resolveError(h)) ++resolving;
    }
    // One name that resolves is enough for ok. An empty list also ends here, as an error.
    if (resolving == 0) {
        r.Error("internet_hosts " + hosts, "none resolves: the agent waits for name resolution");
    } else {
        r.Ok("internet_hosts " + hosts, std::to_string(resolving) + " of " +
                                            std::to_string(s.internet_hosts.size()) + " resolve");
    }

    // The clock, by the agent's own year test.
    {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        const int year = tm.tm_year + 1900;
        // The trusted year itself passes: if it is 2024, a clock in 2023 warns and one in 2024
        // does not.
        if (year < s.clock_trusted_year) {
            r.Warn("clock", "shows the year " + std::to_string(year) + ", before " +
                                std::to_string(s.clock_trusted_year) +
                                ": the agent runs the time client first, and certificates "
                                "cannot be judged");
        } else {
            r.Ok("clock", "shows the year " + std::to_string(year) + " (not before " +
                              std::to_string(s.clock_trusted_year) + ")");
        }
    }

    // Folders and programs.
    checkWritable("configuration folder", s.Path("/var/config/cfg"), r);
    checkWritable("log folder", s.Path("/var/config/log"), r);
    {
        bool trusted = true;
        std::stringstream dirs(s.system_path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            // Two colons in a row make an empty entry, which is refused here like a relative one.
            if (dir.empty() || dir[0] != '/') {
                r.Error("system_path", "'" + dir +
                                           "' is not an absolute folder: what runs would "
                                           "depend on the agent's working folder");
                trusted = false;
            } else {
                // The call stands before && trusted so that it runs for every folder. The other
                // way round, the first failure would short-circuit it and hide the problems of
                // later folders.
                trusted = checkOwnership("system_path folder", dir, true, r) && trusted;
            }
        }
        if (trusted) r.Ok("system_path", "only root may change its folders and those above them");
    }
    // Only the first word is the program: "ntpd -q" gives "ntpd". Without a blank, find_first_of
    // returns npos and the whole command is kept.
    std::string ntp = s.ntp_command.substr(0, s.ntp_command.find_first_of(" \t"));
    for (const std::string& program :
         {std::string("flash"), ntp, std::string("mkdir"), std::string("grep"), std::string("awk"),
          std::string("sync"), std::string("reboot"), std::string("halt")}) {
        checkProgram(program, s.system_path, r);
    }

    checkAuthAddress(s, r);
    for (const Finding& f : ListenQueueFindings("/proc/sys")) {
        if (f.warning) {
            r.Warn(f.what, f.detail);
        } else {
            r.Ok(f.what, f.detail);
        }
    }

    if (online) {
        for (const std::string& host : {s.access_host, s.access_fallback_host}) {
            if (host.empty()) continue;
            checkHandshake("broker-access service", host, s.access_port, s.access_ca_file,
                           s.access_cert_file, s.access_key_file, "h2", r);
        }
        // The certificate files are those of the MQTT settings, and no ALPN is asked for, unlike
        // the "h2" of the broker-access service.
        if (broker && broker->tls) {
            checkHandshake("stored broker", broker->host, broker->port, s.mqtt_ca_file,
                           s.mqtt_cert_file, s.mqtt_key_file, "", r);
        } else if (broker) {
            // tcp:// and mqtt://: the agent speaks to it without TLS, so a
            // handshake would test what the agent never does.
            const std::string where = "stored broker " + hostPort(broker->host, broker->port);
            const std::string why = TryConnect(broker->host, broker->port);
            if (why.empty()) {
                // A broker that can be reached is still only a warning, since the credentials
                // travel in the clear.
                r.Warn(where,
                       "plain, no TLS: the port accepts connections; the agent's login, "
                       "password and messages cross the network unencrypted");
            } else {
                r.Error(where, "plain, no TLS: " + why);
            }
        } else if (stored) {
            // Reached only when a configuration was stored but ParseBrokerUri refused its URI,
            // which has already been reported above.
            r.Error("stored broker", "not tried: the agent cannot use its URI");
        } else {
            r.Warn("stored broker", "no stored broker configuration to try");
        }
    }

    std::printf("%d error%s, %d warning%s\n", r.errors, r.errors == 1 ? "" : "s", r.warnings,
                r.warnings == 1 ? "" : "s");
    return r.errors ? 1 : 0;
}

}  // namespace quorvanctl
