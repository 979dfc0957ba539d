// The tones a line's DSP would play, made in software: the daemon's tone word says which, and
// whom it is for (the GSM caller or the VoIP caller). Pure: samples out, no device.
#pragma once

#include <cstdint>

namespace ata::mg {

enum class tone_to : uint8_t { none, gsm, voip };

struct tone_gen {
    uint32_t word = 0x80000000u;
    tone_to to = tone_to::none;
    uint32_t pos = 0;      // samples since the tone began
    uint32_t phase1 = 0, phase2 = 0;  // 16.16 fixed-point phases
};

// Sets the tone of a tone word: 1 dial tone and 2 ringback to the GSM caller, 0x80808004 the
// password prompt and 0x80808005 a dial tone to the VoIP caller; 0x80000000, 0 and words not
// known: silence.
void tone_set(tone_gen& t, uint32_t word);
// Adds n samples of the tone into out (saturating) when it is for to; false when it has none.
bool tone_mix(tone_gen& t, tone_to to, int16_t* out, int n);

constexpr int kToneLevel = 6000;  // linear amplitude of each frequency

}  // namespace ata::mg
