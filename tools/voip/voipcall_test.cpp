/*
 * Checks voipcall by playing scripted hook and DSP events to it and comparing the library calls it
 * traced with an expected list. The expected traces are put together from the start-up sequence,
 * the pair of DSP polls that opens every loop pass, and the calls for each hook event. The tool
 * itself loops without end, so a run finishes when the simulated library reaches the end of its
 * script. Record contents are checked against a voiprtp run with the same arguments, which means
 * both tools have to be built.
 */
#include <gtest/gtest.h>

#include "voip_test_support.hpp"

namespace {

using voip_testing::HostOrder;
using voip_testing::Join;
using voip_testing::Lines;
using voip_testing::RecordBytes;
using voip_testing::Result;
using voip_testing::ToolPath;

class VoipcallTest : public voip_testing::ToolTest {};

// In command-line order: channel, source and destination address, source and destination port,
// transmit and receive codec, frame number. Tests that need another line copy the list and change
// the first entry, so the summary text below still fits them.
const std::vector<std::string> kArgs = {"0", "192.168.1.10", "10.0.0.2", "5000", "6000", "0", "8",
                                        "2"};
const std::string kSummary =
    "192.168.1.10:5000 -> 10.0.0.2:6000 (codec tx:0, rx:8), (frame_no: tx:2)\n";

// The start-up settings, with `ch` for the rows that follow the tested line.
std::vector<std::string> startup(const std::string& ch) {
    // The order is that of configureDsp. Rows from vdx_SetEchoTail on have a literal 0, so only a
    // run on a channel other than 0 can tell a fixed channel from one that follows the argument.
    return {
        "vdx_VoipOpenTapiDebug(1)",
        "vdx_GetVoIPFeature() -> 32",
        "vdx_InitDsp(" + ch + ")",
        "vdx_SetThresholdVadCng(" + ch + ", 0, 63, 0, 0, 70, 0)",
        "vdx_SetThresholdVadCng(" + ch + ", 1, 63, 0, 0, 70, 0)",
        "vdx_SetDtmfMode(" + ch + ", 2)",
        "vdx_SetG168Lec(" + ch + ", 0)",
        "vdx_SetVbdEc(" + ch + ", 1, 2, 1)",
        "vdx_SetEchoTail(0, 2, 1, 5, 5, 0)",
        "vdx_SetSpkAgc(0, 0, 55)",
        "vdx_SetSpkAgcLvl(0, 0)",
        "vdx_SetSpkAgcGup(0, 5)",
        "vdx_SetSpkAgcGdown(0, 5)",
        "vdx_SetMicAgc(0, 0, 55)",
        "vdx_SetMicAgcLvl(0, 0)",
        "vdx_SetMicAgcGup(0, 5)",
        "vdx_SetMicAgcGdown(0, 5)",
        "vdx_SetFaxModemDet(0, 3)",
        "vdx_SetAnswerToneDet(0, 0, 0, 10)",
        "vdx_SetSilenceDetThreshold(0, 55, 10000)",
        "vdx_SetFaxModemRfc2833(0, 0, 0, 0)",
        "vdx_SetVoiceGain(0, 0, 0)",
        "vdx_SetDtmfCidParam(0, 12, 14, 15, 80, 80, 300, 300)",
        "vdx_SetSlicRingCadence(0, 2000, 4000)",
        "vdx_SetPulseDigitDet(0, 0, 450, 20, 70, 30, 80)",
        "vdx_SetCountry(8)",
        "vdx_SetCountryImpedance(8)",
        "vdx_SetFlushFifo(0)",
        "vdx_SetDtmfCfg(0, 0, 0)",
        "vdx_SetDtmfCfg(0, 0, 1)",
    };
}

// The trace of one mismatch check that finds nothing: session 0, then session 1, both with event
// and payload type 0. The main loop does this before it asks for a hook event, so the pair stands
// before every hook poll in the expected traces.
std::vector<std::string> idleDsp(const std::string& ch) {
    return {"vdx_GetDspEvent(" + ch + ", 0) -> 0, 0", "vdx_GetDspEvent(" + ch + ", 1) -> 0, 0"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Drops the idle DSP polls and shortens the records, for tests about the
// order of the hook actions.
std::vector<std::string> hookCalls(const std::string& trace) {
    std::vector<std::string> out;
    for (const auto& l : Lines(trace)) {
        // Only polls that returned nothing are dropped. A poll with an event stays in the list and
        // would fail the comparison.
        if (l.rfind("vdx_GetDspEvent(", 0) == 0 && l.ends_with("-> 0, 0")) continue;
        auto paren = l.find('(');
        std::string name = l.substr(0, paren);
        // The hex of these three records is replaced by dots, since the exact bytes are compared
        // in the off-hook test. Every other call keeps its arguments.
        if (name == "vdx_SetRtpConfig" || name == "vdx_SetRtcpConfig" ||
            name == "vdx_SetRtpPayloadType") {
            out.push_back(name + "(..)");
        } else {
            out.push_back(l);
        }
    }
    return out;
}

TEST_F(VoipcallTest, WrongArgumentCountPrintsUsageOnly) {
    // Seven arguments, one short of the eight required. The empty trace expected below shows that
    // the count is checked before the first library call.
    Result r = Run("voipcall", {"0", "1.1.1.1", "2.2.2.2", "1", "2", "0", "0"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "usage: " + ToolPath("voipcall") +
                         " chid src_ip dest_ip src_port dest_port tx_codec rx_codec tx_frame_no\n");
    EXPECT_EQ(r.trace, "");
}

TEST_F(VoipcallTest, StartupConfiguresTheLineAndChannelZero) {
    auto args = kArgs;
    // With channel 1 the settings that follow the line differ visibly from those fixed to channel
    // 0.
    args[0] = "1";
    Result r = Run("voipcall", args);
    ASSERT_TRUE(r.ended) << r.trace;
    EXPECT_EQ(r.out, "");
    auto expected = startup("1");
    append(expected, idleDsp("1"));
    // No script was written, so the run gets an empty one. The tool passes start-up and one pair
    // of DSP polls, and the trace ends where the first hook event would have been read.
    expected.push_back("end of script");
    EXPECT_EQ(r.trace, Join(expected));
}

TEST_F(VoipcallTest, OffHookFlashFlashOnHook) {
    // The records must be voiprtp's, with word 18 set to 13.
    Result rtp = Run("voiprtp", kArgs);
    ASSERT_TRUE(rtp.ended);
    // 88 bytes are the 22 words of the payload record, which appear as 176 hex digits.
    std::string payload = RecordBytes(rtp.trace, "vdx_SetRtpPayloadType", 0, 88);
    // RecordBytes answers with a message in angle brackets when the call is absent or the record
    // is short, so the length is checked before any digits are replaced.
    ASSERT_EQ(payload.size(), 176u);
    // Word 18 starts at hex digit 144: 18 words of 4 bytes, 2 digits each. Confirming voiprtp's
    // value of 7 first shows that the right word is being exchanged for 13, which is 0d in hex.
    ASSERT_EQ(payload.substr(18 * 4 * 2, 8), HostOrder("07000000"));
    payload.replace(18 * 4 * 2, 8, HostOrder("0d000000"));

    // Hook events are 18 for off-hook, 19 for a flash and 17 for on-hook. The DSP event 0x400018
    // shows up in the trace as decimal 4194328. The statistics use a different number for each
    // figure, so two swapped fields could not go unnoticed: 11 and 2222 are the transmit packets
    // and bytes, 33 and 4444 the receive ones, 5 the loss.
    Script(
        "dsp 0 0 0x400018 96\n"
        "fxs 0 18\n"
        "fxs 0 19\n"
        "fxs 0 19\n"
        "fxs 0 17\n"
        "stats 0 11 2222 33 4444 5 77\n");
    // This run deletes the trace file of the first one, but rtp holds that text as a string and
    // can still be read below.
    Result r = Run("voipcall", kArgs);
    ASSERT_TRUE(r.ended) << r.trace;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The mismatch line comes before the summary because the DSP is polled ahead of the hook in
    // the same pass. One statistics block is expected for two flashes, as resuming prints none.
    EXPECT_EQ(r.out, "Get PT mis-matched event, ch0, mid0, PT=96\n" + kSummary +
                         "\n== RTP 0 Statics ========================\n"
                         "Rx RTP bytes\t= 4444\n"
                         "Rx RTP packets\t= 33\n"
                         "Rx packet loss\t= 5\n"
                         "Tx RTP bytes\t= 2222\n"
                         "Tx RTP packets \t= 11\n"
                         "=========================================\n");

    auto expected = startup("0");
    // The first pass is spelled out because its DSP poll for session 0 returns the scripted
    // mismatch. The records are compared in full: RTP and RTCP must equal voiprtp's byte for byte,
    // and the payload must differ in word 18 alone.
    append(expected,
           {
               "vdx_GetDspEvent(0, 0) -> 4194328, 96",
               "vdx_GetDspEvent(0, 1) -> 0, 0",
               "vdx_GetFxsEvent(0) -> 18",
               "vdx_OffHookAction(0)",
               "vdx_SetTranSessionID(0, 0)",
               "vdx_SetRtpConfig(" + RecordBytes(rtp.trace, "vdx_SetRtpConfig", 0, 92) + ")",
               "vdx_SetRtcpConfig(" + RecordBytes(rtp.trace, "vdx_SetRtcpConfig", 0, 68) + ")",
               "vdx_SetRtpPayloadType(" + payload + ")",
               "vdx_SetRtpSessionState(0, 0, 3)",
           });
    append(expected, idleDsp("0"));
    // First flash: the session changes to 1 and the statistics are read before session 0 is put on
    // hold.
    append(expected, {
                         "vdx_GetFxsEvent(0) -> 19",
                         "vdx_SetTranSessionID(0, 1)",
                         "vdx_GetRtpRtcpStatistics(0, 1, 0)",
                         "vdx_HoldRtp(0, 0, 1)",
                         "vdx_SetPlayTone(0, 1, 15, 1, 0)",
                     });
    append(expected, idleDsp("0"));
    // Second flash: back to session 0, with the hold released, another tone and no statistics
    // call.
    append(expected, {
                         "vdx_GetFxsEvent(0) -> 19",
                         "vdx_SetTranSessionID(0, 0)",
                         "vdx_HoldRtp(0, 0, 0)",
                         "vdx_SetPlayTone(0, 1, 37, 0, 0)",
                     });
    append(expected, idleDsp("0"));
    append(expected, {
                         "vdx_GetFxsEvent(0) -> 17",
                         "vdx_SetRtpSessionState(0, 0, 0)",
                         "vdx_SetRtpSessionState(0, 1, 0)",
                         "vdx_OnHookAction(0)",
                     });
    // One more pass begins after on-hook, since hanging up does not end the loop. Its DSP polls
    // are traced before the script runs out.
    append(expected, idleDsp("0"));
    expected.push_back("end of script");
    EXPECT_EQ(r.trace, Join(expected));
}

// Follows the session number over a hang-up: the flash after on-hook still finds session 1 and
// resumes, and the next off-hook sets it to 0 whatever came before.
TEST_F(VoipcallTest, SessionStaysHeldAcrossOnHookUntilTheNextOffHook) {
    auto args = kArgs;
    args[0] = "1";
    // The third number on the quiet row is a repeat count: the expected calls hold two hook polls
    // in a row that return 0.
    Script(
        "fxs 1 18\n"
        "fxs 1 19\n"
        "fxs 1 17\n"
        "fxs 1 0 2\n"  // quiet polls change nothing
        "fxs 1 19\n"   // session 1 -> 0: resume, no statistics
        "fxs 1 18\n"
        "fxs 1 19\n");
    Result r = Run("voipcall", args);
    ASSERT_TRUE(r.ended) << r.trace;
    // Two flashes into session 1, so two statistics blocks; none for the resume.
    const std::string block =
        "\n== RTP 0 Statics ========================\n"
        "Rx RTP bytes\t= 0\n"
        "Rx RTP packets\t= 0\n"
        "Rx packet loss\t= 0\n"
        "Tx RTP bytes\t= 0\n"
        "Tx RTP packets \t= 0\n"
        "=========================================\n";
    EXPECT_EQ(r.out, kSummary + block + kSummary + block);

    auto calls = hookCalls(r.trace);
    // Skips the thirty start-up calls, which another test covers. The offset has to follow the
    // number of calls in configureDsp, and hookCalls leaves that number unchanged because it drops
    // nothing but idle DSP polls.
    std::vector<std::string> loop(calls.begin() + 30, calls.end());
    EXPECT_EQ(loop, (std::vector<std::string>{
                        "vdx_GetFxsEvent(1) -> 18",
                        "vdx_OffHookAction(1)",
                        "vdx_SetTranSessionID(1, 0)",
                        "vdx_SetRtpConfig(..)",
                        "vdx_SetRtcpConfig(..)",
                        "vdx_SetRtpPayloadType(..)",
                        "vdx_SetRtpSessionState(1, 0, 3)",
                        "vdx_GetFxsEvent(1) -> 19",
                        "vdx_SetTranSessionID(1, 1)",
                        "vdx_GetRtpRtcpStatistics(1, 1, 0)",
                        "vdx_HoldRtp(1, 0, 1)",
                        "vdx_SetPlayTone(1, 1, 15, 1, 0)",
                        "vdx_GetFxsEvent(1) -> 17",
                        "vdx_SetRtpSessionState(1, 0, 0)",
                        "vdx_SetRtpSessionState(1, 1, 0)",
                        "vdx_OnHookAction(1)",
                        "vdx_GetFxsEvent(1) -> 0",
                        "vdx_GetFxsEvent(1) -> 0",
                        "vdx_GetFxsEvent(1) -> 19",
                        "vdx_SetTranSessionID(1, 0)",
                        "vdx_HoldRtp(1, 0, 0)",
                        "vdx_SetPlayTone(1, 1, 37, 0, 0)",
                        "vdx_GetFxsEvent(1) -> 18",
                        "vdx_OffHookAction(1)",
                        "vdx_SetTranSessionID(1, 0)",
                        "vdx_SetRtpConfig(..)",
                        "vdx_SetRtcpConfig(..)",
                        "vdx_SetRtpPayloadType(..)",
                        "vdx_SetRtpSessionState(1, 0, 3)",
                        "vdx_GetFxsEvent(1) -> 19",
                        "vdx_SetTranSessionID(1, 1)",
                        "vdx_GetRtpRtcpStatistics(1, 1, 0)",
                        "vdx_HoldRtp(1, 0, 1)",
                        "vdx_SetPlayTone(1, 1, 15, 1, 0)",
                        "end of script",
                    }));
    // Every off-hook starts session 0 again.
    EXPECT_EQ(RecordBytes(r.trace, "vdx_SetRtpConfig", 0, 8, 1),
              HostOrder("01000000") + "00000000");
    // The last argument selects the second call, made by the second off-hook. The first eight
    // bytes are the channel, 1, and the session, 0, so a session number left over from the earlier
    // flash would show here.
    EXPECT_EQ(RecordBytes(r.trace, "vdx_SetRtpPayloadType", 0, 8, 1),
              HostOrder("01000000") + "00000000");
}

}  // namespace
