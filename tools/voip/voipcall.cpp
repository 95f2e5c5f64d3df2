// voipcall: configures the voice DSP once, then follows the handset for ever:
// off-hook starts the RTP stream, a hook flash holds it (printing its
// statistics) or resumes it, on-hook stops both sessions.
#include <unistd.h>

#include <cstdio>

#include "voip.hpp"

namespace {

// Makes thirty library calls in a fixed order. The voipcall tests compare that sequence line by
// line and skip it by its count, so adding, removing or moving a call means changing them too.
void configureDsp(int32_t chid) {
    vdx_VoipOpenTapiDebug(1);
    vdx_GetVoIPFeature();
    vdx_InitDsp(chid);
    vdx_SetThresholdVadCng(chid, 0, 63, 0, 0, 70, 0);
    vdx_SetThresholdVadCng(chid, 1, 63, 0, 0, 70, 0);
    vdx_SetDtmfMode(chid, 2);
    vdx_SetG168Lec(chid, 0);
    vdx_SetVbdEc(chid, 1, 2, 1);
    // The remaining settings address channel 0 whatever line is tested.
    vdx_SetEchoTail(0, 2, 1, 5, 5, 0);
    vdx_SetSpkAgc(0, 0, 55);
    vdx_SetSpkAgcLvl(0, 0);
    vdx_SetSpkAgcGup(0, 5);
    vdx_SetSpkAgcGdown(0, 5);
    vdx_SetMicAgc(0, 0, 55);
    vdx_SetMicAgcLvl(0, 0);
    vdx_SetMicAgcGup(0, 5);
    vdx_SetMicAgcGdown(0, 5);
    vdx_SetFaxModemDet(0, 3);
    vdx_SetAnswerToneDet(0, 0, 0, 10);
    vdx_SetSilenceDetThreshold(0, 55, 10000);
    vdx_SetFaxModemRfc2833(0, 0, 0, 0);
    vdx_SetVoiceGain(0, 0, 0);
    vdx_SetDtmfCidParam(0, 12, 14, 15, 80, 80, 300, 300);
    vdx_SetSlicRingCadence(0, 2000, 4000);
    vdx_SetPulseDigitDet(0, 0, 450, 20, 70, 30, 80);
    vdx_SetCountry(8);
    vdx_SetCountryImpedance(8);
    vdx_SetFlushFifo(0);
    vdx_SetDtmfCfg(0, 0, 0);
    vdx_SetDtmfCfg(0, 0, 1);
}

// Receive figures are printed first although they follow the transmit figures in the record: words
// 1 and 2 are transmit packets and bytes, 3 and 4 the receive pair, 5 the loss. The heading says
// RTP 0 whatever the channel is.
void printStatistics(const VdxRtpStatistics& s) {
    std::printf("\n== RTP 0 Statics ========================\n");
    std::printf("Rx RTP bytes\t= %d\n", s.words[4]);
    std::printf("Rx RTP packets\t= %d\n", s.words[3]);
    std::printf("Rx packet loss\t= %d\n", s.words[5]);
    std::printf("Tx RTP bytes\t= %d\n", s.words[2]);
    std::printf("Tx RTP packets \t= %d\n", s.words[1]);
    std::printf("=========================================\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != voip::kRtpArgCount + 1) {
        // A program can be started with an argc of 0, in which case argv[0] is null and the fixed
        // name is printed.
        voip::PrintRtpUsage(argc > 0 ? argv[0] : "voipcall");
        return 0;
    }
    const voip::RtpArgs a = voip::ParseRtpArgs(argv);
    const int32_t chid = a.chid;
    configureDsp(chid);

    // Kept across turns of the loop, because a flash is answered according to the session chosen
    // last.
    int32_t sid = 0;
    for (;;) {
        voip::CheckPayloadMismatch(chid);
        // Cleared on every pass, so an event already handled is not acted on again if the call
        // leaves the variable alone.
        int32_t event = 0;
        vdx_GetFxsEvent(chid, &event);
        switch (event) {
            case VDX_FXS_ON_HOOK:
                // Both sessions are stopped whichever is current, and sid is left as it was. A
                // flash that comes after on-hook while sid is 1 therefore takes the resume branch.
                vdx_SetRtpSessionState(chid, 0, 0);
                vdx_SetRtpSessionState(chid, 1, 0);
                vdx_OnHookAction(chid);
                break;
            case VDX_FXS_OFF_HOOK:
                vdx_OffHookAction(chid);
                // Every off-hook goes back to session 0, even if the last call ended while it was
                // held, and the records are built with that number.
                sid = 0;
                vdx_SetTranSessionID(chid, sid);
                // The 13 ends up in word 18 of the payload record.
                voip::StartRtp(a, sid, 13);
                break;
            case VDX_FXS_FLASH_HOOK:
                // Alternates between 0 and 1: the first flash after off-hook selects session 1 and
                // holds, the next returns to 0 and resumes.
                sid = sid == 0 ? 1 : 0;
                vdx_SetTranSessionID(chid, sid);
                if (sid == 1) {
                    VdxRtpStatistics stats{};
                    // The statistics are fetched and printed before the hold is requested, an
                    // order the tests check in the trace.
                    vdx_GetRtpRtcpStatistics(chid, 1, 0, &stats);
                    printStatistics(stats);
                    vdx_HoldRtp(chid, 0, 1);
                    vdx_SetPlayTone(chid, 1, 15, 1, 0);
                } else {
                    vdx_HoldRtp(chid, 0, 0);
                    vdx_SetPlayTone(chid, 1, 37, 0, 0);
                }
                break;
            default:
                break;
        }
        // Waits 100 ms between passes, so the loop does not keep a processor busy. One hook event
        // is handled per pass, and further ones wait for later passes.
        usleep(100000);
    }
}
