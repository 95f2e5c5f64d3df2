/*
 * Runs voiprtp with given arguments and checks its output and the vdx_ calls in its trace, where
 * the RTP, RTCP and payload type records appear as hex dumps. One test compares whole records, and
 * another compares single fields by byte offset for unusual arguments. Addresses and most ports
 * are plain hex in network order. HostOrder takes a value written low byte first and gives it in
 * the byte order of the host, so the expected records hold on either kind of machine.
 */
#include <gtest/gtest.h>

#include "voip_test_support.hpp"

namespace {

using voip_testing::HostOrder;
using voip_testing::Join;
using voip_testing::RecordBytes;
using voip_testing::Result;
using voip_testing::ToolPath;

class VoiprtpTest : public voip_testing::ToolTest {};

std::string usage(const std::string& tool) {
    return "usage: " + ToolPath(tool) +
           " chid src_ip dest_ip src_port dest_port tx_codec rx_codec tx_frame_no\n";
}

TEST_F(VoiprtpTest, WrongArgumentCountPrintsUsageOnlyAndCallsNothing) {
    // The tool needs exactly eight arguments; none, seven and nine are tried.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"0", "1.1.1.1", "2.2.2.2", "1", "2", "0", "0"},
        {"0", "1.1.1.1", "2.2.2.2", "1", "2", "0", "0", "1", "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        Result r = Run("voiprtp", args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage("voiprtp"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.trace, "");
    }
}

TEST_F(VoiprtpTest, StartsTheStreamWithTheThreeRecordsByteForByte) {
    // Queues for channel 1, mid 1 the event 0x400018, 4194328 in the trace, with payload type 18.
    // The tool reports it on its output and still starts the stream.
    Script("dsp 1 1 0x400018 18\n");
    Result r = Run("voiprtp", {"1", "192.168.1.10", "10.0.0.2", "5000", "6000", "0", "8", "2"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Get PT mis-matched event, ch1, mid1, PT=18\n"
              "192.168.1.10:5000 -> 10.0.0.2:6000 (codec tx:0, rx:8), (frame_no: tx:2)\n");

    // clang-format off
    const std::string rtp =
        HostOrder("01000000") +  // channel
        "00000000"               // session
        "00000000"
        "0a000002"     // remote address, network order
        "1770" "0000"  // remote port 6000, network order
        "c0a8010a"     // local address
        "1388"         // local port 5000
        + std::string(18 * 2, '0') +
        HostOrder("0100") +  // bytes 44-45
        std::string(46 * 2, '0');
    // The local port is in this record twice: 5000 + 1 as 1389 in network order, then 5000 itself
    // as a host-order word.
    const std::string rtcp =
        HostOrder("01000000") +
        "00000000"
        "0a000002"
        "1771" "0000"  // remote port + 1
        "c0a8010a"
        "1389" "0000"  // local port + 1
        + HostOrder("88130000")  // 5000
        + HostOrder("01000000")
        + std::string(36 * 2, '0');
    // Every word of this record is in the host's byte order.
    std::string payload;
    for (const char* word : {"01000000", "00000000",                // channel, session
                             "00000000", "08000000",                // tx, rx codec
                             "00000000", "08000000",                // tx, rx codec again
                             "ffffffff", "ffffffff", "ffffffff",    // words 6-8
                             "00000000", "02000000",                // word 9, frames
                             "01000000", "01000000", "00000000", "01000000", "04000000", "0d000000",
                             "10270000",                            // 10000
                             "07000000",                            // word 18 of voiprtp
                             "02000000", "00000000",
                             "02000000"})                           // word 21: no codec 9
        payload += HostOrder(word);
    // clang-format on
    ASSERT_EQ(rtp.size(), 92u * 2);
    // Hex strings have two digits to a byte; a miscounted filler fails here instead of as a long
    // trace mismatch.
    ASSERT_EQ(rtcp.size(), 68u * 2);
    ASSERT_EQ(payload.size(), 88u * 2);

    // The order matters as well as the content: the mismatch events are read between the DSP's
    // start and the off-hook, and the session state is set only after all three records.
    EXPECT_EQ(r.trace, Join({
                           "vdx_InitDsp(1)",
                           "vdx_GetDspEvent(1, 0) -> 0, 0",
                           "vdx_GetDspEvent(1, 1) -> 4194328, 18",
                           "vdx_OffHookAction(1)",
                           "vdx_SetTranSessionID(1, 0)",
                           "vdx_SetRtpConfig(" + rtp + ")",
                           "vdx_SetRtcpConfig(" + rtcp + ")",
                           "vdx_SetRtpPayloadType(" + payload + ")",
                           "vdx_SetRtpSessionState(1, 0, 3)",
                       }));
}

TEST_F(VoiprtpTest, ArgumentsAreParsedAsTheLibraryExpectsThem) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* record;
        // Both are in bytes: payload type word 21 starts at offset 84, and word 10, the frame
        // count, at 40.
        size_t offset, size;
        std::string hex;
    };
    const std::vector<std::string> base = {"0",    "1.2.3.4", "5.6.7.8", "4000",
                                           "4002", "0",       "8",       "1"};
    auto with = [&](size_t pos, const std::string& v) {
        auto a = base;
        a[pos] = v;
        return a;
    };
    // Ports keep their low 16 bits: 70000 - 65536 is 4464, or 1170 in hex, and the RTCP port after
    // 65535 wraps to 0. Numbers are read up to the first character that does not fit, so " +3x"
    // gives 3 and "abc" gives 0. Word 21 is 3 when either codec is 9 and 2 otherwise.
    const std::vector<Case> cases = {
        {"codec 0 and 9: word 21 is 3", with(6, "9"), "vdx_SetRtpPayloadType", 84, 4,
         HostOrder("03000000")},
        {"tx codec 9", with(5, "9"), "vdx_SetRtpPayloadType", 84, 4, HostOrder("03000000")},
        {"codecs 8 and 8: word 21 is 2", with(5, "8"), "vdx_SetRtpPayloadType", 84, 4,
         HostOrder("02000000")},
        {"src_port 65535 in RTP", with(3, "65535"), "vdx_SetRtpConfig", 24, 2, "ffff"},
        {"src_port 65535: RTCP port 0", with(3, "65535"), "vdx_SetRtcpConfig", 20, 2, "0000"},
        {"dest_port 65535: RTCP port 0", with(4, "65535"), "vdx_SetRtcpConfig", 12, 2, "0000"},
        {"port modulo 65536", with(4, "70000"), "vdx_SetRtpConfig", 16, 2, "1170"},
        {"negative port", with(3, "-1"), "vdx_SetRtpConfig", 24, 2, "ffff"},
        {"non-numeric chid is channel 0", with(0, "abc"), "vdx_SetRtpConfig", 0, 4,
         HostOrder("00000000")},
        {"chid with blanks, sign, tail", with(0, " +3x"), "vdx_SetRtpPayloadType", 0, 4,
         HostOrder("03000000")},
        {"chid copied to RTCP", with(0, "7"), "vdx_SetRtcpConfig", 0, 4, HostOrder("07000000")},
        {"invalid address is all ones", with(2, "300.1.2.3"), "vdx_SetRtpConfig", 12, 4,
         "ffffffff"},
        {"invalid address copied to RTCP", with(1, "a.b.c.d"), "vdx_SetRtcpConfig", 16, 4,
         "ffffffff"},
        {"frame count", with(7, "6"), "vdx_SetRtpPayloadType", 40, 4, HostOrder("06000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Run("voiprtp", c.args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(RecordBytes(r.trace, c.record, c.offset, c.size), c.hex);
    }
}

TEST_F(VoiprtpTest, SummaryShowsWhatWasTypedAndTheParsedNumbers) {
    Result r = Run("voiprtp", {"zz", "300.1.2.3", "10.0.0.2", "-1", "70000", "9", " 4", "3x"});
    ASSERT_TRUE(r.ended);
    // The address is echoed as typed even when invalid, and the ports are printed as parsed, so
    // 70000 appears here although the record would hold 4464.
    EXPECT_EQ(r.out, "300.1.2.3:-1 -> 10.0.0.2:70000 (codec tx:9, rx:4), (frame_no: tx:3)\n");
    // The channel is not in the summary, so the first call shows that zz became 0.
    EXPECT_EQ(voip_testing::Lines(r.trace).front(), "vdx_InitDsp(0)");
}

}  // namespace
