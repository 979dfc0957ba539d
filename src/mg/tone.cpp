/*
 * Makes the daemon's call tones as 8 kHz samples added onto the audio already in a frame. Setting
 * a word restarts the generator from zero and fixes its listener; each mix for that listener then
 * moves position and phases on, so a tone runs unbroken across frames.
 */
#include "mg/tone.hpp"

#include <cmath>

namespace ata::mg {
namespace {

struct tone_kind {
    uint32_t word;
    tone_to to;
    int f1, f2;              // Hz; 0 none
    uint32_t on_ms, off_ms;  // cadence; off 0: continuous
};

constexpr tone_kind kTones[] = {
    {1, tone_to::gsm, 425, 0, 1000, 0},           // dial tone
    {2, tone_to::gsm, 425, 0, 1000, 4000},        // ringback while the far end rings
    {0x80808004u, tone_to::voip, 1400, 0, 200, 200},  // key the password
    {0x80808005u, tone_to::voip, 350, 440, 1000, 0},  // dial tone for a GSM number
};

const tone_kind* find(uint32_t word) {
    for (const tone_kind& k : kTones)
        if (k.word == word) return &k;
    return nullptr;
}

// One sine sample from a 16.16 phase (turns).
int16_t sine(uint32_t phase) {
    return static_cast<int16_t>(kToneLevel * std::sin(6.283185307179586 * (phase / 65536.0)));
}

}  // namespace

void tone_set(tone_gen& t, uint32_t word) {
    const tone_kind* k = find(word);
    t = tone_gen{};
    t.word = word;
    t.to = k != nullptr ? k->to : tone_to::none;
}

bool tone_mix(tone_gen& t, tone_to to, int16_t* out, int n) {
    const tone_kind* k = find(t.word);
    if (k == nullptr || t.to != to) return false;
    // Phase step per sample, in 65536ths of a turn: 425 Hz gives 27852800 / 8000 = 3481, rounded
    // down.
    const uint32_t step1 = static_cast<uint32_t>(k->f1) * 65536u / 8000u;
    const uint32_t step2 = static_cast<uint32_t>(k->f2) * 65536u / 8000u;
    const uint32_t period = (k->on_ms + k->off_ms) * 8;
    for (int i = 0; i < n; ++i, ++t.pos) {
        t.phase1 = (t.phase1 + step1) & 0xffff;
        t.phase2 = (t.phase2 + step2) & 0xffff;
        // The position advances through the pause too, which keeps the cadence. With 200 ms on and
        // 200 off the period is 3200 samples: 0 to 1599 sound, 1600 to 3199 leave out untouched.
        if (k->off_ms != 0 && t.pos % period >= k->on_ms * 8) continue;
        int v = out[i] + sine(t.phase1) + (k->f2 != 0 ? sine(t.phase2) : 0);
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return true;
}

}  // namespace ata::mg
