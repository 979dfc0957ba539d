// Concealment of lost packets: speech-like tones with frames dropped, against what a receiver
// hears without it (silence in the holes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mg/plc.hpp"

namespace {

constexpr int kFrame = 160;

std::vector<int16_t> voiced(int samples, double f0) {
    // A vowel-like sound: a fundamental and two harmonics.
    std::vector<int16_t> v(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 8000.0;
        v[static_cast<size_t>(i)] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * f0 * t) +
                                                         2500 * std::sin(2 * M_PI * 2 * f0 * t) +
                                                         1200 * std::sin(2 * M_PI * 3 * f0 * t + 1));
    }
    return v;
}

// The longest run of samples below the threshold (a gap of silence).
int longest_quiet(const std::vector<int16_t>& s, int threshold) {
    int best = 0, run = 0;
    for (int16_t x : s) {
        run = std::abs(int{x}) < threshold ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Plays the signal frame by frame, each frame lost where lost[k] is true.
std::vector<int16_t> play(const std::vector<int16_t>& in, const std::vector<bool>& lost) {
    ata::mg::plc_state p;
    std::vector<int16_t> out;
    for (size_t k = 0; k * kFrame < in.size(); ++k) {
        int16_t f[kFrame];
        if (lost[k]) {
            ata::mg::plc_conceal(p, f, kFrame);
        } else {
            std::copy_n(in.begin() + static_cast<long>(k * kFrame), kFrame, f);
            ata::mg::plc_heard(p, f, kFrame);
        }
        out.insert(out.end(), f, f + kFrame);
    }
    return out;
}

TEST(plc, finds_the_period_of_a_voiced_sound) {
    for (double f0 : {80.0, 100.0, 125.0, 160.0, 200.0}) {
        SCOPED_TRACE(f0);
        const std::vector<int16_t> v = voiced(ata::mg::plc_state::kHistory, f0);
        const int want = static_cast<int>(std::lround(8000 / f0));
        const int got = ata::mg::plc_pitch(v.data());
        // The period or a multiple of it within the range: both repeat the sound.
        EXPECT_TRUE(std::abs(got - want) <= 1 || std::abs(got - 2 * want) <= 1) << got;
    }
}

TEST(plc, five_percent_random_loss_leaves_no_gap_of_silence) {
    const std::vector<int16_t> in = voiced(8000 * 20, 118);  // 20 s
    std::mt19937 rng(31);
    std::bernoulli_distribution drop(0.05);
    std::vector<bool> lost(in.size() / kFrame);
    int dropped = 0;
    for (size_t k = 4; k < lost.size(); ++k) dropped += (lost[k] = drop(rng)) ? 1 : 0;
    ASSERT_GT(dropped, 30);  // about 50 of 1000 frames
    const std::vector<int16_t> out = play(in, lost);
    // The sound itself crosses zero: what counts is a stretch of 5 ms quieter than it ever is.
    EXPECT_LT(longest_quiet(out, 300), longest_quiet(in, 300) + 8);
    // Without concealment the holes would be 20 ms of silence each.
    std::vector<int16_t> holes = in;
    for (size_t k = 0; k < lost.size(); ++k)
        if (lost[k]) std::fill_n(holes.begin() + static_cast<long>(k * kFrame), kFrame, 0);
    EXPECT_GE(longest_quiet(holes, 300), kFrame);
    // And the concealed frames sound like what was lost: their error is well below the sound.
    double err = 0, power = 0;
    for (size_t k = 0; k < lost.size(); ++k) {
        if (!lost[k]) continue;
        for (int i = 0; i < kFrame; ++i) {
            const double d = double(out[k * kFrame + i]) - in[k * kFrame + i];
            err += d * d;
            power += double(in[k * kFrame + i]) * in[k * kFrame + i];
        }
    }
    EXPECT_LT(err, 0.5 * power);
}

TEST(plc, a_long_loss_fades_to_silence_by_60_ms_and_the_sound_comes_back) {
    const std::vector<int16_t> in = voiced(8000, 100);
    std::vector<bool> lost(in.size() / kFrame);
    for (size_t k = 10; k < 15; ++k) lost[k] = true;  // 100 ms lost
    const std::vector<int16_t> out = play(in, lost);
    auto peak = [&](int from, int to) {
        int m = 0;
        for (int i = from; i < to; ++i) m = std::max(m, std::abs(int{out[static_cast<size_t>(i)]}));
        return m;
    };
    const int start = 10 * kFrame;
    EXPECT_GT(peak(start, start + 80), 6000);          // the first 10 ms at full strength
    EXPECT_LT(peak(start + 400, start + 480), 3000);   // faded
    EXPECT_EQ(peak(start + 480, start + 800), 0);      // silent from 60 ms
    EXPECT_GT(peak(15 * kFrame + 80, 16 * kFrame), 6000);  // heard again
}

}  // namespace
