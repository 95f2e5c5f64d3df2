// voipring: line-to-line ring and loop test. Lifting one line rings its
// partner after a delay; answering the partner joins the two lines through
// the DSP's PCM loop (mode 0) or the line-interface registers (mode 1).
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "voip.hpp"

// Channels polled: 0 up to this count, exclusive. The shipped build serves
// line 0 only; the tests also build one that serves both lines.
#ifndef VOIPRING_CHANNELS
#define VOIPRING_CHANNELS 1
#endif

namespace {

constexpr int kChannels = VOIPRING_CHANNELS;
constexpr int kStates = kChannels > 2 ? kChannels : 2;
constexpr int32_t kNoRing = 99;

// The caller goes from kIdle to kOffHook to kConnected, its partner from kIdle to kRinging to
// kConnected. A hang-up by the caller, or by either line once connected, puts both back to kIdle.
enum State { kIdle = 0, kOffHook = 1, kRinging = 2, kConnected = 3 };

bool isFxs(int ch) {
    const int first = static_cast<int>((g_VoIP_Feature >> 9) & 0x7);
    const int count = static_cast<int>((g_VoIP_Feature >> 4) & 0x1f);
    return ch >= first && ch < first + count;
}

// The register lines are fixed text, never built from input.
void runCommands(const char* const* commands) {
    // The list must end in nullptr, the loop's only stop. Commands run one at a time, and a
    // failing one does not hold back the rest.
    for (const char* const* c = commands; *c != nullptr; ++c) {
        int st = std::system(*c);
        if (st == -1) continue;  // no shell could be started
        // A command ended by a signal is reported as 128 plus the signal number, as shells do.
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::fprintf(stderr, "status: %d\n", code);
    }
}

void connectLines(int32_t mode) {
    static const char* const kConnect[] = {"reg 0 12 1", "reg 0 14 17", "reg 1 12 17", "reg 1 14 1",
                                           nullptr};
    if (mode == 0) {
        vdx_SetPcmLoopMode(0, 1, 0, 1);
    } else {
        runCommands(kConnect);
    }
}

void disconnectLines(int32_t mode) {
    // Only the second and fourth commands differ from kConnect: their last numbers, 17 and 1, are
    // swapped.
    static const char* const kDisconnect[] = {"reg 0 12 1", "reg 0 14 1", "reg 1 12 17",
                                              "reg 1 14 17", nullptr};
    if (mode == 0) {
        vdx_SetPcmLoopMode(0, 0, 0, 1);
    } else {
        runCommands(kDisconnect);
    }
}

int64_t micros(const timeval& t) {
    // Widened before multiplying, as the product would overflow a 32-bit time_t.
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

[[noreturn]] void unknownState() {
    std::printf("unknown state\n");
    std::exit(255);
}

}  // namespace

int main(int argc, char** argv) {
    timeval t0{}, now{};
    int state[kStates] = {};

    vdx_GetVoIPFeature();
    const int32_t mode = argc >= 2 ? voip::ParseNumber(argv[1]) : -1;
    if (argc < 2 || mode < 0 || mode > 1) {
        std::printf("usage: %s mode ring_delay\n", argc > 0 ? argv[0] : "voipring");
        std::printf("mode: pcm(0), slic(1)\n");
        std::printf("ring_delay: 0~98, 99: disable\n");
        return 0;
    }
    // With any other argument count the delay is 0, which rings the partner at the first quiet
    // poll after the lift.
    const int32_t ringDelay = argc == 3 ? voip::ParseNumber(argv[2]) : 0;

    for (int i = 0; i < kChannels; ++i) {
        if (!isFxs(i)) continue;
        vdx_InitDsp(i);
        vdx_SetFlushFifo(i);
        vdx_SetDtmfMode(i, 2);
    }

    for (;;) {
        for (int i = 0; i < kChannels; ++i) {
            if (!isFxs(i)) continue;
            const int p = i == 0 ? 1 : 0;
            int32_t event = 0;
            vdx_GetFxsEvent(i, &event);
            switch (event) {
                case VDX_FXS_OFF_HOOK:
                    switch (state[i]) {
                        case kIdle:
                            gettimeofday(&t0, nullptr);
                            state[i] = kOffHook;
                            // Marking the partner as ringing without starting the ring keeps the
                            // quiet-poll branch from ringing it, while lifting it still joins the
                            // lines.
                            if (ringDelay == kNoRing) state[p] = kRinging;
                            break;
                        case kOffHook:
                        case kConnected:
                            break;
                        case kRinging:
                            // Line i is the one answering, so its own ring stops before the lines
                            // are joined. Both become kConnected, so a hang-up on either one
                            // disconnects.
                            vdx_SetRingFxs(i, 0);
                            connectLines(mode);
                            state[i] = kConnected;
                            state[p] = kConnected;
                            break;
                        default:
                            unknownState();
                    }
                    break;
                case VDX_FXS_ON_HOOK:
                    switch (state[i]) {
                        case kIdle:
                        case kRinging:
                            break;
                        case kOffHook:
                            vdx_SetRingFxs(p, 0);
                            state[i] = kIdle;
                            state[p] = kIdle;
                            break;
                        case kConnected:
                            // Both lines go idle on the first hang-up; the other line's later
                            // on-hook event then finds kIdle and does nothing.
                            disconnectLines(mode);
                            state[i] = kIdle;
                            state[p] = kIdle;
                            break;
                        default:
                            unknownState();
                    }
                    break;
                default:
                    switch (state[i]) {
                        case kOffHook:
                            if (state[p] != kIdle) break;
                            gettimeofday(&now, nullptr);
                            // The whole time counts, not only the seconds, so a
                            // delay of n seconds never rings early.
                            if (micros(now) >= micros(t0) + int64_t{ringDelay} * 1000000) {
                                vdx_SetRingFxs(p, 1);
                                state[p] = kRinging;
                            }
                            break;
                        case kIdle:
                        case kRinging:
                        case kConnected:
                            break;
                        default:
                            unknownState();
                    }
                    break;
            }
        }
        usleep(100000);
    }
}
