// voiprtp: puts one line off-hook and starts an RTP stream to a remote
// endpoint, then exits; the stream keeps running in the DSP.
#include <cstdio>

#include "voip.hpp"

int main(int argc, char** argv) {
    if (argc != voip::kRtpArgCount + 1) {
        voip::PrintRtpUsage(argc > 0 ? argv[0] : "voiprtp");
        return 0;
    }
    voip::RtpArgs a = voip::ParseRtpArgs(argv);
    vdx_InitDsp(a.chid);
    voip::CheckPayloadMismatch(a.chid);
    vdx_OffHookAction(a.chid);
    vdx_SetTranSessionID(a.chid, 0);
    voip::StartRtp(a, 0, 7);
    return 0;
}
