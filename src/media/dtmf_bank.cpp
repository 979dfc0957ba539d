#include "media/dtmf_bank.hpp"

#include <cstdlib>

#include "media/dtmf_keys.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ATA_DTMF_AVX2 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define ATA_DTMF_AVX2 0
#endif

// 32-bit ARM (the board): NEON is optional on armhf, so the vector path is built for it and
// chosen at run time.
#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#define ATA_DTMF_NEON 1
#define ATA_NEON_TARGET __attribute__((target("fpu=neon")))
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#include <arm_neon.h>
#pragma GCC pop_options
#include <sys/auxv.h>
#else
#define ATA_DTMF_NEON 0
#endif

namespace ata::dtmf {
namespace {


constexpr size_t kHeaderBytes = 6;

// Rows 697..941 Hz are bits 0..3, columns 1209..1633 Hz bits 4..7.

constexpr int16_t alaw_expand(uint8_t byte) {
    int v = byte ^ 0x55;
    int t = (v & 0x0F) << 4;
    int seg = (v & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        if (seg > 1) t <<= seg - 1;
    }
    return static_cast<int16_t>((v & 0x80) ? t : -t);
}

struct alaw_table {
    int16_t v[256];
};
constexpr alaw_table make_alaw_table() {
    alaw_table t{};
    for (int b = 0; b < 256; ++b) t.v[b] = alaw_expand(static_cast<uint8_t>(b));
    return t;
}
constexpr alaw_table kAlaw = make_alaw_table();

// Masks of exactly one row and one column: the sixteen keys.
struct valid_table {
    bool v[256];
};
constexpr valid_table make_valid_table() {
    valid_table t{};
    for (int m = 0; m < 256; ++m) t.v[m] = dtmf_keypad::kKeys.c[m] != '\0' && dtmf_keypad::kKeys.c[m] != '?';
    return t;
}
constexpr valid_table kValid = make_valid_table();

}  // namespace

sample_effect key_timer_step(key_timer& kt, uint8_t mask) {
    char key = dtmf_keypad::kKeys.c[mask];
    if (key == '\0' || key == '?') return sample_effect::none;
    if (kt.key != 0 && kt.key != mask) return sample_effect::emit;
    kt.key = mask;
    kt.len += 1;
    return sample_effect::extend;
}

bool key_timer_block(key_timer& kt, const uint8_t* masks, size_t n, void (*on_emit)(void*),
                     void* ctx) {
    bool restart = false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t mask = masks[i];
        if (!kValid.v[mask]) continue;
        if (kt.key != 0 && kt.key != mask) {
            on_emit(ctx);
            restart = false;
            continue;
        }
        kt.key = mask;
        kt.len += 1;
        restart = true;
    }
    return restart;
}

char key_timer_finish(key_timer& kt, int32_t* len_out) {
    int32_t len = kt.len;
    char key = len >= kMinKeySamples ? dtmf_keypad::kKeys.c[static_cast<uint8_t>(kt.key)] : '\0';
    kt.key = 0;
    kt.len = 0;
    if (len_out != nullptr) *len_out = len;
    return key;
}

size_t block_samples(const audio_block& block, size_t got, int16_t* out) {
    // Only bytes the device really delivered are samples; the rest of the block is padding.
    size_t avail = got > sizeof block ? sizeof block : got;
    size_t words = avail > kHeaderBytes ? (avail - kHeaderBytes) / 2 : 0;
    if (block.words < words) words = block.words;
    size_t n = 0;
    for (size_t w = 0; w < words; ++w) {
        out[n++] = kAlaw.v[block.payload[2 * w + 1]];
        out[n++] = kAlaw.v[block.payload[2 * w]];
    }
    return n;
}

