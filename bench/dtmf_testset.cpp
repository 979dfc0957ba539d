/*
 * Builds labelled trials in memory, each a run of 8 kHz samples with the key string a detector
 * should report for it. One function per category synthesises the signal and hands it to the
 * shared builder, which adds trailing silence, passes everything through A-law and appends the
 * trial. Tone trials start with a random lead from the builder's generator, so the order of the
 * categories and of the trials in them determines the exact samples. Speech depends on external
 * programs and is left out with a note when they are missing; the rest is computed here from fixed
 * seeds.
 */
#include "dtmf_testset.hpp"

#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "media/dtmf_detect.hpp"

namespace bench {
namespace {

constexpr int kRow[4] = {697, 770, 852, 941};
constexpr int kCol[4] = {1209, 1336, 1477, 1633};
// Four keys per row, in the order of kRow and kCol: index / 4 selects the row tone and index % 4
// the column tone.
constexpr char kPad[] = "123A456B789C*0#D";

struct key_freqs {
    int row, col;
};
// '7' is at index 8, so it gives row 2 (852 Hz) and column 0 (1209 Hz). The key must be one of
// kPad, as strchr returns null for others.
key_freqs freqs_of(char key) {
    size_t i = static_cast<size_t>(std::strchr(kPad, key) - kPad);
    return {kRow[i / 4], kCol[i % 4]};
}

// The length is in samples, 8 to the millisecond, unlike add_tone, which takes milliseconds.
void add_silence(std::vector<int16_t>& out, int samples) { out.insert(out.end(), samples, 0); }

// spandsp's generator takes whole hertz: a shifted frequency is rounded toward the nominal one
// on the side that must detect, away from it on the side that must not.
int shifted(int f, double percent) {
    // For 697 Hz, +1.5 % is 707.455 and becomes 707, while +3.5 % is 721.395 and becomes 722.
    // Downwards, -1.5 % is 686.545 and becomes 687, and -3.5 % is 672.605 and becomes 672. At 0 %
    // the frequency is unchanged.
    double v = f * (1 + percent / 100);
    // The sign of the expectation is not passed in: 2 % merely separates the 1.5 and 3.5 used by
    // frequency(). A new shift that must detect has to stay within it, and one that must not has
    // to lie beyond it.
    bool inward = std::fabs(percent) <= 2;
    if (percent > 0) return static_cast<int>(inward ? std::floor(v) : std::ceil(v));
    return static_cast<int>(inward ? std::ceil(v) : std::floor(v));
}

// Appends one burst of two tones, levels in dBm0. The zeros after ms mean no pause, no second
// burst and no repetition.
void add_tone(std::vector<int16_t>& out, int f1, int l1, int f2, int l2, int ms) {
    tone_gen_descriptor_t* d = tone_gen_descriptor_init(nullptr, f1, l1, f2, l2, ms, 0, 0, 0, 0);
    tone_gen_state_t* g = tone_gen_init(nullptr, d);
    std::vector<int16_t> buf(static_cast<size_t>(ms) * 8);
    // The generator reports how many samples it made, and just those are appended.
    int got = tone_gen(g, buf.data(), static_cast<int>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    tone_gen_free(g);
    tone_gen_descriptor_free(d);
}

// Adds noise in place over all that s holds so far; silence appended afterwards stays free of it.
void add_noise(std::vector<int16_t>& s, int seed, float dbm0) {
    awgn_state_t* n = awgn_init_dbm0(nullptr, seed, dbm0);
    for (int16_t& v : s) {
        // The sum is formed as int, so a peak beyond 16 bits is clipped instead of wrapping round
        // to the other sign.
        int x = v + awgn(n);
        v = static_cast<int16_t>(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
    }
    awgn_free(n);
}

struct builder {
    std::vector<trial>& out;
    // Shared by all callers of lead(), so an added or moved trial changes the leads of the ones
    // after it.
    std::mt19937 rng{1224};
    // Leading silence of 50 ms plus a random part of a block, so tones start anywhere in the
    // detectors' analysis blocks.
    std::vector<int16_t> lead() {
        std::vector<int16_t> s;
        add_silence(s, 400 + static_cast<int>(rng() % 160));
        return s;
    }
    // Takes the samples by value, so the caller's vector is unchanged. The 200 ms of silence at
    // the end let a detector finish the last key; the board's, for one, waits 60 ms without a
    // valid sample. A-law comes last, so it covers tone, noise and silence alike.
    void push(const char* cat, std::string name, std::string expect, std::vector<int16_t> s) {
        add_silence(s, 1600);
        out.push_back({cat, std::move(name), std::move(expect), via_alaw(s)});
    }
};

constexpr int kNominal = -10;  // dBm0 per tone unless the category varies it
constexpr int kToneMs = 60;

// Five trials for each of the 16 keys: two lengths that must be detected, two that are too short,
// and one repeated key.
void timing(builder& b) {
    for (const char* k = kPad; *k != '\0'; ++k) {
        key_freqs f = freqs_of(*k);
        const std::string key(1, *k);
        for (int ms : {40, 45}) {
            auto s = b.lead();
            add_tone(s, f.row, kNominal, f.col, kNominal, ms);
            b.push("timing", "detect " + std::to_string(ms) + " ms", key, s);
        }
        for (int ms : {20, 23}) {
            auto s = b.lead();
            add_tone(s, f.row, kNominal, f.col, kNominal, ms);
            b.push("timing", "reject " + std::to_string(ms) + " ms", "", s);
        }
        auto s = b.lead();
        add_tone(s, f.row, kNominal, f.col, kNominal, 40);
        add_silence(s, 320);
        add_tone(s, f.row, kNominal, f.col, kNominal, 40);
        // Two keys are expected, so a detector that bridges the 40 ms pause and reports a single
        // long key fails.
        b.push("timing", "detect twice, 40 ms pause", key + key, s);
    }
}

// Shifts of 1.5 % apply to both tones, in all four sign combinations, and must still detect.
// Shifts of 3.5 % apply to one tone with the other exact, so either tone alone must cause the
// rejection.
void frequency(builder& b) {
    const struct {
        double row, col;
        bool detect;
    } shifts[] = {{1.5, 1.5, true}, {-1.5, -1.5, true}, {1.5, -1.5, true}, {-1.5, 1.5, true},
                  {3.5, 0, false}, {-3.5, 0, false}, {0, 3.5, false}, {0, -3.5, false}};
    for (const char* k = kPad; *k != '\0'; ++k) {
        key_freqs f = freqs_of(*k);
        for (const auto& sh : shifts) {
            auto s = b.lead();
            add_tone(s, shifted(f.row, sh.row), kNominal, shifted(f.col, sh.col), kNominal, kToneMs);
            char name[64];
            std::snprintf(name, sizeof name, "%s row %+.1f %% col %+.1f %%",
                          sh.detect ? "detect" : "reject", sh.row, sh.col);
            b.push("frequency", name, sh.detect ? std::string(1, *k) : "", s);
        }
    }
}

void twist(builder& b) {
    for (const char* k = kPad; *k != '\0'; ++k) {
        key_freqs f = freqs_of(*k);
        // The row tone stays at -10 dBm0 while the column tone goes to -6 or -18.
        for (int tw : {4, -8}) {
            auto s = b.lead();
            add_tone(s, f.row, kNominal, f.col, kNominal + tw, kToneMs);
            b.push("twist", "detect high group " + std::to_string(tw) + " dB", std::string(1, *k), s);
        }
    }
}

void level(builder& b) {
    for (const char* k = kPad; *k != '\0'; ++k) {
        key_freqs f = freqs_of(*k);
        // The level of the signal, both tones together: each tone is 3 dB below it.
        for (int l : {0, -10, -20, -25}) {
            auto s = b.lead();
            add_tone(s, f.row, l - 3, f.col, l - 3, kToneMs);
            b.push("level", "detect " + std::to_string(l) + " dBm0", std::string(1, *k), s);
        }
    }
}

void noise(builder& b) {
    // Runs on over keys and repetitions, so the 64 trials use seeds 1 to 64 and no two share a
    // noise sequence.
    int seed = 1;
    for (const char* k = kPad; *k != '\0'; ++k) {
        key_freqs f = freqs_of(*k);
        for (int rep = 0; rep < 4; ++rep) {
            auto s = b.lead();
            add_tone(s, f.row, kNominal, f.col, kNominal, kToneMs);
            // Placed before the noise is added, so the noise goes on for 200 ms after the key and
            // a false restart there would show as an extra key.
            add_silence(s, 1600);
            // 15 dB below the two tones together (-7 dBm0).
            add_noise(s, seed++, kNominal + 3 - 15);
            b.push("noise", "detect at 15 dB SNR", std::string(1, *k), s);
        }
    }
}

// Speech: espeak-ng reads texts in several voices, sox takes them to 8 kHz 16-bit.
bool speech(builder& b, std::vector<std::string>& notes) {
    static const char* const kTexts[] = {
        "The quick brown fox jumps over the lazy dog. Please hold the line, your call is "
        "important to us. One two three four five six seven eight nine zero.",
        "Good morning, this is the answering machine of the office. Leave a message after the "
        "tone and we will call you back as soon as possible.",
        "Nine hundred and ninety nine bottles on the wall, take one down and pass it around, "
        "and sing it again with a higher and a lower voice.",
    };
    static const char* const kVoices[] = {"en", "en-us", "de", "fr", "es", "it", "en+f3",
                                          "en+m7", "de+f2", "pt"};
    // The shell returns non-zero when either program is absent. The note then tells the reader why
    // the talk-off row has fewer seconds.
    if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0) {
        notes.push_back("talk-off speech: skipped (espeak-ng or sox missing; scripts/setup.sh --bench)");
        return false;
    }
    double seconds = 0;
    for (const char* voice : kVoices) {
        for (int pitch : {30, 70}) {
            // One trial per voice and pitch, with the three texts one after another, so at most 10
            // x 2 = 20 trials.
            std::vector<int16_t> s;
            for (const char* text : kTexts) {
                // The text stands in double quotes in a shell command, so an added text must not
                // contain quotes, backticks, backslashes or dollar signs.
                std::string cmd = std::string("espeak-ng --stdout -v ") + voice + " -p " +
                                  std::to_string(pitch) + " \"" + text +
                                  "\" 2>/dev/null | sox -t wav - -t raw -r 8000 -e signed -b 16 "
                                  "-c 1 - gain -n -12 2>/dev/null";
                FILE* p = popen(cmd.c_str(), "r");
                if (p == nullptr) continue;
                int16_t buf[4096];
                size_t got;
                while ((got = std::fread(buf, 2, 4096, p)) > 0) s.insert(s.end(), buf, buf + got);
                pclose(p);
            }
            // A voice that is not installed gives no output; skipping it avoids a trial of bare
            // silence that every detector would pass.
            if (s.empty()) continue;
            seconds += s.size() / 8000.0;
            b.push("talk-off", std::string("speech ") + voice + " pitch " + std::to_string(pitch),
                   "", s);
        }
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "talk-off speech: espeak-ng, %zu voices x 2 pitches, 3 texts, %.0f s at -12 dBFS peak",
                  sizeof kVoices / sizeof *kVoices, seconds);
    notes.emplace_back(line);
    return true;
}

// Music-like: chords of two to four harmonic notes (equal temperament, 110 Hz to 1.8 kHz,
// harmonics at 1/n), vibrato, notes of 80 to 400 ms, some held over the next chord.
void music(builder& b, std::vector<std::string>& notes) {
    // Separate from the builder's generator. Each draw shifts the ones after it, so adding or
    // reordering draws changes all later music and the false-key counts with it.
    std::mt19937 rng(42);
    double seconds = 0;
    for (int piece = 0; piece < 20; ++piece) {
        std::vector<int16_t> s;
        double t = 0;
        const int len = 8000 * 15;
        // Overlapping notes are summed in floating point and scaled once at the end, so the number
        // of voices cannot overflow a sample.
        std::vector<double> acc(len, 0.0);
        while (t < len) {
            int dur = 640 + static_cast<int>(rng() % 2560);
            int voices = 2 + static_cast<int>(rng() % 3);
            for (int v = 0; v < voices; ++v) {
                // 0 to 47 semitones above 110 Hz, so the highest fundamental is about 1661 Hz.
                int semis = static_cast<int>(rng() % 48);
                double f0 = 110.0 * std::pow(2.0, semis / 12.0);
                double vib = 0.004 * (rng() % 100) / 100.0;
                double amp = 0.3 + 0.7 * (rng() % 100) / 100.0;
                int harmonics = 1 + static_cast<int>(rng() % 6);
                for (int i = 0; i < dur && t + i < len; ++i) {
                    // A 10 ms rise (80 samples) avoids a click at the start, and the decay brings
                    // the note down to about 0.22 of its level at its end.
                    double env = std::min(1.0, i / 80.0) * std::exp(-1.5 * i / dur);
                    double ph = 2 * M_PI * f0 * i / 8000.0 * (1 + vib * std::sin(2 * M_PI * 5 * i / 8000.0));
                    double x = 0;
                    // Harmonics stop below 3800 Hz, because above 4000 Hz they would fold back to
                    // other frequencies at this sample rate.
                    for (int h = 1; h <= harmonics && f0 * h < 3800; ++h) x += std::sin(h * ph) / h;
                    acc[static_cast<size_t>(t) + i] += amp * env * x;
                }
            }
            // Moves on by 0.5 to 0.99 of the chord's length, so the next one starts before this
            // one ends: a chord of 1600 samples with factor 0.5 overlaps by 800.
            t += dur * (0.5 + (rng() % 50) / 100.0);
        }
        // Starts just above zero, so an all-zero piece would not divide by zero.
        double peak = 1e-9;
        for (double v : acc) peak = std::max(peak, std::fabs(v));
        // The loudest sample becomes 8000, about 12 dB below full scale, close to the peak level
        // of the speech.
        for (double v : acc) s.push_back(static_cast<int16_t>(std::lround(v / peak * 8000)));
        seconds += len / 8000.0;
        b.push("talk-off", "music-like piece " + std::to_string(piece), "", s);
    }
    char line[160];
    std::snprintf(line, sizeof line, "talk-off music: synthetic chords, 20 pieces, %.0f s", seconds);
    notes.emplace_back(line);
}

}  // namespace

std::vector<int16_t> via_alaw(const std::vector<int16_t>& in) {
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = alaw2linear(linear_to_alaw(in[i]));
    return out;
}

std::vector<trial> make_testset(std::vector<std::string>& notes) {
    std::vector<trial> set;
    // The builder holds a reference to set, so set has to be declared first and outlive it.
    builder b{set};
    timing(b);
    frequency(b);
    twist(b);
    level(b);
    noise(b);
    speech(b, notes);
    music(b, notes);
    return set;
}

}  // namespace bench
