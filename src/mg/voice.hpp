// The module's voice in atamg: with "GSM_VOICE" serial or usb-audio, the PCM of the module's voice
// port (mg/voice_port: a serial port, or the module's sound card) goes to the SIP call of the GSM
// line (line 0) and back, the daemon's tones and prompts for the GSM caller are mixed into what
// the module gets, tones for the VoIP caller into what the peer gets, and the GSM caller's audio
// is streamed to the DSP node readers, so that the daemon's DTMF detector hears the caller's
// keys. With "none" nothing of this runs.
#pragma once

#include <cstdint>
#include <string>

#include "mg/sip.hpp"

namespace ata::mg {

enum class voice_mode : uint8_t { none, serial, usb_audio };
voice_mode voice_mode_setting();  // "GSM_VOICE"
const char* voice_mode_name(voice_mode mode);  // its value in the setting

// Starts what the mode needs: the port, the DSP nodes of lines 0..lines-1 and, when nothing
// serves it, /dev/gpio. True when the voice is carried.
bool voice_start(voice_mode mode, const std::string& port, int lines);
void voice_stop();
// What the SIP side hands the calls' media to.
voice_hooks voice_sip_hooks();

struct voice_stats {
    uint64_t from_module = 0, to_module = 0;   // frames
    uint64_t peer_frames = 0, peer_missing = 0; // frames from the jitter buffer, and silences
};
voice_stats voice_get_stats();

// Prompt audio held for the module at most (samples): the daemon streams ahead in 40 ms ticks.
constexpr int kPromptHold = 8000;
// The module counts as streaming while its last frame is younger than this.
constexpr int64_t kModuleQuietMs = 100;

}  // namespace ata::mg