void bank_run_scalar(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n) {
    for (size_t t = 0; t < n; ++t) {
        int32_t x = samples[t] / 8;
        st.avg += (std::abs(x) - st.avg) / 128;
        uint8_t mask = 0;
        for (int i = 0; i < kBanks; ++i) {
            int32_t s1 = st.s1[i];
            int32_t s2 = st.s2[i];
            int32_t u = x - s1;
            int32_t d = (kDamping * u) / 4096;
            int32_t e = (kCoef[i] * (x + d - s2)) / 4096;
            st.s1[i] = s2 + e;
            st.s2[i] = x + d + e;
            int32_t y = u - d;
            st.level[i] += (std::abs(y) - st.level[i]) / 64;
            if (st.level[i] > kLevelFloor && st.level[i] > st.avg) mask |= uint8_t(1u << i);
        }
        masks[t] = mask;
    }
}

constexpr bool all_coefficients_negative() {
    for (int32_t k : kCoef)
        if (k >= 0) return false;
    return true;
}
// The vector paths read the sign of k * w from w alone.
static_assert(all_coefficients_negative());

#if ATA_DTMF_AVX2
namespace {

// One 8-lane register holds the same word of all eight resonators. The recursion runs sample
// by sample, so what limits the speed is the chain from one sample's state to the next. The
// state is carried as u = x - s1 and wp = s2 - s1 (which is the previous w), which folds every
// add of the plain form into the two products:
//   w  = x + d - s2 = (4055 u + bias_d - 2048 wp) >> 11           (d = trunc(4014 u / 4096))
//   u' = x' - s2 - e = (4096 (u + x' - x - wp) + bias_e - k w) >> 12   (e = trunc(k w / 4096))
//   y  = u - d = 2u - w - wp
// bias_d (2047 when u < 0) and bias_e (4095 when k w > 0, i.e. w <= 0) turn the floor of the
// shift into truncation toward zero; both come from the value before its shift, so they are
// ready before the product. Sums wrap in 32 bits, but every final value fits, so they are exact.
__attribute__((target("avx2"))) void bank_run_avx2(bank_state& st, const int16_t* samples,
                                                   uint8_t* masks, size_t n) {
    constexpr size_t kChunk = 128;
    alignas(32) int32_t xs[kChunk + 1];
    __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s1));
    __m256i s2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s2));
    __m256i level = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.level));
    const __m256i coef = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCoef));
    const __m256i k4055 = _mm256_set1_epi32(2048 + kDamping / 2);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c2048 = _mm256_set1_epi32(2048);
    int32_t avg = st.avg;
    while (n > 0) {
        size_t m = n < kChunk ? n : kChunk;
        for (size_t t = 0; t < m; ++t) xs[t] = samples[t] / 8;
        xs[m] = 0;  // any value: s1 and s2 are taken back with the same one
        __m256i x = _mm256_set1_epi32(xs[0]);
        __m256i u = _mm256_sub_epi32(x, s1);
        __m256i neg = _mm256_cmpgt_epi32(zero, u);
        __m256i wp = _mm256_sub_epi32(s2, s1);
        __m256i xn = zero;
        for (size_t t = 0; t < m; ++t) {
            avg += (std::abs(xs[t]) - avg) / 128;
            int32_t floor_or_avg = avg > kLevelFloor ? avg : kLevelFloor;
            xn = _mm256_set1_epi32(xs[t + 1]);
            __m256i add_w = _mm256_sub_epi32(_mm256_srli_epi32(neg, 21), _mm256_slli_epi32(wp, 11));
            __asm__("" : "+x"(add_w));  // summed before it meets the product, off its path
            __m256i pre_w = _mm256_add_epi32(_mm256_mullo_epi32(u, k4055), add_w);
            __m256i w = _mm256_srai_epi32(pre_w, 11);
            __m256i kw = _mm256_mullo_epi32(w, coef);
            __m256i lim = c2048;
            __asm__("" : "+x"(lim));  // a plain compare; a min/eq pair is one step longer
            __m256i w_le0 = _mm256_cmpgt_epi32(lim, pre_w);
            __m256i xnb = _mm256_add_epi32(u, _mm256_sub_epi32(_mm256_sub_epi32(xn, x), wp));
            __m256i c = _mm256_add_epi32(_mm256_slli_epi32(xnb, 12), _mm256_srli_epi32(w_le0, 20));
            __asm__("" : "+x"(c));
            __m256i pre_u = _mm256_sub_epi32(c, kw);
            __m256i un = _mm256_srai_epi32(pre_u, 12);
            neg = _mm256_srai_epi32(pre_u, 31);

            __m256i ay = _mm256_abs_epi32(
                _mm256_sub_epi32(_mm256_add_epi32(u, u), _mm256_add_epi32(w, wp)));
            __m256i diff = _mm256_sub_epi32(ay, level);
            // trunc(diff / 64) as sign(diff) * (|diff| >> 6)
            level = _mm256_add_epi32(
                level, _mm256_sign_epi32(_mm256_srli_epi32(_mm256_abs_epi32(diff), 6), diff));
            __m256i active = _mm256_cmpgt_epi32(level, _mm256_set1_epi32(floor_or_avg));
            masks[t] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(active)));
            wp = w;
            u = un;
            x = xn;
        }
        s1 = _mm256_sub_epi32(xn, u);
        s2 = _mm256_add_epi32(wp, s1);
        samples += m;
        masks += m;
        n -= m;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s1), s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s2), s2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.level), level);
    st.avg = avg;
}

