// fwstage: loads a firmware image into the DRAM region reserved for one of
// the chip's auxiliary cores and starts that core.
//
// The device paths are build settings (FWSTAGE_MEM_DEVICE, FWSTAGE_RESET_CONTROL,
// FWSTAGE_RESERVED_MEMORY_NODE). A build that also defines FWSTAGE_DEVICE_ROOT_ENV
// places every device path below the folder named by that environment variable
// and refuses to run without it; the tests use such a build so that they can
// never reach real memory or reset lines.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if !defined(FWSTAGE_MEM_DEVICE) || !defined(FWSTAGE_RESET_CONTROL) || \
    !defined(FWSTAGE_RESERVED_MEMORY_NODE)
#error "fwstage needs its device paths as build settings"
#endif

namespace {

// Physical layout of the chip.
constexpr uint64_t kAtuBase = 0x90300000;
constexpr size_t kAtuSpan = 4096;
constexpr unsigned kAtuEntry[] = {0, 0x40, 0x140};  // 32-bit word index per core
constexpr uint64_t kResetBase = 0xF4320000;
constexpr size_t kResetSpan = 256;
constexpr size_t kResetWord = 0xA0 / 4;
constexpr unsigned kResetBit[] = {20, 21, 9};

constexpr uint64_t kDefaultReservedSize = 0x800000;  // keep in step with the usage text
constexpr uint64_t kAlignMask = 0xFFFF;
constexpr uint64_t kHeadroom = 0x10000;
constexpr size_t kPathBuffer = 1024;
constexpr size_t kCellBytes = 16;
constexpr useconds_t kResetHoldUs = 10000;

struct BootImage {
    uint8_t cpu_id = 255;        // no -c: rejected at boot
    uint64_t addr = 0xFFFFFFFF;  // no -a or -n: rejected by the alignment check
    uint64_t fwsize = 0;
    uint64_t size = kDefaultReservedSize;
    uint64_t bl = 0;
};

BootImage image;
bool opt_debug = false;
bool opt_loadonly = false;
int memfd = -1;

#ifdef FWSTAGE_DEVICE_ROOT_ENV
std::string deviceRoot;
#endif

std::string devicePath(const std::string& fixed) {
#ifdef FWSTAGE_DEVICE_ROOT_ENV
    return deviceRoot + fixed;
#else
    return fixed;
#endif
}

void usage() {
    std::printf("fwstage\n");
    std::printf(" -c --cpu <0/1/2>\n");
    std::printf(" -f --fw <firmware name>\n");
    std::printf(" -a --addr <fw load address>\n");
    std::printf(" -s --size <reserved memory size>, default 8MB\n");
    std::printf(" -n --node <dts/reg node>\n");
    std::printf(" -l --load-only\n");
    std::printf(" -d --debug\n");
}

void errorText(int err) {
    std::fprintf(stderr, "%s\n", std::strerror(err));
}

// Progress lines without a line end are followed by slow steps.
void progress(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

volatile uint32_t* mapRegisters(uint64_t base, size_t span) {
    void* p =
        ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, static_cast<off_t>(base));
    return p == MAP_FAILED ? nullptr : static_cast<volatile uint32_t*>(p);
}

void unmapRegisters(volatile uint32_t* regs, size_t span) {
    ::munmap(const_cast<uint32_t*>(regs), span);
}

int sys_pe_reset(unsigned cpu, bool assert) {
    const char* word = assert ? "assert" : "deassert";
    char path[kPathBuffer] = {};
    std::snprintf(path, sizeof path, FWSTAGE_RESET_CONTROL, cpu);
    std::string file = devicePath(path);

    int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "%s:cannot open %s\n", "sys_pe_reset", file.c_str());
        return -1;
    }
    // The attribute takes the word with its terminating zero.
    ssize_t len = static_cast<ssize_t>(std::strlen(word) + 1);
    ssize_t n = ::write(fd, word, static_cast<size_t>(len));
    if (n < len) {
        std::fprintf(stderr, "%s:write %s returned %d\n", "sys_pe_reset", word,
                     static_cast<int>(n));
        ::close(fd);
        return -1;
    }
    if (opt_debug) std::printf("CPU%u changed to %s\n", cpu, word);
    ::close(fd);
    return 0;
}

// Older kernels have no reset controller: drive the reset register directly.
void resetCore(unsigned cpu, bool assert) {
    if (sys_pe_reset(cpu, assert) == 0) return;
    std::printf("Warning: should use PE reset controller\n");
    volatile uint32_t* regs = mapRegisters(kResetBase, kResetSpan);
    if (regs == nullptr) {
        std::printf("mmap : failed to map rst register space\n");
        return;
    }
    uint32_t bit = 1u << kResetBit[cpu];
    if (assert) {
        if (opt_debug) std::printf("Reset CPU%u\n", cpu);
        regs[kResetWord] = regs[kResetWord] | bit;
    } else {
        if (opt_debug) std::printf("Release CPU%u\n", cpu);
        regs[kResetWord] = regs[kResetWord] & ~bit;
    }
    unmapRegisters(regs, kResetSpan);
}

