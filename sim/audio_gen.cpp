/*
 * Builds 8 kHz A-law test audio by computing sine tones in floating point, rounding them to 16
 * bits and passing each sample through the A-law encoder. Key digits become two-tone bursts
 * separated by silence, and prompts become one tone behind a seeded opening. A separate step packs
 * 80 ready samples into a 128-byte block. Nothing is kept between calls, so equal arguments give
 * equal bytes.
 */
#include "audio_gen.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {
// Highest magnitude of each A-law segment after the sample has been shifted right by 3.
constexpr int seg_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
}

uint8_t linear_to_alaw(int16_t pcm) {
    int value = pcm >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Folds negatives without overflow: -1 becomes 0 and -4096 becomes 4095, which still fits
        // the last segment.
        value = -value - 1;
    }
    int seg = 0;
    while (seg < 8 && value > seg_end[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int a = seg << 4;
    // Segments 0 and 1 share one step size, so both shift by 1. For pcm 1000, value is 125, seg is
    // 2 and the low bits are 15, giving 0x2F, then 0xFA after the mask.
    a |= seg < 2 ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
    return static_cast<uint8_t>(a ^ mask);
}

int16_t alaw_to_linear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else if (seg == 1) {
        t += 0x108;
    } else {
        // 0x100 restores the leading bit that the code omits, and 8 is half a step, so the result
        // lands mid-interval. 0xFA gives (240 + 264) << 1 = 1008, close to the 1000 that produced
        // it.
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

bool dtmf_freqs(char key, int* row_hz, int* col_hz) {
    static const char keys[] = "123A456B789C*0#D";
    static const int rows[] = {697, 770, 852, 941};
    static const int cols[] = {1209, 1336, 1477, 1633};
    const char* p = std::strchr(keys, key);
    // strchr also matches the terminating NUL, which would give index 16 and read past the row
    // table.
    if (key == '\0' || p == nullptr) return false;
    // The key string is a 4 by 4 grid in row order: '6' is at index 6, so row 1 and column 2, 770
    // and 1477 Hz.
    int i = static_cast<int>(p - keys);
    *row_hz = rows[i / 4];
    *col_hz = cols[i % 4];
    return true;
}

std::vector<uint8_t> dtmf_samples(std::string_view digits, int amp, int on_ms, int off_ms) {
    std::vector<uint8_t> out;
    const double two_pi = 6.283185307179586;
    for (char k : digits) {
        int r = 0, c = 0;
        bool tone = dtmf_freqs(k, &r, &c);
        int n_on = on_ms * sample_rate / 1000;
        for (int n = 0; n < n_on; ++n) {
            if (!tone) {
                out.push_back(alaw_silence);
                continue;
            }
            double v = amp * (std::sin(two_pi * r * n / sample_rate) +
                              std::sin(two_pi * c * n / sample_rate));
            // Two tones can add up to twice amp, so the sum is clipped before it is narrowed to 16
            // bits.
            if (v > 32767) v = 32767;
            if (v < -32768) v = -32768;
            out.push_back(linear_to_alaw(static_cast<int16_t>(std::lround(v))));
        }
        out.insert(out.end(), static_cast<size_t>(off_ms * sample_rate / 1000), alaw_silence);
    }
    return out;
}

std::vector<uint8_t> prompt_samples(int hz, int ms, uint32_t seed) {
    std::vector<uint8_t> out;
    // The opening makes the first block of each file unique, whatever its tone.
    uint32_t x = seed * 2654435761u + 12345u;
    for (int i = 0; i < 16; ++i) {
        // The multiplication wraps at 32 bits by design. The byte comes from bits 16 to 23 because
        // the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<uint8_t>(x >> 16));
    }
    const double two_pi = 6.283185307179586;
    int n_total = ms * sample_rate / 1000;
    for (int n = 0; n < n_total; ++n) {
        // A slow ramp in level keeps later blocks of one file distinct from each other too.
        double level = 1500.0 + 3000.0 * n / n_total;
        double v = level * std::sin(two_pi * hz * n / sample_rate);
        // The level stays below 4500, so no clipping is needed here.
        out.push_back(linear_to_alaw(static_cast<int16_t>(std::lround(v))));
    }
    return out;
}

std::string audio_block(uint8_t seq, uint16_t time, const uint8_t* samples80) {
    std::string b(128, '\0');
    b[0] = 1;
    b[1] = 0;
    b[2] = 40;
    b[3] = static_cast<char>(seq);
    b[4] = static_cast<char>(time & 0xff);
    b[5] = static_cast<char>(time >> 8);
    for (int w = 0; w < 40; ++w) {
        // Each pair is swapped: sample 1 goes to byte 6 and sample 0 to byte 7. The samples end at
        // byte 85, and samples80 must hold 80 readable bytes.
        b[6 + 2 * w] = static_cast<char>(samples80[2 * w + 1]);
        b[7 + 2 * w] = static_cast<char>(samples80[2 * w]);
    }
    return b;
}

}  // namespace sim