using bank_fn = void (*)(bank_state&, const int16_t*, uint8_t*, size_t);

// AVX2 in the processor, and its registers saved by the system (XCR0: SSE and AVX state). Asked
// of the processor itself: the compiler's own check brings its whole table of CPU models along.
bool has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
        return false;
    unsigned xcr0 = 0, high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if ((xcr0 & 6u) != 6u) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

bank_fn pick_bank() { return has_avx2() ? bank_run_avx2 : bank_run_scalar; }

}  // namespace

void bank_run(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n) {
    static const bank_fn fn = pick_bank();
    fn(st, samples, masks, n);
}
#elif ATA_DTMF_NEON
namespace {

// The same chain as the x86 path (see there), on two 4-lane halves: resonators 0-3 and 4-7.
struct half {
    int32x4_t u, neg, wp, level;
};

ATA_NEON_TARGET inline uint32x4_t step_half(half& h, int32x4_t coef, int32x4_t dx,
                                            int32x4_t thr) {
    const int32x4_t k4055 = vdupq_n_s32(2048 + kDamping / 2);
    int32x4_t bias_d =
        vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(h.neg), 21));
    int32x4_t pre_w = vaddq_s32(vmulq_s32(h.u, k4055), vsubq_s32(bias_d, vshlq_n_s32(h.wp, 11)));
    int32x4_t w = vshrq_n_s32(pre_w, 11);
    int32x4_t kw = vmulq_s32(w, coef);
    int32x4_t bias_e =
        vreinterpretq_s32_u32(vshrq_n_u32(vcltq_s32(pre_w, vdupq_n_s32(2048)), 20));
    int32x4_t uwp = vsubq_s32(h.u, h.wp);
    int32x4_t c = vaddq_s32(vshlq_n_s32(vaddq_s32(uwp, dx), 12), bias_e);
    int32x4_t pre_u = vsubq_s32(c, kw);
    int32x4_t ay = vabsq_s32(vaddq_s32(uwp, vsubq_s32(h.u, w)));
    int32x4_t diff = vsubq_s32(ay, h.level);
    // trunc(diff / 64): add 63 to a negative difference before the shift
    uint32x4_t round = vshrq_n_u32(vreinterpretq_u32_s32(vshrq_n_s32(diff, 31)), 26);
    h.level = vaddq_s32(h.level, vshrq_n_s32(vaddq_s32(diff, vreinterpretq_s32_u32(round)), 6));
    h.u = vshrq_n_s32(pre_u, 12);
    h.neg = vshrq_n_s32(pre_u, 31);
    h.wp = w;
    return vcgtq_s32(h.level, thr);
}

