// Stand-in for the firmware's flash configuration tool, "flash get KEY". An
// agent runs it about a dozen times as it starts, and a fleet of agents on one
// machine spends a large part of its start-up in it, so it is a small static
// program. It answers from two files:
//   flash.store  KEY=VALUE lines: the first line of the key is printed
//   flash.fail   KEY=STATUS lines: that key exits with STATUS, printing nothing
// both in the sandbox folder above the bin folder it was run from (the path
// it was started by, not where a link to it points).
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The whole of a small file; nullptr when it cannot be read.
char* slurp(const char* path, size_t* size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t cap = 4096, len = 0;
    char* buf = static_cast<char*>(std::malloc(cap));
    for (;;) {
        if (!buf) break;
        if (len == cap) {
            char* bigger = static_cast<char*>(std::realloc(buf, cap *= 2));
            if (!bigger) {
                std::free(buf);
                buf = nullptr;
                break;
            }
            buf = bigger;
        }
        ssize_t n = ::read(fd, buf + len, cap - len);
        if (n > 0) {
            len += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            std::free(buf);
            buf = nullptr;
            break;
        }
    }
    ::close(fd);
    *size = len;
    return buf;
}

bool regularFile(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Calls `match` with the rest of the first line of `text` that starts with
// "KEY=" (the key taken literally) and its length; false when there is none.
template <typename F>
bool firstLineOf(const char* text, size_t size, const char* key, F match) {
    const size_t klen = std::strlen(key);
    for (size_t at = 0; at < size;) {
        const char* line = text + at;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', size - at));
        const size_t len = nl ? static_cast<size_t>(nl - line) : size - at;
        if (len > klen && std::memcmp(line, key, klen) == 0 && line[klen] == '=') {
            match(line, len, klen + 1);
            return true;
        }
        at += len + 1;
    }
    return false;
}

[[noreturn]] void cannotOpen(const char* path) {
    std::fprintf(stderr, "flash: cannot open %s\n", path);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "get") != 0) {
        std::fputs("usage: flash get KEY\n", stderr);
        return 2;
    }
    const char* key = argv[2];

    // The sandbox: the folder above the one of the path this was started by.
    const char* self = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!self || !*self) self = argv[0];
    const char* slash = std::strrchr(self, '/');
    char box[PATH_MAX];
    int n = slash ? std::snprintf(box, sizeof box, "%.*s/..", static_cast<int>(slash - self), self)
                  : std::snprintf(box, sizeof box, "..");
    if (n < 0 || static_cast<size_t>(n) >= sizeof box) {
        std::fputs("flash: path too long\n", stderr);
        return 2;
    }
    char path[PATH_MAX + 16];

    std::snprintf(path, sizeof path, "%s/flash.fail", box);
    if (regularFile(path)) {
        size_t size = 0;
        char* text = slurp(path, &size);
        if (!text) cannotOpen(path);
        // The status runs to the next "=" or the line's end; an empty one
        // leaves the key to the store.
        firstLineOf(text, size, key, [&](const char* line, size_t len, size_t from) {
            const char* status = line + from;
            size_t slen = len - from;
            if (const void* eq = std::memchr(status, '=', slen)) {
                slen = static_cast<size_t>(static_cast<const char*>(eq) - status);
            }
            if (slen == 0) return;
            long value = 0;
            for (size_t i = 0; i < slen; ++i) {
                if (status[i] < '0' || status[i] > '9' || value > INT_MAX / 10) {
                    std::fprintf(stderr, "flash: illegal exit status: %.*s\n",
                                 static_cast<int>(slen), status);
                    std::exit(2);
                }
                value = value * 10 + (status[i] - '0');
            }
            if (value > INT_MAX) {
                std::fprintf(stderr, "flash: illegal exit status: %.*s\n", static_cast<int>(slen),
                             status);
                std::exit(2);
            }
            std::exit(static_cast<int>(value & 0xff));
        });
        std::free(text);
    }

    std::snprintf(path, sizeof path, "%s/flash.store", box);
    if (regularFile(path)) {
        size_t size = 0;
        char* text = slurp(path, &size);
        if (!text) cannotOpen(path);
        bool found = firstLineOf(text, size, key, [&](const char* line, size_t len, size_t) {
            std::fwrite(line, 1, len, stdout);
            std::fputc('\n', stdout);
        });
        std::free(text);
        if (found) return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "flash: no such key: %s\n", key);
    return 1;
}
