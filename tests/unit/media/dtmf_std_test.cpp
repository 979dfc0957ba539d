// The standard detector at the limits it is built for: one row per limit, a signal just inside
// (the key must come) and one outside (it must not, or must not split), for every key and for
// tones that start anywhere in the detector's blocks. Signals pass through A-law as on the line.
#include "media/dtmf_std.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "media/dtmf_detect.hpp"

namespace {

using namespace ata::dtmf;

constexpr double kRow[4] = {697, 770, 852, 941};
constexpr double kCol[4] = {1209, 1336, 1477, 1633};
constexpr char kPad[] = "123A456B789C*0#D";
constexpr double kZeroDbm0 = 22706;  // peak of a 0 dBm0 sine in the 16-bit scale of G.711
constexpr double kOff = -999;        // level of a silent segment

// Nearest A-law byte of a linear value, by bisection over the sorted expansion.
struct alaw_encoder {
    std::array<std::pair<int, uint8_t>, 256> sorted{};
    alaw_encoder() {
        for (int b = 0; b < 256; ++b) sorted[b] = {alaw2linear(static_cast<uint8_t>(b)), static_cast<uint8_t>(b)};
        std::sort(sorted.begin(), sorted.end());
    }
    int16_t through(double v) const {
        const int x = static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(x, uint8_t{0}));
        if (it == sorted.end()) --it;
        if (it != sorted.begin() && x - std::prev(it)->first < it->first - x) --it;
        return static_cast<int16_t>(it->first);
    }
};
const alaw_encoder kAlawEnc;

// A stretch of signal: both tones of a key, shifted and levelled, or silence.
struct seg {
    int ms;
    double row_db = -13, col_db = -13;  // dBm0 per tone (-10 dBm0 for the pair)
    double row_pct = 0, col_pct = 0;    // frequency offsets
};
seg silence(int ms) { return {ms, kOff, kOff}; }

struct side {
    std::vector<seg> segs;
    int keys;  // how many times the key must be reported
};

struct boundary {
    const char* name;
    side inside;
    side outside;
    double noise_dbm0 = kOff;  // white noise over the whole signal
};

std::vector<int16_t> render(char key, const std::vector<seg>& segs, int lead, double noise_dbm0,
                            unsigned seed) {
    const size_t i = static_cast<size_t>(std::strchr(kPad, key) - kPad);
    std::vector<double> s(static_cast<size_t>(400 + lead), 0.0);
    int64_t n = 0;
    for (const seg& g : segs) {
        const double fr = kRow[i / 4] * (1 + g.row_pct / 100), fc = kCol[i % 4] * (1 + g.col_pct / 100);
        const double ar = g.row_db == kOff ? 0 : kZeroDbm0 * std::pow(10, g.row_db / 20);
        const double ac = g.col_db == kOff ? 0 : kZeroDbm0 * std::pow(10, g.col_db / 20);
        for (int k = 0; k < g.ms * 8; ++k, ++n)
            s.push_back(ar * std::sin(2 * M_PI * fr * n / 8000) + ac * std::sin(2 * M_PI * fc * n / 8000));
    }
    s.insert(s.end(), 1600, 0.0);
    if (noise_dbm0 != kOff) {
        // A 0 dBm0 sine has the power of (22706 / sqrt 2)^2.
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, kZeroDbm0 / std::sqrt(2.0) * std::pow(10, noise_dbm0 / 20));
        for (double& v : s) v += noise(rng);
    }
    std::vector<int16_t> out;
    out.reserve(s.size());
    for (double v : s) out.push_back(kAlawEnc.through(v));
    return out;
}

void take(void* arg, const std_event& ev) {
    if (ev.begin) static_cast<std::string*>(arg)->push_back(ev.key);
}

std::string keys_of(const std::vector<int16_t>& in, size_t chunk) {
    std_state st{};
    std::string keys;
    for (size_t pos = 0; pos < in.size(); pos += chunk)
        std_feed(st, in.data() + pos, std::min(chunk, in.size() - pos), take, &keys);
    std_flush(st, take, &keys);
    return keys;
}