ATA_NEON_TARGET void bank_run_neon(bank_state& st, const int16_t* samples, uint8_t* masks,
                                   size_t n) {
    constexpr size_t kChunk = 128;
    int32_t xs[kChunk + 1];
    const int32x4_t coef_lo = vld1q_s32(kCoef), coef_hi = vld1q_s32(kCoef + 4);
    const uint32_t w_lo[4] = {1, 2, 4, 8}, w_hi[4] = {16, 32, 64, 128};
    const uint32x4_t bits_lo = vld1q_u32(w_lo), bits_hi = vld1q_u32(w_hi);
    int32x4_t s1_lo = vld1q_s32(st.s1), s1_hi = vld1q_s32(st.s1 + 4);
    int32x4_t s2_lo = vld1q_s32(st.s2), s2_hi = vld1q_s32(st.s2 + 4);
    half lo{}, hi{};
    lo.level = vld1q_s32(st.level);
    hi.level = vld1q_s32(st.level + 4);
    int32_t avg = st.avg;
    while (n > 0) {
        size_t m = n < kChunk ? n : kChunk;
        for (size_t t = 0; t < m; ++t) xs[t] = samples[t] / 8;
        xs[m] = 0;  // any value: s1 and s2 are taken back with the same one
        int32x4_t x = vdupq_n_s32(xs[0]);
        lo.u = vsubq_s32(x, s1_lo);
        hi.u = vsubq_s32(x, s1_hi);
        lo.neg = vshrq_n_s32(lo.u, 31);
        hi.neg = vshrq_n_s32(hi.u, 31);
        lo.wp = vsubq_s32(s2_lo, s1_lo);
        hi.wp = vsubq_s32(s2_hi, s1_hi);
        for (size_t t = 0; t < m; ++t) {
            avg += (std::abs(xs[t]) - avg) / 128;
            int32x4_t thr = vdupq_n_s32(avg > kLevelFloor ? avg : kLevelFloor);
            int32x4_t dx = vdupq_n_s32(xs[t + 1] - xs[t]);
            uint32x4_t on = vorrq_u32(vandq_u32(step_half(lo, coef_lo, dx, thr), bits_lo),
                                      vandq_u32(step_half(hi, coef_hi, dx, thr), bits_hi));
            uint32x2_t sum = vpadd_u32(vget_low_u32(on), vget_high_u32(on));
            sum = vpadd_u32(sum, sum);
            masks[t] = static_cast<uint8_t>(vget_lane_u32(sum, 0));
        }
        int32x4_t xn = vdupq_n_s32(xs[m]);
        s1_lo = vsubq_s32(xn, lo.u);
        s1_hi = vsubq_s32(xn, hi.u);
        s2_lo = vaddq_s32(lo.wp, s1_lo);
        s2_hi = vaddq_s32(hi.wp, s1_hi);
        samples += m;
        masks += m;
        n -= m;
    }
    vst1q_s32(st.s1, s1_lo);
    vst1q_s32(st.s1 + 4, s1_hi);
    vst1q_s32(st.s2, s2_lo);
    vst1q_s32(st.s2 + 4, s2_hi);
    vst1q_s32(st.level, lo.level);
    vst1q_s32(st.level + 4, hi.level);
    st.avg = avg;
}

using bank_fn = void (*)(bank_state&, const int16_t*, uint8_t*, size_t);

bank_fn pick_bank() {
    constexpr unsigned long kHwcapNeon = 1ul << 12;
    return (getauxval(AT_HWCAP) & kHwcapNeon) != 0 ? bank_run_neon : bank_run_scalar;
}

}  // namespace

void bank_run(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n) {
    static const bank_fn fn = pick_bank();
    fn(st, samples, masks, n);
}
#else
void bank_run(bank_state& st, const int16_t* samples, uint8_t* masks, size_t n) {
    bank_run_scalar(st, samples, masks, n);
}
#endif

}  // namespace ata::dtmf

int16_t alaw2linear(uint8_t byte) { return ata::dtmf::kAlaw.v[byte]; }
