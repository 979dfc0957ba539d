#include "media/dtmf_std.hpp"

#include "media/dtmf_keys.hpp"


namespace ata::dtmf {
namespace {

// Per frequency (697, 770, 852, 941, 1209, 1336, 1477, 1633 Hz; w = 2 pi f / 8000):
// 2 cos w in Q11, the Goertzel recursion's coefficient.
constexpr int32_t kCoef2[8] = {3497, 3370, 3213, 3027, 2384, 2041, 1636, 1164};
// cos w and sin w in Q14: turn the last two Goertzel states into the complex bin value.
constexpr int32_t kCos[8] = {13990, 13478, 12851, 12109, 9536, 8162, 6542, 4657};
constexpr int32_t kSin[8] = {8528, 9315, 10163, 11036, 13323, 14206, 15021, 15708};
// e^(-j 40 w) and e^(-j 80 w) in Q14: the phase a tone at exactly f gains over a half-block and
// over a block, taken out before the drift is judged.
constexpr int32_t kRot40Re[8] = {-16311, 9630, -1029, -4571, 15733, -6976, -12290, 8340};
constexpr int32_t kRot40Im[8] = {-1542, 13255, -16352, 15733, -4571, 14825, -10835, -14102};
constexpr int32_t kRot80Re[8] = {16094, -5063, -16255, -13833, 13833, -10444, 2053, -7893};
constexpr int32_t kRot80Im[8] = {3070, 15582, 2053, -8779, -8779, -12624, 16255, -14357};

// Frequency tolerance. A tone df away from f drifts by 2 pi df lag / 8000 per lag. The drift is
// measured over a block (80 samples) for the low five, whose drift stays below half a turn up to
// 50 Hz, and over a half-block for the high three, which need that range for +-3.5 %. A tone is
// accepted while its drift is below the one of 2.2 % off (between the +-1.5 % that must pass and
// the +-3.5 % that must not, nearer the first: music's notes sit 2.5 % to 3 % off some keys):
// cos^2 of that angle in Q16, and whether the angle exceeds 90 degrees.
constexpr bool kLongLag[8] = {true, true, true, true, true, false, false, false};
constexpr int32_t kDriftCos2[8] = {21343, 15419, 9615, 4664, 658, 23840, 17903, 11999};
constexpr bool kDriftObtuse[8] = {false, false, false, false, true, false, false, false};

// A block holds a key when the strongest row and the strongest column
//  - stand 4 dB (2.5 times the bin energy) above every other tone of their group,
constexpr int64_t kPeakNum = 5;
constexpr int64_t kPeakDen = 2;
//  - each have an amplitude of at least kMinAmplitude (13-bit units; about -32 dBm0),
constexpr int64_t kMinAmplitude = 71;
//  - stand within the twist limits: the column at most 10 dB below the row, at most 6 dB above,
constexpr int64_t kTwistNormal = 10;  // row / column, energy
constexpr int64_t kTwistReverse = 4;  // column / row, energy
//  - and carry at least 85 % of the block's energy: a block the tone fills only partly, speech
//    and music fail here.
constexpr int64_t kPurityNum = 17;
constexpr int64_t kPurityDen = 20;

int64_t round_shift(int64_t v, int bits) { return (v + (int64_t{1} << (bits - 1))) >> bits; }

// Goertzel over both halves of a block at once: lanes 0-7 the first half, 8-15 the second, so
// sixteen independent recursions run side by side. |s| stays below 2^19 for any 13-bit input
// over 40 samples, so the Q11 product fits in 32 bits.
void goertzel_halves(const int16_t* block, int32_t (&s1)[16], int32_t (&s2)[16]) {
    int32_t c[16];
    for (int i = 0; i < 16; ++i) {
        c[i] = kCoef2[i & 7];
        s1[i] = 0;
        s2[i] = 0;
    }
    for (int m = 0; m < kStdHalf; ++m) {
        const int32_t xa = block[m] >> 3;
        const int32_t xb = block[kStdHalf + m] >> 3;
        int32_t x[16];
        for (int i = 0; i < 8; ++i) {
            x[i] = xa;
            x[8 + i] = xb;
        }
        for (int i = 0; i < 16; ++i) {
            const int32_t y = x[i] + ((c[i] * s1[i] + 1024) >> 11) - s2[i];
            s2[i] = s1[i];
            s1[i] = y;
        }
    }
}

// a * conj(b) * rot (rot in Q14).
struct cplx {
    int64_t re, im;
};
cplx drift_term(int64_t ar, int64_t ai, int64_t br, int64_t bi, int32_t rot_re, int32_t rot_im) {
    const int64_t pr = ar * br + ai * bi;
    const int64_t pi = ai * br - ar * bi;
    // Scaled first: the products may reach 2^41, the rotation must not overflow.
    const int64_t qr = pr >> 8, qi = pi >> 8;
    return {round_shift(qr * rot_re - qi * rot_im, 14), round_shift(qr * rot_im + qi * rot_re, 14)};
}

// True when the summed drift p has an angle within bin i's tolerance.
bool drift_within(cplx p, int i) {
    int64_t re = p.re, im = p.im;
    while (re >= (int64_t{1} << 22) || re <= -(int64_t{1} << 22) || im >= (int64_t{1} << 22) ||
           im <= -(int64_t{1} << 22)) {
        re /= 2;
        im /= 2;
    }
    const int64_t re2 = re * re;
    const int64_t mag2 = re2 + im * im;
    if (mag2 == 0) return false;
    if (!kDriftObtuse[i]) return re > 0 && re2 * 65536 >= mag2 * kDriftCos2[i];
    return re >= 0 || re2 * 65536 <= mag2 * kDriftCos2[i];
}

// Over the last kStdOnBlocks blocks (oldest first in b[]), does bin i drift within tolerance?
bool frequency_ok(const std_block* const (&b)[kStdOnBlocks], int i) {
    cplx sum{0, 0};
    if (kLongLag[i]) {
        for (int k = 1; k < kStdOnBlocks; ++k) {
            cplx t = drift_term(b[k]->full_re[i], b[k]->full_im[i], b[k - 1]->full_re[i],
                                b[k - 1]->full_im[i], kRot80Re[i], kRot80Im[i]);
            sum.re += t.re;
            sum.im += t.im;
        }
        return drift_within(sum, i);
    }
    // Half-blocks in stream order: each with the one before it.
    for (int h = 1; h < 2 * kStdOnBlocks; ++h) {
        const std_block* cur = b[h / 2];
        const std_block* prev = b[(h - 1) / 2];
        cplx t = drift_term(cur->half_re[h % 2][i], cur->half_im[h % 2][i],
                            prev->half_re[(h - 1) % 2][i], prev->half_im[(h - 1) % 2][i],
                            kRot40Re[i], kRot40Im[i]);
        sum.re += t.re;
        sum.im += t.im;
    }
    return drift_within(sum, i);
}

// Integer square root, floor(sqrt(v)) for v >= 0.
int64_t isqrt(int64_t v) {
    int64_t r = 0;
    int64_t bit = int64_t{1} << 62;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// Least squares over a half-block for each of the sixteen pairs (row * 4 + column): the inverse,
// in Q20, of the Gram matrix of cos and sin of both frequencies over 40 samples, phases counted
// from the half's last sample (the Goertzel's own origin). It turns the two bins' correlations
// into the two tones' amplitudes, free of the leakage of each tone into the other's bin.
constexpr int32_t kPairInv[16][16] = {
    {53914, 443, -1360, 8266, 443, 52727, -4936, 1194, -1360, -4936, 52574, -592, 8266, 1194, -592, 54077},
    {52892, 203, -3651, 837, 203, 52348, -1307, -2016, -3651, -1307, 51384, 104, 837, -2016, 104, 53920},
    {52694, 164, 1327, 1480, 164, 52255, -103, 888, 1327, -103, 52189, 936, 1480, 888, 936, 52792},
    {52995, 251, -59, 4502, 251, 52324, -1657, 1294, -59, -1657, 51366, -332, 4502, 1294, -332, 54010},
    {52910, 1787, -3770, 2327, 1787, 52826, -1435, -4216, -3770, -1435, 52380, -338, 2327, -4216, -338, 53238},
    {52803, 2098, 975, 3652, 2098, 52704, -697, 3634, 975, -697, 51129, 130, 3652, 3634, 130, 54313},
    {53018, 2103, -2050, 4577, 2103, 52919, -4938, 439, -2050, -4938, 52681, 699, 4577, 439, 699, 53132},
    {52749, 1887, -2711, 1912, 1887, 52660, -2101, -2560, -2711, -2101, 51529, -285, 1912, -2560, -285, 53798},
    {51823, 2070, 2325, 4674, 2070, 54693, -4129, 5961, 2325, -4129, 52510, -515, 4674, 5961, -515, 53818},
    {52208, 1704, -2799, 6392, 1704, 54572, -5971, -3042, -2799, -5971, 51885, 120, 6392, -3042, 120, 54805},
    {51484, 1649, -2579, 1526, 1649, 53770, 942, -1359, -2579, 942, 52304, 797, 1526, -1359, 797, 52818},
    {51347, 1804, -388, 1359, 1804, 53850, -213, 2661, -388, -213, 51317, -306, 1359, 2661, -306, 53760},
    {53644, 761, -6588, 10465, 761, 56133, -8286, -6459, -6588, -8286, 54084, -599, 10465, -6459, -599, 55606},
    {50920, 1000, -795, 680, 1000, 54191, 325, 2287, -795, 325, 51115, 115, 680, 2287, 115, 53933},
    {51346, 1040, 1425, 4685, 1040, 54747, -5378, 2305, 1425, -5378, 52729, 812, 4685, 2305, 812, 53253},
    {51434, 928, -1805, 5063, 928, 54467, -3945, -1976, -1805, -3945, 51658, -316, 5063, -1976, -316, 54174},
};

// Amplitude (Q4, 13-bit units) of the pair's row and column tone in one half-block.
void pair_amplitudes(const std_block& b, int h, int r, int c, int64_t& ar, int64_t& ac) {
    const int64_t y[4] = {b.half_re[h][r], -int64_t{b.half_im[h][r]}, b.half_re[h][c],
                          -int64_t{b.half_im[h][c]}};
    const int32_t* g = kPairInv[r * 4 + (c - 4)];
    int64_t t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = round_shift(g[4 * i] * y[0] + g[4 * i + 1] * y[1] + g[4 * i + 2] * y[2] +
                               g[4 * i + 3] * y[3],
                           16);
    ar = isqrt(t[0] * t[0] + t[1] * t[1]);
    ac = isqrt(t[2] * t[2] + t[3] * t[3]);
}

int strongest(const int64_t* e, int from) {
    int best = from;
    for (int i = from + 1; i < from + 4; ++i)
        if (e[i] > e[best]) best = i;
    return best;
}

uint8_t clean_pair(const std_block& b, const int64_t (&e)[8], int64_t squares) {
    const int r = strongest(e, 0);
    const int c = strongest(e, 4);
    for (int i = 0; i < 8; ++i) {
        if (i == r || i == c) continue;
        if (e[i] * kPeakNum > e[i < 4 ? r : c] * kPeakDen) return 0;
    }
    // Each tone's amplitude over the block as the two halves' sum (twice the mean), so a tone
    // that turns a little between the halves (off its nominal frequency) loses nothing, while a
    // tone that fills only part of the block counts only what it filled.
    int64_t ra0, ca0, ra1, ca1;
    pair_amplitudes(b, 0, r, c, ra0, ca0);
    pair_amplitudes(b, 1, r, c, ra1, ca1);
    const int64_t sr = ra0 + ra1, sc = ca0 + ca1;
    if (sr < kMinAmplitude * 32 || sc < kMinAmplitude * 32) return 0;
    if (sc * sc * kTwistNormal < sr * sr || sc * sc > sr * sr * kTwistReverse) return 0;
    // A steady tone of amplitude A carries 40 A^2 of the block's sum of squares, (sr / 32)^2 * 40
    // of it for the pair.
    if (10 * (sr * sr + sc * sc) * kPurityDen < squares * 256 * kPurityNum) return 0;
    return static_cast<uint8_t>((1u << r) | (1u << c));
}

void emit(std_state& st, bool begin, int64_t until_block, std_key_fn on_key, void* ctx) {
    std_event ev{};
    ev.key = key_of_mask(st.key);
    ev.begin = begin;
    ev.start = st.key_start;
    ev.len = static_cast<int32_t>((until_block + 1) * kStdBlock - st.key_start);
    on_key(ctx, ev);
}

void run_block(std_state& st, std_key_fn on_key, void* ctx) {
    const int64_t k = st.blocks;
    std_block& blk = st.hist[k % kStdOnBlocks];
    std_analyse(st.buf, blk);
    st.blocks = k + 1;
    const uint8_t m = blk.mask;
    if (m != 0 && m == st.cand) {
        ++st.run;
    } else {
        st.cand = m;
        st.run = m != 0 ? 1 : 0;
    }
    if (st.key != 0) {
        if (m == st.key) {
            st.miss = 0;
            st.key_last = k;
        } else if (++st.miss >= kStdOffBlocks) {
            emit(st, false, st.key_last, on_key, ctx);
            st.key = 0;
        }
    }
    if (st.key != 0 || st.run < kStdOnBlocks) return;
    const std_block* const last[kStdOnBlocks] = {&st.hist[(k + 1) % kStdOnBlocks],
                                                 &st.hist[(k + 2) % kStdOnBlocks], &blk};
    const int r = __builtin_ctz(st.cand & 0x0F);
    const int c = __builtin_ctz(st.cand & 0xF0);
    if (!frequency_ok(last, r) || !frequency_ok(last, c)) return;
    st.key = st.cand;
    st.miss = 0;
    st.key_start = (k - st.run + 1) * kStdBlock;
    st.key_last = k;
    emit(st, true, k, on_key, ctx);
}

}  // namespace

void std_analyse(const int16_t* block, std_block& out) {
    int32_t s1[16], s2[16];
    goertzel_halves(block, s1, s2);
    int64_t energy[8];
    for (int i = 0; i < 8; ++i) {
        for (int h = 0; h < 2; ++h) {
            const int64_t a = s1[8 * h + i], b = s2[8 * h + i];
            out.half_re[h][i] = static_cast<int32_t>(round_shift(a * 16384 - b * kCos[i], 14));
            out.half_im[h][i] = static_cast<int32_t>(round_shift(b * kSin[i], 14));
        }
        // Second half moved to the block's phase origin, then added.
        const int64_t br = out.half_re[1][i], bi = out.half_im[1][i];
        const int64_t re = out.half_re[0][i] + round_shift(br * kRot40Re[i] - bi * kRot40Im[i], 14);
        const int64_t im = out.half_im[0][i] + round_shift(br * kRot40Im[i] + bi * kRot40Re[i], 14);
        out.full_re[i] = re;
        out.full_im[i] = im;
        energy[i] = re * re + im * im;
    }
    int64_t squares = 0;
    for (int m = 0; m < kStdBlock; ++m) {
        const int32_t x = block[m] >> 3;
        squares += x * x;
    }
    out.mask = clean_pair(out, energy, squares);
}

void std_feed(std_state& st, const int16_t* samples, size_t n, std_key_fn on_key, void* ctx) {
    while (n > 0) {
        size_t take = static_cast<size_t>(kStdBlock - st.fill);
        if (take > n) take = n;
        for (size_t i = 0; i < take; ++i) st.buf[st.fill + static_cast<int32_t>(i)] = samples[i];
        st.fill += static_cast<int32_t>(take);
        samples += take;
        n -= take;
        if (st.fill < kStdBlock) return;
        st.fill = 0;
        run_block(st, on_key, ctx);
    }
}

void std_flush(std_state& st, std_key_fn on_key, void* ctx) {
    if (st.key == 0) return;
    emit(st, false, st.key_last, on_key, ctx);
    st.key = 0;
    st.miss = 0;
}

}  // namespace ata::dtmf