TEST(StandardDetector, EachLimitDetectsInsideAndRejectsOutside) {
    const boundary rows[] = {
        {"tone 40 ms | 23 ms", {{{40}}, 1}, {{{23}}, 0}},
        {"pause 40 ms | break 10 ms", {{{60}, silence(40), {60}}, 2}, {{{60}, silence(10), {60}}, 1}},
        {"row +1.5 % | +3.5 %", {{{60, -13, -13, 1.5}}, 1}, {{{60, -13, -13, 3.5}}, 0}},
        {"row -1.5 % | -3.5 %", {{{60, -13, -13, -1.5}}, 1}, {{{60, -13, -13, -3.5}}, 0}},
        {"column +1.5 % | +3.5 %", {{{60, -13, -13, 0, 1.5}}, 1}, {{{60, -13, -13, 0, 3.5}}, 0}},
        {"column -1.5 % | -3.5 %", {{{60, -13, -13, 0, -1.5}}, 1}, {{{60, -13, -13, 0, -3.5}}, 0}},
        {"both +-1.5 % | both +-3.5 %", {{{60, -13, -13, 1.5, -1.5}}, 1}, {{{60, -13, -13, -3.5, 3.5}}, 0}},
        {"twist +4 dB | +8 dB", {{{60, -13, -9}}, 1}, {{{60, -13, -5}}, 0}},
        {"twist -8 dB | -12 dB", {{{60, -9, -17}}, 1}, {{{60, -9, -21}}, 0}},
        {"level -25 dBm0 | -35 dBm0", {{{60, -28, -28}}, 1}, {{{60, -38, -38}}, 0}},
        {"level 0 dBm0 | one tone at 0 dBm0", {{{60, -3, -3}}, 1}, {{{60, -3, kOff}}, 0}},
        {"noise 15 dB below the pair | noise alone", {{{60}}, 1}, {{silence(60)}, 0}, -25},
    };
    unsigned seed = 1;
    for (const boundary& b : rows) {
        for (const char* k = kPad; *k != '\0'; ++k) {
            for (int lead : {0, 27, 61}) {
                for (bool inside : {true, false}) {
                    const side& sd = inside ? b.inside : b.outside;
                    SCOPED_TRACE(std::string(b.name) + (inside ? ", inside" : ", outside") + ", key " + *k +
                                 ", lead " + std::to_string(lead));
                    const auto in = render(*k, sd.segs, lead, b.noise_dbm0, seed++);
                    EXPECT_EQ(keys_of(in, 80), std::string(static_cast<size_t>(sd.keys), *k));
                }
            }
        }
    }
}

// Keys of different lengths in a row, with and without pauses; the stream cut into pieces of
// any size gives the same events as one call.
TEST(StandardDetector, SequencesAndAnyChunking) {
    std::vector<seg> segs;
    const std::string want = "1D5*#90";
    std::vector<int16_t> in;
    for (size_t i = 0; i < want.size(); ++i) {
        const auto part = render(want[i], {{40 + 10 * static_cast<int>(i)}}, static_cast<int>(i * 13), kOff, 0);
        in.insert(in.end(), part.begin(), part.end());
    }
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{80}, size_t{122}, in.size()}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(keys_of(in, chunk), want);
    }
    // Straight from one key to the next, no pause: each key still comes once.
    const auto a = render('4', {{80}}, 0, kOff, 0);
    const auto b = render('8', {{80}}, 0, kOff, 0);
    std::vector<int16_t> joined(a.begin(), a.begin() + 400 + 640);
    joined.insert(joined.end(), b.begin() + 400, b.end());
    EXPECT_EQ(keys_of(joined, 80), "48");
}

// Begin and end events: the start is the first block the key filled, the length counts to the
// last such block, and a key still sounding at the end of the input ends with the flush.
TEST(StandardDetector, EventsCarryStartAndLength) {
    std::vector<int16_t> in(800, 0);  // 100 ms of silence: the key starts on a block
    const auto tone = render('6', {{70}}, 0, kOff, 0);
    in.insert(in.end(), tone.begin() + 400, tone.begin() + 400 + 560);
    std_state st{};
    std::vector<std_event> evs;
    auto rec = [](void* arg, const std_event& ev) { static_cast<std::vector<std_event>*>(arg)->push_back(ev); };
    std_feed(st, in.data(), in.size(), rec, &evs);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_TRUE(evs[0].begin);
    EXPECT_EQ(evs[0].key, '6');
    EXPECT_EQ(evs[0].start, 800);
    EXPECT_EQ(evs[0].len, kStdOnBlocks * kStdBlock);
    std_flush(st, rec, &evs);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_FALSE(evs[1].begin);
    EXPECT_EQ(evs[1].start, 800);
    EXPECT_EQ(evs[1].len, 560);
    std_flush(st, rec, &evs);
    EXPECT_EQ(evs.size(), 2u);  // nothing held any more
}

