#include "mg/voice.hpp"

#include <cstring>
#include <deque>

#include "mg/dsp.hpp"
#include "mg/media.hpp"
#include "mg/tone.hpp"
#include "mg/voice_port.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace ata::mg {
namespace {

struct engine {
    bool on = false;
    call_media* media = nullptr;  // the GSM line's call
    tone_gen tone;
    std::deque<int16_t> prompt;
    int64_t module_at = -1;       // when the module's last frame came
    voice_stats stats;
};
engine E;

// With kModuleQuietMs 100, a frame that came at 1000 ms counts until 1099; -1 means that none has
// come yet.
bool module_streaming() { return E.module_at >= 0 && now_ms() - E.module_at < kModuleQuietMs; }

int16_t sat(int v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

void on_module_frame(void*, const int16_t* frame) {
    E.module_at = now_ms();
    ++E.stats.from_module;
    // The GSM caller's keys reach the daemon's detector in the audio.
    dsp_stream(frame);
    int16_t up[kFrameSamples];
    // The tone for the VoIP caller goes into a copy, after the DSP readers got the frame, so the
    // key detector never hears it.
    std::memcpy(up, frame, sizeof up);
    tone_mix(E.tone, tone_to::voip, up, kFrameSamples);
    if (E.media != nullptr) media_send_frame(E.media, up);
    // Zeros, so that without a call the tone and the prompt still reach the module, over silence.
    int16_t down[kFrameSamples] = {};
    if (E.media != nullptr && media_take_frame(E.media, down)) ++E.stats.peer_frames;
    else if (E.media != nullptr) ++E.stats.peer_missing;
    tone_mix(E.tone, tone_to::gsm, down, kFrameSamples);
    for (int i = 0; i < kFrameSamples && !E.prompt.empty(); ++i) {
        down[i] = sat(down[i] + E.prompt.front());
        E.prompt.pop_front();
    }
    voice_port_write(down);
    ++E.stats.to_module;
}

void on_tone(void*, int line, uint32_t word) {
    if (line == 0) tone_set(E.tone, word);
}

// The oldest samples give way: with 7900 held, 320 more make 8220 and the first 220 are dropped.
void on_prompt(void*, int line, const int16_t* s, int n) {
    // Without the module's stream there is no GSM caller to hear it.
    if (line != 0 || !module_streaming()) return;
    for (int i = 0; i < n; ++i) E.prompt.push_back(s[i]);
    while (E.prompt.size() > static_cast<size_t>(kPromptHold)) E.prompt.pop_front();
}

void attach(void*, call_media* m) {
    E.media = m;
    E.prompt.clear();
}
// A detach that comes after another call was attached leaves that newer call in place.
void detach(void*, call_media* m) {
    if (E.media == m) E.media = nullptr;
}
// The peer's frames while the module is silent (before the GSM call is up): the VoIP caller's
// tones.
bool source(void*, int16_t* frame) {
    std::memset(frame, 0, kFrameSamples * sizeof(int16_t));
    return tone_mix(E.tone, tone_to::voip, frame, kFrameSamples);
}

}  // namespace

const char* voice_mode_name(voice_mode mode) {
    switch (mode) {
        case voice_mode::none: return "none";
        case voice_mode::serial: return "serial";
        case voice_mode::usb_audio: return "usb-audio";
    }
    return "?";
}

voice_mode voice_mode_setting() {
    const char* v = getsyscfg("GSM_VOICE");
    if (v == nullptr || std::strcmp(v, "none") == 0 || *v == '\0') return voice_mode::none;
    if (std::strcmp(v, "serial") == 0) return voice_mode::serial;
    if (std::strcmp(v, "usb-audio") == 0) return voice_mode::usb_audio;
    ATA_LOG(FAILED, "FAILED: GSM_VOICE \"%s\" is none, serial or usb-audio: no voice", v);
    return voice_mode::none;
}

// Voice already running is stopped even when this start then fails. True does not say that the
// port is open: one that cannot be opened now is tried again.
bool voice_start(voice_mode mode, const std::string& port, int lines) {
    voice_stop();
    port_kind kind = port_kind::serial;
    switch (mode) {
        case voice_mode::none:
            return false;
        case voice_mode::usb_audio:
            kind = port_kind::alsa;
            break;
        case voice_mode::serial:
            break;
    }
    if (port.empty()) {
        ATA_LOG(FAILED,
            "FAILED: GSM_VOICE %s needs GSM_VOICE_PORT: no voice", voice_mode_name(mode));
        return false;
    }
    dsp_hooks h;
    h.tone = on_tone;
    h.prompt = on_prompt;
    if (dsp_serve(lines, h) < 0) ATA_LOG(FAILED, "FAILED: not every DSP node could be served");
    if (gpio_serve() < 0) ATA_LOG(FAILED, "FAILED: /dev/gpio could not be served");
    voice_port_open(kind, port, on_module_frame, nullptr);
    E.on = true;
    ATA_LOG(INFO, "voice on %s, DSP nodes of %d lines served", port.c_str(), lines);
    return true;
}

// The port closes first, as its frames run through the engine that is then reset, counters
// included.
void voice_stop() {
    if (!E.on) return;
    voice_port_close();
    dsp_stop();
    E = engine{};
}

voice_hooks voice_sip_hooks() {
    voice_hooks v;
    if (!E.on) return v;
    v.attach = attach;
    v.detach = detach;
    v.source = source;
    return v;
}

voice_stats voice_get_stats() { return E.stats; }

}  // namespace ata::mg
