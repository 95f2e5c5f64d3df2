// The VoIP manager library as the voice tools use it: 32-bit integer
// arguments (channel = FXS line, media session 0 or 1), three configuration
// records built byte by byte by the caller, one statistics record filled by
// the library. Return values carry nothing the tools rely on.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sizes of the records as the library reads and writes them.
enum {
    VDX_RTP_CONFIG_SIZE = 92,
    VDX_RTCP_CONFIG_SIZE = 68,
    VDX_PAYLOAD_CONFIG_SIZE = 88,
    VDX_RTP_STATISTICS_WORDS = 20,
};

// Raw bytes: the field layout is fixed by offset and width, not by a C
// struct, so padding and alignment can never move a field.
typedef struct {
    unsigned char bytes[VDX_RTP_CONFIG_SIZE];
} VdxRtpConfig;

typedef struct {
    unsigned char bytes[VDX_RTCP_CONFIG_SIZE];
} VdxRtcpConfig;

typedef struct {
    unsigned char bytes[VDX_PAYLOAD_CONFIG_SIZE];
} VdxPayloadConfig;

typedef struct {
    int32_t words[VDX_RTP_STATISTICS_WORDS];
} VdxRtpStatistics;

// Bits 9..11: first FXS channel; bits 4..8: number of FXS channels.
// Valid after vdx_GetVoIPFeature().
extern uint64_t g_VoIP_Feature;

// Event codes.
enum {
    VDX_FXS_ON_HOOK = 17,
    VDX_FXS_OFF_HOOK = 18,
    VDX_FXS_FLASH_HOOK = 19,
    VDX_DSP_PT_MISMATCH = 0x400018,
};

int32_t vdx_InitDsp(int32_t chid);
int32_t vdx_GetVoIPFeature(void);
int32_t vdx_VoipOpenTapiDebug(int32_t on);
int32_t vdx_GetDspEvent(int32_t chid, int32_t mid, int32_t* event, int32_t* payloadType);
int32_t vdx_GetFxsEvent(int32_t chid, int32_t* event);
int32_t vdx_OffHookAction(int32_t chid);
int32_t vdx_OnHookAction(int32_t chid);
int32_t vdx_SetTranSessionID(int32_t chid, int32_t sid);
int32_t vdx_SetRtpConfig(const VdxRtpConfig* config);
int32_t vdx_SetRtcpConfig(const VdxRtcpConfig* config);
int32_t vdx_SetRtpPayloadType(const VdxPayloadConfig* config);
int32_t vdx_SetRtpSessionState(int32_t chid, int32_t sid, int32_t state);
int32_t vdx_GetRtpRtcpStatistics(int32_t chid, int32_t sid, int32_t reset,
                                 VdxRtpStatistics* statistics);
int32_t vdx_HoldRtp(int32_t chid, int32_t sid, int32_t hold);
int32_t vdx_SetPlayTone(int32_t chid, int32_t sid, int32_t tone, int32_t on, int32_t path);
int32_t vdx_SetRingFxs(int32_t chid, int32_t ring);
int32_t vdx_SetPcmLoopMode(int32_t group, int32_t connect, int32_t chA, int32_t chB);

int32_t vdx_SetFlushFifo(int32_t chid);
int32_t vdx_SetDtmfMode(int32_t chid, int32_t mode);
int32_t vdx_SetDtmfCfg(int32_t chid, int32_t a, int32_t b);
int32_t vdx_SetThresholdVadCng(int32_t chid, int32_t mid, int32_t a, int32_t b, int32_t c,
                               int32_t d, int32_t e);
int32_t vdx_SetG168Lec(int32_t chid, int32_t on);
int32_t vdx_SetVbdEc(int32_t chid, int32_t a, int32_t b, int32_t c);
int32_t vdx_SetEchoTail(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
int32_t vdx_SetSpkAgc(int32_t chid, int32_t a, int32_t b);
int32_t vdx_SetSpkAgcLvl(int32_t chid, int32_t level);
int32_t vdx_SetSpkAgcGup(int32_t chid, int32_t gain);
int32_t vdx_SetSpkAgcGdown(int32_t chid, int32_t gain);
int32_t vdx_SetMicAgc(int32_t chid, int32_t a, int32_t b);
int32_t vdx_SetMicAgcLvl(int32_t chid, int32_t level);
int32_t vdx_SetMicAgcGup(int32_t chid, int32_t gain);
int32_t vdx_SetMicAgcGdown(int32_t chid, int32_t gain);
int32_t vdx_SetFaxModemDet(int32_t chid, int32_t mode);
int32_t vdx_SetAnswerToneDet(int32_t chid, int32_t a, int32_t b, int32_t c);
int32_t vdx_SetSilenceDetThreshold(int32_t chid, int32_t level, int32_t duration);
int32_t vdx_SetFaxModemRfc2833(int32_t chid, int32_t a, int32_t b, int32_t c);
int32_t vdx_SetVoiceGain(int32_t chid, int32_t a, int32_t b);
int32_t vdx_SetDtmfCidParam(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                            int32_t f, int32_t g);
int32_t vdx_SetSlicRingCadence(int32_t chid, int32_t on, int32_t off);
int32_t vdx_SetPulseDigitDet(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                             int32_t f);
int32_t vdx_SetCountry(int32_t country);
int32_t vdx_SetCountryImpedance(int32_t country);

#ifdef __cplusplus
}
#endif
