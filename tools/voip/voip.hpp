// What the three voice tools share: number parsing, the RTP set-up arguments
// and the three records handed to the VoIP manager library.
#pragma once

#include <cstdint>
#include <string>

#include "voip_manager.h"

namespace voip {

// An optional sign and the leading decimal digits after leading white space;
// text without digits is 0. Wraps modulo 2^32 instead of saturating, so the
// result never depends on undefined overflow.
int32_t ParseNumber(const char* text);

// The eight arguments of voiprtp and voipcall, as parsed.
struct RtpArgs {
    int32_t chid = 0;
    std::string srcIp, destIp;           // as typed
    uint32_t srcAddr = 0, destAddr = 0;  // network byte order
    int32_t srcPort = 0, destPort = 0;   // as parsed, before the modulo
    int32_t txCodec = 0, rxCodec = 0, txFrameNo = 0;
};

constexpr int kRtpArgCount = 8;

// argv[1..8]; argc must be 9.
RtpArgs ParseRtpArgs(char** argv);

void PrintRtpUsage(const char* prog);

VdxRtpConfig BuildRtpConfig(const RtpArgs& a, int32_t sid);
// Channel, session and addresses come from the RTP record.
VdxRtcpConfig BuildRtcpConfig(const VdxRtpConfig& rtp, const RtpArgs& a);
VdxPayloadConfig BuildPayloadConfig(const RtpArgs& a, int32_t sid, int32_t word18);

// Polls both media sessions of the channel for a payload-type mismatch and
// reports each one found.
void CheckPayloadMismatch(int32_t chid);

// Hands the three records to the library, starts the session and prints the
// summary line.
void StartRtp(const RtpArgs& a, int32_t sid, int32_t word18);

}  // namespace voip
