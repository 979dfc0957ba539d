#include "mg/plc.hpp"

#include <cstring>

namespace ata::mg {
namespace {

constexpr int kTen = 80;       // 10 ms
constexpr int kSilentAt = 480; // 60 ms

void remember(plc_state& p, const int16_t* s, int n) {
    if (n >= plc_state::kHistory) {
        std::memcpy(p.history, s + n - plc_state::kHistory, sizeof p.history);
        return;
    }
    std::memmove(p.history, p.history + n, (plc_state::kHistory - n) * sizeof(int16_t));
    std::memcpy(p.history + plc_state::kHistory - n, s, static_cast<size_t>(n) * sizeof(int16_t));
}

// The next concealed sample, the loss going on.
int16_t next_sample(plc_state& p) {
    // One period repeated at first, then the last two, then three: a longer loss buzzes less.
    const int used = p.lost < kTen ? 1 : p.lost < 2 * kTen ? 2 : 3;
    const int span = used * p.pitch;
    const int16_t* base = p.periods + (3 - used) * p.pitch;
    if (p.pos >= span) p.pos %= span;
    const int32_t v = base[p.pos++];
    int32_t gain_q10 = 1024;  // faded by a fifth each 10 ms after the first 10 ms
    if (p.lost >= kSilentAt) gain_q10 = 0;
    else if (p.lost > kTen) gain_q10 = 1024 - (1024 * (p.lost - kTen)) / (5 * kTen);
    if (gain_q10 < 0) gain_q10 = 0;
    ++p.lost;
    return static_cast<int16_t>((v * gain_q10) / 1024);
}

}  // namespace

int plc_pitch(const int16_t* h) {
    constexpr int kWindow = 160;
    const int16_t* w = h + plc_state::kHistory - kWindow;
    int best = plc_state::kPitchMin;
    double best_score = -1e300;
    for (int lag = plc_state::kPitchMin; lag <= plc_state::kPitchMax; ++lag) {
        double corr = 0, energy = 1;
        for (int i = 0; i < kWindow; ++i) {
            corr += double(w[i]) * w[i - lag];
            energy += double(w[i - lag]) * w[i - lag];
        }
        // Normalised by the lagged window's energy, signed so that the correlation's sign counts.
        const double score = corr * (corr < 0 ? -corr : corr) / energy;
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

void plc_conceal(plc_state& p, int16_t* out, int n) {
    if (p.lost == 0) {
        p.pitch = plc_pitch(p.history);
        std::memcpy(p.periods, p.history + plc_state::kHistory - 3 * p.pitch, 3 * p.pitch * sizeof(int16_t));
        // The repetition goes on from where the heard signal stopped, one period back.
        p.pos = 2 * p.pitch;
    }
    for (int i = 0; i < n; ++i) out[i] = next_sample(p);
    remember(p, out, n);
}

void plc_heard(plc_state& p, int16_t* s, int n) {
    if (p.lost > 0) {
        const int overlap = p.pitch / 4 < n ? p.pitch / 4 : n;
        for (int i = 0; i < overlap; ++i) {
            const int32_t c = next_sample(p);
            s[i] = static_cast<int16_t>((c * (overlap - i) + int32_t{s[i]} * i) / overlap);
        }
        p.lost = 0;
    }
    remember(p, s, n);
}

}  // namespace ata::mg
