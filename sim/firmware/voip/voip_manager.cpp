// Stand-in for the VoIP manager library, for tests and the demo.
//
// VOIP_SIM_TRACE names a file to which every call is appended as one line,
// "name(arg, arg, ...)", records as lower-case hex of their bytes, and what
// the call handed back after " -> ".
//
// VOIP_SIM_SCRIPT names a script, one directive a line ('#' starts a comment):
//   feature VALUE              g_VoIP_Feature after vdx_GetVoIPFeature
//                              (default 0x20: channels 0 and 1 are FXS)
//   fxs CHID EVENT [TIMES]     next events of vdx_GetFxsEvent(CHID)
//   dsp CHID MID EVENT PT      next event of vdx_GetDspEvent(CHID, MID)
//   stats WORD...              next record of vdx_GetRtpRtcpStatistics
//                              (up to 20 words from word 0, the rest 0)
//   stamp                      prefix trace lines with the time of day
// Numbers may be decimal or 0x hex. A channel without queued events gets
// event 0. With a script, a vdx_GetFxsEvent call that finds every event
// queue empty writes "end of script" and ends the process with status 0,
// so tools that poll forever can be tested.
#include "voip_manager.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Plays scripted events and statistics back through a C interface and traces the calls made to it.
// The script is loaded once, on first use, and the event and statistics calls take from the front
// of its queues, so the same call can answer differently each time. The setters keep no state:
// they write their arguments to the trace and return 0, or -1 for a null record. Tracing also
// consults the script, to learn whether lines carry a time. This global stays 0 until
// vdx_GetVoIPFeature copies the script's value into it.
uint64_t g_VoIP_Feature = 0;

namespace {

// One queued answer of vdx_GetDspEvent; both numbers are handed out together.
struct DspEvent {
    int32_t event;
    int32_t payloadType;
};

// The defaults are the complete state for a run without a script: no queued events, no statistics
// and the default feature word.
struct Script {
    // Set as soon as the file opens, even if it holds no directives; the first vdx_GetFxsEvent
    // then ends the process. While false, polling gets event 0 for as long as it goes on.
    bool present = false;
    bool stamp = false;
    uint64_t feature = 0x20;
    std::map<int32_t, std::deque<int32_t>> fxs;
    // The key is the pair (CHID, MID), so each such pair has its own order of events.
    std::map<std::pair<int32_t, int32_t>, std::deque<DspEvent>> dsp;
    std::deque<VdxRtpStatistics> stats;

