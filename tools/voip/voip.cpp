/*
 * Turns the command-line arguments of an RTP stream into three fixed-layout binary records and
 * hands them to the VoIP manager library. The parsed arguments feed the record builders, which
 * write values at fixed byte offsets. The RTCP record copies its channel, session and addresses
 * out of the RTP record, so that one has to be built first. Starting a stream passes over all
 * three records before it changes the session state. The mismatch poll is independent of this path
 * and only reads events from the library.
 */
#include "voip.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace voip {

namespace {

// Copies the value's bytes to the offset, which needs no alignment and breaks no aliasing rule.
// The width written is that of T, so the explicit integer types at the call sites are part of the
// record layout. The caller must keep offset plus size inside the record.
template <typename Record, typename T>
void put(Record& r, size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(r.bytes + offset, &value, sizeof value);
}

template <typename Record, typename T>
T get(const Record& r, size_t offset) {
    T value;
    std::memcpy(&value, r.bytes + offset, sizeof value);
    return value;
}

// Ports are kept modulo 65536; the RTCP port is the next one up.
uint16_t netPort(int32_t port, uint32_t add = 0) {
    // The sum is unsigned, so it cannot overflow as a signed one could, and the cast then keeps 16
    // bits: port 65535 with add 1 becomes 0.
    return htons(static_cast<uint16_t>(static_cast<uint32_t>(port) + add));
}

}  // namespace

int32_t ParseNumber(const char* text) {
    // The character functions are undefined for negative values other than EOF, so bytes above 127
    // must be read as unsigned.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    for (; std::isdigit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negation stays unsigned: "-1" becomes 0xffffffff, which converts to -1.
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

RtpArgs ParseRtpArgs(char** argv) {
    RtpArgs a;
    a.txCodec = ParseNumber(argv[6]);
    a.rxCodec = ParseNumber(argv[7]);
    a.txFrameNo = ParseNumber(argv[8]);
    a.chid = ParseNumber(argv[1]);
    a.srcIp = argv[2];
    a.destIp = argv[3];
    // inet_addr gives all ones for an address it cannot read.
    a.srcAddr = inet_addr(argv[2]);
    a.destAddr = inet_addr(argv[3]);
    a.srcPort = ParseNumber(argv[4]);
    a.destPort = ParseNumber(argv[5]);
    return a;
}

void PrintRtpUsage(const char* prog) {
    std::printf("usage: %s chid src_ip dest_ip src_port dest_port tx_codec rx_codec tx_frame_no\n",
                prog);
}

VdxRtpConfig BuildRtpConfig(const RtpArgs& a, int32_t sid) {
    VdxRtpConfig r{};
    put(r, 0, a.chid);
    put(r, 4, sid);
    put(r, 8, int32_t{0});
    put(r, 12, a.destAddr);
    // Only two bytes are written here and at offset 24. The two bytes after each port keep what
    // the initialization of the record gave them.
    put(r, 16, netPort(a.destPort));
    put(r, 20, a.srcAddr);
    put(r, 24, netPort(a.srcPort));
    put(r, 44, uint16_t{1});
    return r;
}

VdxRtcpConfig BuildRtcpConfig(const VdxRtpConfig& rtp, const RtpArgs& a) {
    VdxRtcpConfig r{};
    put(r, 0, get<VdxRtpConfig, int32_t>(rtp, 0));
    put(r, 4, get<VdxRtpConfig, int32_t>(rtp, 4));
    put(r, 8, get<VdxRtpConfig, uint32_t>(rtp, 12));
    // The ports are taken from the arguments because those in the RTP record are already in
    // network order, where adding one would change the wrong byte. Destination port 6000 gives
    // 6001 here.
    put(r, 12, netPort(a.destPort, 1));
    put(r, 16, get<VdxRtpConfig, uint32_t>(rtp, 20));
    put(r, 20, netPort(a.srcPort, 1));
    put(r, 24, int32_t{5000});
    put(r, 28, int32_t{1});
    return r;
}

VdxPayloadConfig BuildPayloadConfig(const RtpArgs& a, int32_t sid, int32_t word18) {
    // clang-format off
    const int32_t words[VDX_PAYLOAD_CONFIG_SIZE / 4] = {
        a.chid, sid, a.txCodec, a.rxCodec, a.txCodec, a.rxCodec, -1, -1, -1, 0, a.txFrameNo,
        1, 1, 0, 1, 4, 13, 10000, word18, 2, 0,
        (a.txCodec == 9 || a.rxCodec == 9) ? 3 : 2,
    };
    // clang-format on
    VdxPayloadConfig r{};
    // The list holds 22 words in host order, so word18 lands at byte 72. The last word is 3 when
    // either codec is 9 and 2 otherwise.
    std::memcpy(r.bytes, words, sizeof words);
    return r;
}

void CheckPayloadMismatch(int32_t chid) {
    for (int32_t mid = 0; mid < 2; ++mid) {
        // Both are cleared for each session, so nothing read for the first one can be reported for
        // the second.
        int32_t event = 0, payloadType = 0;
        vdx_GetDspEvent(chid, mid, &event, &payloadType);
        if (event == VDX_DSP_PT_MISMATCH) {
            std::printf("Get PT mis-matched event, ch%d, mid%d, PT=%d\n", chid, mid, payloadType);
            // Output to a pipe or file is buffered in blocks, so without the flush a reader would
            // not see the message while the tool keeps running.
            std::fflush(stdout);
        }
    }
}

void StartRtp(const RtpArgs& a, int32_t sid, int32_t word18) {
    VdxRtpConfig rtp = BuildRtpConfig(a, sid);
    vdx_SetRtpConfig(&rtp);
    VdxRtcpConfig rtcp = BuildRtcpConfig(rtp, a);
    vdx_SetRtcpConfig(&rtcp);
    VdxPayloadConfig payload = BuildPayloadConfig(a, sid, word18);
    vdx_SetRtpPayloadType(&payload);
    vdx_SetRtpSessionState(a.chid, sid, 3);
    // The ports are printed as parsed, not as sent: 65537 appears in full here, while the record
    // holds 1.
    std::printf("%s:%d -> %s:%d (codec tx:%d, rx:%d), (frame_no: tx:%d)\n", a.srcIp.c_str(),
                a.srcPort, a.destIp.c_str(), a.destPort, a.txCodec, a.rxCodec, a.txFrameNo);
    std::fflush(stdout);
}

}  // namespace voip
