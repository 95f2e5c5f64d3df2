// The status channel: a Unix-domain socket only the agent's own user can
// reach, answered by one thread that sleeps in poll until a client comes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "components/zkcstatus/zkcstatus.hpp"
#include "components/zkctask/zkctask.hpp"

namespace zkcstatus {
void setIdentity(const std::string& version);  // zkcstatus.cpp

namespace {

std::system_error sysError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Every folder of `path` up to its last; the last one is the agent's own:
// a real folder (never a link), owned by the agent, mode 0700.
void makeOwnFolder(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            throw sysError("mkdir " + parent);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw sysError("mkdir " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw sysError("stat " + path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error(path + " is not a folder of the agent's own");
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        throw sysError("chmod " + path);
    }
}

// The socket is bound and listening under a name of its own and then
// renamed to `path`, so that whoever finds `path` finds it accepting (a
// socket left by an agent that was killed is replaced at once).
int openListener(const std::string& path) {
    const std::string fresh = path + ".new";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fresh.size() >= sizeof addr.sun_path) throw std::runtime_error(path + ": path too long");
    std::memcpy(addr.sun_path, fresh.c_str(), fresh.size() + 1);
    makeOwnFolder(path.substr(0, path.rfind('/')));

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    Fd guard(fd);
    ::unlink(fresh.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw sysError("bind " + fresh);
    }
    if (::chmod(fresh.c_str(), 0600) != 0) throw sysError("chmod " + fresh);
    if (::listen(fd, 4) != 0) throw sysError("listen " + fresh);
    if (::rename(fresh.c_str(), path.c_str()) != 0) throw sysError("rename " + fresh);
    guard.fd = -1;
    return fd;
}

// One client: its user checked, the snapshot written, the connection closed.
// A client that does not read is given up after a second; the agent's own
// threads never wait on this one.
void answer(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    if (cred.uid != 0 && cred.uid != ::geteuid()) return;
    timeval tv{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string doc = Render();
    for (size_t done = 0; done < doc.size();) {
        ssize_t n = ::send(conn, doc.data() + done, doc.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void serve(int listener, std::stop_token stop) {
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.fd < 0) throw sysError("eventfd");
    std::stop_callback onStop(stop, [&] {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake.fd, &one, sizeof one);
        (void)ignored;
    });
    while (!stop.stop_requested()) {
        pollfd p[2] = {{listener, POLLIN, 0}, {wake.fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw sysError("poll");
        }
        if (p[1].revents) break;
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Out of descriptors or memory: a short pause, never a spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd w{wake.fd, POLLIN, 0};
                ::poll(&w, 1, 100);
            }
            continue;
        }
        Fd guard(conn);
        answer(conn);
    }
}

}  // namespace

void Start(zkctask::TaskGroup& owner, const std::string& version) {
    setIdentity(version);
    owner.Spawn("status", [](std::stop_token stop) {
        const std::string path = SocketPath();
        try {
            Fd listener(openListener(path));
            serve(listener.fd, stop);
            ::unlink(path.c_str());
        } catch (const std::exception& e) {
            // The status channel is for support; the agent does its work
            // without it, and the error log keeps the agent's own failures.
            std::fprintf(stderr, "quorvan: status channel %s: %s\n", path.c_str(), e.what());
        }
    });
}

}  // namespace zkcstatus
