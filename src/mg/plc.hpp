// Packet loss concealment for 8 kHz speech, after the manner of G.711 Appendix I: a lost stretch
// is filled by repeating the last pitch period of what was heard (one period at first, two after
// 10 ms, three after 20 ms), faded by a fifth each 10 ms from 10 ms on and silent from 60 ms;
// the first samples heard again are blended with the concealment over a quarter period. Pure: no
// clock, no socket.
#pragma once

#include <cstdint>

namespace ata::mg {

struct plc_state {
    static constexpr int kHistory = 390;  // 48.75 ms: a 20 ms window against lags up to 15 ms
    static constexpr int kPitchMin = 40;  // 5 ms (200 Hz)
    static constexpr int kPitchMax = 120; // 15 ms (66.7 Hz)
    int16_t history[kHistory] = {};       // the last samples given out, newest last
    int lost = 0;                         // samples concealed in the current loss; 0 none
    int pitch = 0;                        // its period
    int16_t periods[3 * kPitchMax] = {};  // the last three periods before the loss
    int pos = 0;                          // where the repetition is within them
};

// A stretch heard: n samples of s, blended in place after a loss, and remembered.
void plc_heard(plc_state& p, int16_t* s, int n);
// n samples for a stretch lost, in out.
void plc_conceal(plc_state& p, int16_t* out, int n);
// The period found in what was heard last (samples, kPitchMin..kPitchMax).
int plc_pitch(const int16_t* history);

}  // namespace ata::mg
