// A-law coding and the generated sounds of the simulated board: DTMF digits and prompt files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr int sample_rate = 8000;
constexpr uint8_t alaw_silence = 0xD5;

uint8_t linear_to_alaw(int16_t pcm);
int16_t alaw_to_linear(uint8_t a);

// Row and column frequencies of a DTMF key (0-9, *, #, A-D); false for any other character.
bool dtmf_freqs(char key, int* row_hz, int* col_hz);
// A-law samples of the digits: each key on_ms of the two tones at linear amplitude amp per tone,
// followed by off_ms of silence. Unknown characters become silence of the same length.
std::vector<uint8_t> dtmf_samples(std::string_view digits, int amp, int on_ms, int off_ms);

// Contents of a generated prompt file: a tone of hz at a modest level for ms, preceded by a
// 16-byte opening made from seed, so that every file differs from every other.
std::vector<uint8_t> prompt_samples(int hz, int ms, uint32_t seed);

// One 128-byte audio block of the DSP layout: type 1, 40 words, seq, time, 80 samples (the
// earlier sample of each word in its high byte), zero tail.
std::string audio_block(uint8_t seq, uint16_t time, const uint8_t* samples80);

}  // namespace sim
