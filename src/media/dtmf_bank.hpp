// The board detector's arithmetic, without the framework or a device: A-law blocks of the audio
// device to linear samples, a bank of eight integer resonators that marks the active tones of
// each sample, and the key timing over those marks.
#pragma once

#include <cstddef>
#include <cstdint>

// G.711 A-law byte to linear, -32256..32256.
int16_t alaw2linear(uint8_t byte);

namespace ata::dtmf {

constexpr int kBanks = 8;
constexpr int kSampleRate = 8000;              // samples per second
constexpr int32_t kDamping = 4014;             // per 4096, the same for every resonator
constexpr int32_t kLevelFloor = 409;           // a resonator below this level is never active
constexpr int32_t kMinKeySamples = 401;        // shorter keys are dropped (50 ms)
// -4096 * cos(2 pi f / 8000) for 697, 770, 852, 941, 1209, 1336, 1477, 1633 Hz.
constexpr int32_t kCoef[kBanks] = {-3497, -3369, -3212, -3027, -2384, -2040, -1635, -1164};

// The filter bank's state. Aligned so the vector path can load the words whole.
struct alignas(32) bank_state {
    int32_t s1[kBanks];
    int32_t s2[kBanks];
    int32_t level[kBanks];
    int32_t avg;
};


// Runs n linear samples through the bank and stores each sample's resonator mask. The plain
// integer definition, one resonator at a time.
void bank_run_scalar(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n);
// The same results, computed with vector instructions where the target has them.
void bank_run(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n);

// Key timing over a stream of masks, without the framework: what dtmf_decode does after the
// bank. Each call reports what the sample did to the timer and whether a key was handed over.
struct key_timer {
    int32_t key;  // mask of the key being timed; 0 = none
    int32_t len;  // valid samples counted for key
};
enum class sample_effect : uint8_t {
    none,     // no key or an invalid combination: neither extends nor ends the key
    extend,   // counted for the key; the gap timer restarts
    emit,     // another valid key began: the old one is delivered (or dropped), not counted
};
sample_effect key_timer_step(key_timer& kt, uint8_t mask);
// Key timing over a block of masks, as the read callback does it: each key that a different
// valid key ends is handed to on_emit(ctx), which must end it (key_timer_finish). Returns true
// when a valid sample was counted after the last hand-over: the gap timer is to restart.
bool key_timer_block(key_timer& kt, const uint8_t* masks, size_t n, void (*on_emit)(void*),
                     void* ctx);
// Ends the key being timed: its character when it lasted long enough, else '\0'. Resets kt.
// len_out receives the count the key had.
char key_timer_finish(key_timer& kt, int32_t* len_out);

// One record read from the audio device: a 6-byte header whose byte 2 counts the 16-bit payload
// words, then the words; the high byte of each little-endian word is the earlier sample.
struct audio_block {
    uint8_t type_lo;
    uint8_t type_hi;
    uint8_t words;
    uint8_t seq;
    uint8_t time_lo;
    uint8_t time_hi;
    uint8_t payload[122];
};
static_assert(sizeof(audio_block) == 128, "audio blocks are 128 bytes on every target");

// Expands a block's A-law payload into linear samples in stream order (at most 122); returns
// how many. Stops at the end of the block when the word count claims more than it holds.
size_t block_samples(const audio_block& block, size_t got, int16_t* out);

}  // namespace ata::dtmf
