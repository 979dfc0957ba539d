// The "standard" DTMF detector: Goertzel energies of the eight key frequencies over 10 ms blocks,
// a key when three blocks in a row hold the same pair cleanly and its phase drift says both
// frequencies lie within tolerance, the key's end after three blocks without it. All integer
// arithmetic, so every target finds the same keys at the same samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ata::dtmf {

constexpr int kStdBlock = 80;        // samples per analysis block (10 ms)
constexpr int kStdHalf = kStdBlock / 2;
constexpr int kStdOnBlocks = 3;      // blocks in a row that make a key (30 ms of clean tone)
constexpr int kStdOffBlocks = 3;     // blocks in a row without the key that end it

// A key found by the detector. begin: the key has just been recognised (start is its first
// sample); otherwise it has just ended and len counts its samples from start to its last block.
struct std_event {
    char key;        // '0'..'9', '*', '#', 'A'..'D'
    bool begin;
    int64_t start;   // sample index in the stream fed so far
    int32_t len;     // samples; at a begin, those seen so far
};

// What one block left behind for the key decision of the next ones.
struct std_block {
    int32_t half_re[2][8];  // complex value of each half-block per frequency, own phase origin
    int32_t half_im[2][8];
    int64_t full_re[8];     // the whole block's, phase origin at its start
    int64_t full_im[8];
    uint8_t mask;           // row bit | column bit of a clean pair, 0 when none
};

struct std_state {
    int16_t buf[kStdBlock];
    int32_t fill;           // samples in buf
    int64_t blocks;         // blocks completed
    std_block hist[kStdOnBlocks];  // the last blocks, hist[blocks % kStdOnBlocks] the next slot
    uint8_t cand;           // mask that the latest blocks agree on
    int32_t run;            // blocks in a row with cand
    uint8_t key;            // mask of the key being held; 0 = none
    int32_t miss;           // blocks in a row without key
    int64_t key_start;      // first sample of key
    int64_t key_last;       // block index of key's latest block
};

using std_key_fn = void (*)(void* ctx, const std_event& ev);

// Feeds n linear samples (the 16-bit range of G.711); every key that begins or ends is handed to
// on_key, in stream order.
void std_feed(std_state& st, const int16_t* samples, size_t n, std_key_fn on_key, void* ctx);
// Ends a key still held (end of a recording); on_key sees its end event.
void std_flush(std_state& st, std_key_fn on_key, void* ctx);

// One block's analysis, exposed for tests and the benchmark: fills out from kStdBlock samples.
void std_analyse(const int16_t* block, std_block& out);

}  // namespace ata::dtmf