uint32_t roundUpPowerOfTwo(uint32_t v) {
    v -= 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

// Two windows onto the load address: 64 KiB at the boot vector's upper half
// 0xBFC0, then the whole reserved region at address 0. The order of the
// writes matters to the hardware.
void programAtu(unsigned cpu) {
    volatile uint32_t* atu = mapRegisters(kAtuBase, kAtuSpan);
    if (atu == nullptr) {
        std::printf("mmap : failed to map atu register space\n");
        return;
    }
    volatile uint32_t* e = atu + kAtuEntry[cpu];
    const uint32_t target = static_cast<uint32_t>(image.addr >> 16);
    const uint32_t window = (0u - roundUpPowerOfTwo(static_cast<uint32_t>(image.size))) >> 16;
    e[0] = 0;
    e[1] = 0xBFC0;
    e[2] = 0xFFFF;
    e[3] = target;
    e[4] = 0;
    e[0] = 0x80000001;
    e[1] = 0;
    e[2] = window;
    e[3] = target;
    e[4] = 0;
    e[0] = 0x81000003;
    unmapRegisters(atu, kAtuSpan);
}

int hal_boot() {
    if (image.cpu_id > 2) {
        std::fprintf(stderr, "Invalid cpu id %d\n", image.cpu_id);
        return -1;
    }
    unsigned cpu = image.cpu_id;
    if (!opt_loadonly) {
        resetCore(cpu, true);
        ::usleep(kResetHoldUs);
    } else if (opt_debug) {
        std::printf("Load-only\n");
    }
    programAtu(cpu);
    if (!opt_loadonly) resetCore(cpu, false);
    return 0;
}

// Copies the whole image to its load address; false (with the reason on the
// error stream) when any of it could not be copied.
bool copyImage(int fwfd, const std::string& fwpath) {
    void* dst = ::mmap(nullptr, image.fwsize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd,
                       static_cast<off_t>(image.addr));
    if (dst == MAP_FAILED) {
        std::fprintf(stderr, "mmap failed: %s\n", std::strerror(errno));
        return false;
    }
    uint64_t copied = 0;
    int readErr = 0;
    if (::lseek(fwfd, 0, SEEK_SET) < 0) readErr = errno;
    while (readErr == 0 && copied < image.fwsize) {
        ssize_t n = ::read(fwfd, static_cast<char*>(dst) + copied, image.fwsize - copied);
        if (n < 0) {
            if (errno == EINTR) continue;
            readErr = errno;
        } else if (n == 0) {
            break;
        } else {
            copied += static_cast<uint64_t>(n);
        }
    }
    if (opt_debug)
        std::printf("Copy %lu bytes to DRAM, expected %lu\n", static_cast<unsigned long>(copied),
                    static_cast<unsigned long>(image.fwsize));
    ::munmap(dst, image.fwsize);
    if (readErr != 0) {
        std::fprintf(stderr, "Fail to read %s\n", fwpath.c_str());
        errorText(readErr);
        return false;
    }
    if (copied < image.fwsize) {
        std::fprintf(stderr, "Copy incomplete, %lu of %lu bytes read from %s\n",
                     static_cast<unsigned long>(copied), static_cast<unsigned long>(image.fwsize),
                     fwpath.c_str());
        return false;
    }
    return true;
}

uint64_t bigEndian64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Takes addr and size from the `got` bytes read from a node's reg cells;
// returns false after reporting a failure.
bool takeCells(const unsigned char* cells, size_t got) {
    if (got < kCellBytes) {
        std::fprintf(stderr, "Read error, expected %db, got %db\n", static_cast<int>(kCellBytes),
                     static_cast<int>(got));
        return false;
    }
    uint64_t base = bigEndian64(cells);
    uint64_t span = bigEndian64(cells + 8);
    if (opt_debug)
        std::printf("DT:%llx %llx\n", static_cast<unsigned long long>(base),
                    static_cast<unsigned long long>(span));
    image.addr = base & 0xFFFFFFFFu;
    image.size = span & 0xFFFFFFFFu;
    return true;
}

// Takes addr and size from the node's reg cells; returns false after
// reporting a failure.
bool readNode(const std::string& node) {
    std::string path;
    if (!node.empty() && node[0] == '/') {
        path = node;
    } else {
        char buf[kPathBuffer] = {};
        std::snprintf(buf, sizeof buf, FWSTAGE_RESERVED_MEMORY_NODE, node.c_str());
        path = devicePath(buf);
    }
    if (opt_debug) std::printf("Opening %s\n", path.c_str());
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr, "Fail to open %s\n", path.c_str());
        errorText(err);
        return false;
    }
    unsigned char cells[kCellBytes];
    size_t got = 0;
    while (got < kCellBytes) {
        ssize_t n = ::read(fd, cells + got, kCellBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return takeCells(cells, got);
}

#ifdef FWSTAGE_DEVICE_ROOT_ENV
// The sandboxed build must never fall back to the real device paths.
bool setDeviceRoot() {
    const char* root = std::getenv(FWSTAGE_DEVICE_ROOT_ENV);
    char resolved[PATH_MAX];
    if (root == nullptr || root[0] == '\0' || ::realpath(root, resolved) == nullptr ||
        std::strcmp(resolved, "/") == 0) {
        std::fprintf(stderr, "%s must name an existing folder other than /\n",
                     FWSTAGE_DEVICE_ROOT_ENV);
        return false;
    }
    deviceRoot = resolved;
    return true;
}
#endif

struct Request {
    std::string fwpath, node;
    bool haveFw = false, haveNode = false;
};

// Reads the options into `image`, the flags and `req`; false when the usage
// was asked for or an option was rejected (the usage has then been shown).
bool parseOptions(int argc, char** argv, Request& req) {
    static const struct option longOptions[] = {
        {"cpu", required_argument, nullptr, 'c'},
        {"fw", required_argument, nullptr, 'f'},
        {"addr", required_argument, nullptr, 'a'},
        {"size", required_argument, nullptr, 's'},
        {"node", required_argument, nullptr, 'n'},
        {"load-only", no_argument, nullptr, 'l'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = ::getopt_long(argc, argv, "c:f:a:s:n:dlh", longOptions, nullptr)) != -1) {
        switch (opt) {
            case 'c':
                image.cpu_id = static_cast<uint8_t>(std::strtoull(optarg, nullptr, 0));
                break;
            case 'f':
                req.fwpath = optarg;
                req.haveFw = true;
                break;
            case 'a':
                image.addr = std::strtoull(optarg, nullptr, 0);
                break;
            case 's':
                image.size = std::strtoull(optarg, nullptr, 0);
                break;
            case 'n':
                req.node = optarg;
                req.haveNode = true;
                break;
            case 'l':
                opt_loadonly = true;
                break;
            case 'd':
                opt_debug = true;
                break;
            default:  // -h, or an option the parser rejected (it has complained)
                usage();
                return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef FWSTAGE_DEVICE_ROOT_ENV
    if (!setDeviceRoot()) return 2;
#endif
    Request req;
    if (!parseOptions(argc, argv, req)) return 0;
    const std::string& fwpath = req.fwpath;

    if (!req.haveFw) {
        usage();
        return 255;
    }
    int fwfd = ::open(fwpath.c_str(), O_RDONLY);
    if (fwfd < 0) {
        int err = errno;
        std::fprintf(stderr, "Fail to open %s\n", fwpath.c_str());
        errorText(err);
        return 255;
    }
    struct stat st;
    if (::fstat(fwfd, &st) != 0) {
        int err = errno;
        std::fprintf(stderr, "Fail to stat %s\n", fwpath.c_str());
        errorText(err);
        return 255;
    }
    image.fwsize = static_cast<uint64_t>(st.st_size);

    if (req.haveNode && !readNode(req.node)) return 255;

    if (opt_debug) std::printf("fw-size: %8ld\n", static_cast<long>(image.fwsize));
    image.bl = (image.addr + image.fwsize + 0xFFFF) & ~kAlignMask;

    if (((image.addr | image.size) & kAlignMask) != 0) {
        std::fprintf(stderr, "Addr/size not 64KB aligned\n");
        usage();
        return 1;
    }
    if (image.fwsize + kHeadroom >= image.size) {
        // Only a warning: the image still fits, but without headroom.
        std::printf("WARNING: fwsize exceed reserved,%x+%x>=%x\n",
                    static_cast<unsigned>(image.fwsize), static_cast<unsigned>(kHeadroom),
                    static_cast<unsigned>(image.size));
    }

    std::string mem = devicePath(FWSTAGE_MEM_DEVICE);
    memfd = ::open(mem.c_str(), O_RDWR | O_SYNC);
    if (memfd < 0) {
        int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "failed to open /dev/mem%s\n", std::strerror(err));
        return 1;
    }

    if (opt_debug) {
        std::printf("Fwstage\n");
        std::printf(" cpu_id: %d\n", image.cpu_id);
        std::printf("     fw: %x,%x,%x\n", static_cast<unsigned>(image.addr),
                    static_cast<unsigned>(image.size), static_cast<unsigned>(image.fwsize));
        std::printf("     bl: %x\n", static_cast<unsigned>(image.bl));
    }

    progress("Load to DRAM...");
    if (!copyImage(fwfd, fwpath)) {
        // A core started on a partial image runs garbage: stop here.
        std::printf("failed\n");
        ::close(memfd);
        return 1;
    }
    std::printf("done\n");

    progress("Booting...");
    std::fputs(hal_boot() == -1 ? "Failed\n" : "Succeed\n", stdout);
    ::close(memfd);
    return 0;
}