    // Looks into each queue because a drained one stays in its map. Statistics are not counted:
    // records left over do not keep a polling tool running.
    bool EventsLeft() const {
        for (const auto& [ch, q] : fxs) {
            if (!q.empty()) return true;
        }
        for (const auto& [key, q] : dsp) {
            if (!q.empty()) return true;
        }
        return false;
    }
};

[[noreturn]] void badScript(const std::string& path, int line, const std::string& text) {
    std::fprintf(stderr, "voip_manager stand-in: %s:%d: cannot use \"%s\"\n", path.c_str(), line,
                 text.c_str());
    std::exit(2);
}

// Base 0 lets the prefix choose: "32" and "0x20" both give 32, and a leading zero means octal, so
// "010" gives 8. `out` is written only on success.
bool parseNumber(const std::string& word, long long* out) {
    if (word.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long long v = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        // Feature words may need the full unsigned 64-bit range.
        errno = 0;
        // Reached for values such as 0xffffffffffffffff, which overflow the signed parse. They are
        // kept as the same 64 bits, here -1, and the feature directive casts them back. The '-'
        // test is needed because strtoull accepts negative text and wraps it.
        unsigned long long u = std::strtoull(word.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || word[0] == '-') return false;
        v = static_cast<long long>(u);
    }
    *out = v;
    return true;
}

Script loadScript() {
    Script s;
    const char* path = std::getenv("VOIP_SIM_SCRIPT");
    if (path == nullptr || *path == '\0') return s;
    std::ifstream in(path);
    if (!in) badScript(path, 0, "(file cannot be read)");
    s.present = true;
    std::string text;
    for (int lineNo = 1; std::getline(in, text); ++lineNo) {
        // With no '#', find() returns npos and substr() keeps the whole line.
        std::string line = text.substr(0, text.find('#'));
        std::istringstream words(line);
        std::string verb;
        // Blank and comment lines are skipped but still counted, so line numbers in error messages
        // match the file.
        if (!(words >> verb)) continue;
        std::vector<long long> n;
        for (std::string w; words >> w;) {
            long long v = 0;
            if (!parseNumber(w, &v)) badScript(path, lineNo, text);
            n.push_back(v);
        }
        // Keeps the low 32 bits, so 0xffffffff in a script becomes -1 in an event or a statistics
        // word.
        auto i32 = [](long long v) { return static_cast<int32_t>(v); };
        if (verb == "feature" && n.size() == 1) {
            s.feature = static_cast<uint64_t>(n[0]);
        } else if (verb == "fxs" && (n.size() == 2 || n.size() == 3)) {
            // `fxs 0 5 3` queues event 5 three times for channel 0; without the third number it is
            // queued once, and a count of 0 queues nothing.
            long long times = n.size() == 3 ? n[2] : 1;
            if (times < 0) badScript(path, lineNo, text);
            for (long long k = 0; k < times; ++k) s.fxs[i32(n[0])].push_back(i32(n[1]));
        } else if (verb == "dsp" && n.size() == 4) {
            s.dsp[{i32(n[0]), i32(n[1])}].push_back({i32(n[2]), i32(n[3])});
        } else if (verb == "stats" && n.size() <= VDX_RTP_STATISTICS_WORDS) {
            // Starts from zeros: `stats 7 9` sets words 0 and 1, and a bare `stats` queues a
            // record of zeros.
            VdxRtpStatistics r{};
            for (size_t k = 0; k < n.size(); ++k) r.words[k] = i32(n[k]);
            s.stats.push_back(r);
        } else if (verb == "stamp" && n.empty()) {
            s.stamp = true;
        } else {
            // Unknown directives and known ones with the wrong number of arguments both end here.
            badScript(path, lineNo, text);
        }
    }
    return s;
}

// Never destroyed: the process may end (script exhausted) from inside a call
// that is using it.
Script& script() {
    // The first call loads the script and later ones reuse it, so a changed file or variable has
    // no effect afterwards. loadScript() must not call trace(), which calls back into script()
    // while this initialisation is still running.
    static Script* s = new Script(loadScript());
    return *s;
}

// Unlike the script path, the trace path is read anew for each line. A file that cannot be opened
// drops the line without an error, so tracing does not change what a call returns.
void trace(const std::string& line) {
    const char* path = std::getenv("VOIP_SIM_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::string out;
    if (script().stamp) {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        char buf[40];
        // The microseconds are padded to six digits: 5 s and 42 us gives "5.000042 ". Without the
        // padding it would read as 5.42.
        std::snprintf(buf, sizeof buf, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                      static_cast<long>(now.tv_usec));
        out = buf;
    }
    out += line + "\n";
    // Opened per line so that a killed process leaves every line it made.
    if (FILE* f = std::fopen(path, "a")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
}

// Builds the text of a call, for example "vdx_HoldRtp(0, 1, 1)". The list holds long long, so
// int32_t arguments widen without loss and keep their sign.
std::string call(const char* name, std::initializer_list<long long> args) {
    std::string s = name;
    s += "(";
    bool first = true;
    for (long long a : args) {
        if (!first) s += ", ";
        s += std::to_string(a);
        first = false;
    }
    return s + ")";
}

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first, so byte 0x3a becomes "3a".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The shared body of the plain setters. Arguments are not checked, so any channel number succeeds
// and shows up in the trace as given.
int32_t traced(const char* name, std::initializer_list<long long> args) {
    trace(call(name, args));
    return 0;
}

// Works for a record whose `bytes` member is an array; with a pointer there, sizeof would give the
// pointer's size. A null record is traced as well before -1 is returned.
template <typename Record>
int32_t tracedRecord(const char* name, const Record* record) {
    if (record == nullptr) {
        trace(std::string(name) + "(null)");
        return -1;
    }
    trace(std::string(name) + "(" + hex(record->bytes, sizeof record->bytes) + ")");
    return 0;
}

}  // namespace

extern "C" {

int32_t vdx_InitDsp(int32_t chid) {
    return traced("vdx_InitDsp", {chid});
}

// The return value is only a status; the feature word itself travels through the global.
int32_t vdx_GetVoIPFeature(void) {
    g_VoIP_Feature = script().feature;
    trace("vdx_GetVoIPFeature() -> " + std::to_string(g_VoIP_Feature));
    return 0;
}

int32_t vdx_VoipOpenTapiDebug(int32_t on) {
    return traced("vdx_VoipOpenTapiDebug", {on});
}

int32_t vdx_GetDspEvent(int32_t chid, int32_t mid, int32_t* event, int32_t* payloadType) {
    // An empty queue or an unnamed pair answers 0, 0. Unlike vdx_GetFxsEvent, this call does not
    // end the process when the events run out.
    DspEvent e{0, 0};
    auto it = script().dsp.find({chid, mid});
    if (it != script().dsp.end() && !it->second.empty()) {
        e = it->second.front();
        it->second.pop_front();
    }
    if (event != nullptr) *event = e.event;
    if (payloadType != nullptr) *payloadType = e.payloadType;
    trace(call("vdx_GetDspEvent", {chid, mid}) + " -> " + std::to_string(e.event) + ", " +
          std::to_string(e.payloadType));
    return 0;
}

int32_t vdx_GetFxsEvent(int32_t chid, int32_t* event) {
    Script& s = script();
    // Tested before an event is taken, so the call that gets the last one returns normally. With
    // `fxs 0 1` as the whole script, the first poll of channel 0 gets 1 and the next ends the
    // process. A poll of channel 1 in between would get 0, since channel 0 still has an event.
    if (s.present && !s.EventsLeft()) {
        trace("end of script");
        std::exit(0);
    }
    int32_t e = 0;
    auto it = s.fxs.find(chid);
    if (it != s.fxs.end() && !it->second.empty()) {
        // The event is used up even when the caller passes a null pointer for it.
        e = it->second.front();
        it->second.pop_front();
    }
    if (event != nullptr) *event = e;
    trace(call("vdx_GetFxsEvent", {chid}) + " -> " + std::to_string(e));
    return 0;
}

int32_t vdx_OffHookAction(int32_t chid) {
    return traced("vdx_OffHookAction", {chid});
}
int32_t vdx_OnHookAction(int32_t chid) {
    return traced("vdx_OnHookAction", {chid});
}

int32_t vdx_SetTranSessionID(int32_t chid, int32_t sid) {
    return traced("vdx_SetTranSessionID", {chid, sid});
}

int32_t vdx_SetRtpConfig(const VdxRtpConfig* config) {
    return tracedRecord("vdx_SetRtpConfig", config);
}

int32_t vdx_SetRtcpConfig(const VdxRtcpConfig* config) {
    return tracedRecord("vdx_SetRtcpConfig", config);
}

int32_t vdx_SetRtpPayloadType(const VdxPayloadConfig* config) {
    return tracedRecord("vdx_SetRtpPayloadType", config);
}

// The state is not remembered, so events and statistics come out the same whether or not a session
// was started.
int32_t vdx_SetRtpSessionState(int32_t chid, int32_t sid, int32_t state) {
    return traced("vdx_SetRtpSessionState", {chid, sid, state});
}

int32_t vdx_GetRtpRtcpStatistics(int32_t chid, int32_t sid, int32_t reset,
                                 VdxRtpStatistics* statistics) {
    // All channels and sessions share one queue of records, handed out in script order; `reset` is
    // only traced. The trace line shows the arguments, not the record returned.
    VdxRtpStatistics r{};
    if (!script().stats.empty()) {
        r = script().stats.front();
        script().stats.pop_front();
    }
    if (statistics != nullptr) *statistics = r;
    return traced("vdx_GetRtpRtcpStatistics", {chid, sid, reset});
}

int32_t vdx_HoldRtp(int32_t chid, int32_t sid, int32_t hold) {
    return traced("vdx_HoldRtp", {chid, sid, hold});
}

int32_t vdx_SetPlayTone(int32_t chid, int32_t sid, int32_t tone, int32_t on, int32_t path) {
    return traced("vdx_SetPlayTone", {chid, sid, tone, on, path});
}

int32_t vdx_SetRingFxs(int32_t chid, int32_t ring) {
    return traced("vdx_SetRingFxs", {chid, ring});
}

// No connection is kept, so a test has to check loop set-up by the order of the trace lines.
int32_t vdx_SetPcmLoopMode(int32_t group, int32_t connect, int32_t chA, int32_t chB) {
    return traced("vdx_SetPcmLoopMode", {group, connect, chA, chB});
}

int32_t vdx_SetFlushFifo(int32_t chid) {
    return traced("vdx_SetFlushFifo", {chid});
}

int32_t vdx_SetDtmfMode(int32_t chid, int32_t mode) {
    return traced("vdx_SetDtmfMode", {chid, mode});
}

int32_t vdx_SetDtmfCfg(int32_t chid, int32_t a, int32_t b) {
    return traced("vdx_SetDtmfCfg", {chid, a, b});
}

int32_t vdx_SetThresholdVadCng(int32_t chid, int32_t mid, int32_t a, int32_t b, int32_t c,
                               int32_t d, int32_t e) {
    return traced("vdx_SetThresholdVadCng", {chid, mid, a, b, c, d, e});
}

int32_t vdx_SetG168Lec(int32_t chid, int32_t on) {
    return traced("vdx_SetG168Lec", {chid, on});
}

int32_t vdx_SetVbdEc(int32_t chid, int32_t a, int32_t b, int32_t c) {
    return traced("vdx_SetVbdEc", {chid, a, b, c});
}

int32_t vdx_SetEchoTail(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    return traced("vdx_SetEchoTail", {chid, a, b, c, d, e});
}

int32_t vdx_SetSpkAgc(int32_t chid, int32_t a, int32_t b) {
    return traced("vdx_SetSpkAgc", {chid, a, b});
}

int32_t vdx_SetSpkAgcLvl(int32_t chid, int32_t level) {
    return traced("vdx_SetSpkAgcLvl", {chid, level});
}

int32_t vdx_SetSpkAgcGup(int32_t chid, int32_t gain) {
    return traced("vdx_SetSpkAgcGup", {chid, gain});
}

int32_t vdx_SetSpkAgcGdown(int32_t chid, int32_t gain) {
    return traced("vdx_SetSpkAgcGdown", {chid, gain});
}

int32_t vdx_SetMicAgc(int32_t chid, int32_t a, int32_t b) {
    return traced("vdx_SetMicAgc", {chid, a, b});
}

int32_t vdx_SetMicAgcLvl(int32_t chid, int32_t level) {
    return traced("vdx_SetMicAgcLvl", {chid, level});
}

int32_t vdx_SetMicAgcGup(int32_t chid, int32_t gain) {
    return traced("vdx_SetMicAgcGup", {chid, gain});
}

int32_t vdx_SetMicAgcGdown(int32_t chid, int32_t gain) {
    return traced("vdx_SetMicAgcGdown", {chid, gain});
}

int32_t vdx_SetFaxModemDet(int32_t chid, int32_t mode) {
    return traced("vdx_SetFaxModemDet", {chid, mode});
}

int32_t vdx_SetAnswerToneDet(int32_t chid, int32_t a, int32_t b, int32_t c) {
    return traced("vdx_SetAnswerToneDet", {chid, a, b, c});
}

int32_t vdx_SetSilenceDetThreshold(int32_t chid, int32_t level, int32_t duration) {
    return traced("vdx_SetSilenceDetThreshold", {chid, level, duration});
}

int32_t vdx_SetFaxModemRfc2833(int32_t chid, int32_t a, int32_t b, int32_t c) {
    return traced("vdx_SetFaxModemRfc2833", {chid, a, b, c});
}

int32_t vdx_SetVoiceGain(int32_t chid, int32_t a, int32_t b) {
    return traced("vdx_SetVoiceGain", {chid, a, b});
}

// Arguments appear in the trace by position only, so their order here must match the parameter
// list.
int32_t vdx_SetDtmfCidParam(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                            int32_t f, int32_t g) {
    return traced("vdx_SetDtmfCidParam", {chid, a, b, c, d, e, f, g});
}

int32_t vdx_SetSlicRingCadence(int32_t chid, int32_t on, int32_t off) {
    return traced("vdx_SetSlicRingCadence", {chid, on, off});
}

int32_t vdx_SetPulseDigitDet(int32_t chid, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                             int32_t f) {
    return traced("vdx_SetPulseDigitDet", {chid, a, b, c, d, e, f});
}

int32_t vdx_SetCountry(int32_t country) {
    return traced("vdx_SetCountry", {country});
}

// Independent of vdx_SetCountry: neither call changes what the other does, and each leaves its own
// trace line.
int32_t vdx_SetCountryImpedance(int32_t country) {
    return traced("vdx_SetCountryImpedance", {country});
}

}  // extern "C"