// Full-scale input of every shape stays inside the integer ranges: clipped square waves at each
// frequency, alternating extremes and random extremes give no key and no overflow (the sanitizer
// build checks the latter).
TEST(StandardDetector, FullScaleInputIsHandledSafely) {
    std::vector<int16_t> in;
    for (double f : {697.0, 941.0, 1209.0, 1633.0, 4000.0})
        for (int n = 0; n < 4000; ++n) in.push_back(std::sin(2 * M_PI * f * n / 8000) >= 0 ? 32256 : -32256);
    std::mt19937 rng(3);
    for (int n = 0; n < 8000; ++n) in.push_back(rng() & 1 ? 32256 : -32256);
    in.insert(in.end(), 4000, -32256);
    // The input that drives one recursion hardest: the signs of its response read backwards,
    // over each half-block, for every frequency.
    for (double f : kRow)
        for (int rep = 0; rep < 6; ++rep)
            for (int m = 0; m < kStdHalf; ++m) in.push_back(std::sin(2 * M_PI * f * (kStdHalf - m) / 8000) >= 0 ? 32256 : -32256);
    for (double f : kCol)
        for (int rep = 0; rep < 6; ++rep)
            for (int m = 0; m < kStdHalf; ++m) in.push_back(std::sin(2 * M_PI * f * (kStdHalf - m) / 8000) >= 0 ? 32256 : -32256);
    EXPECT_EQ(keys_of(in, 80), "");
}

// The board build runs this same test under emulation: both detectors must report the same keys
// at the same samples as on the PC, so the expected lists below are exact.
TEST(BothDetectors, SameKeysAtTheSameSamplesOnEveryTarget) {
    std::ifstream f(ATA_SOURCE_DIR "/tests/data/dtmf_keys.alaw", std::ios::binary);
    ASSERT_TRUE(f.good());
    std::vector<int16_t> in;
    for (char c; f.get(c);) in.push_back(alaw2linear(static_cast<uint8_t>(c)));
    ASSERT_EQ(in.size(), 13440u);
    // Integer noise after the keys, where neither may find anything.
    uint32_t lcg = 1;
    for (int n = 0; n < 16000; ++n) {
        lcg = lcg * 1664525u + 1013904223u;
        in.push_back(alaw2linear(static_cast<uint8_t>(lcg >> 24)));
    }

    std::string got_std;
    {
        std_state st{};
        auto rec = [](void* arg, const std_event& ev) {
            if (!ev.begin) return;
            *static_cast<std::string*>(arg) += std::string(1, ev.key) + "@" + std::to_string(ev.start) + " ";
        };
        std_feed(st, in.data(), in.size(), rec, &got_std);
    }
    EXPECT_EQ(got_std, "2@1600 5@2880 8@4160 0@5440 #@6720 *@8000 A@9280 7@10560 ");

    std::string got_board;
    {
        bank_state bank{};
        key_timer kt{};
        std::vector<uint8_t> masks(in.size());
        bank_run(bank, in.data(), masks.data(), in.size());
        int64_t last = -1;
        for (size_t n = 0; n < in.size(); ++n) {
            if (kt.key != 0 && static_cast<int64_t>(n) - last > 480) {
                int32_t len = 0;
                if (char c = key_timer_finish(kt, &len)) got_board += std::string(1, c) + ":" + std::to_string(len) + " ";
            }
            if (key_timer_step(kt, masks[n]) == sample_effect::extend) last = static_cast<int64_t>(n);
        }
    }
    EXPECT_EQ(got_board, "2:635 5:626 8:628 0:628 #:632 *:630 A:629 7:623 ");
}

}  // namespace
