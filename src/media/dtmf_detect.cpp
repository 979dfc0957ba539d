#include "media/dtmf_detect.hpp"

#include "media/dtmf_keys.hpp"

#include "media/dtmf_std.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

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

// The detector's node per line, so that a line whose nodes came back opens it only when it
// went away. A node that hung up is tried again every kReopenMs until it reads.
struct reader {
    void* line = nullptr;
    int fd = -1;
    timer_handle retry = nullptr;
};
constexpr int kReopenMs = 1000;

// The detector's state, one record: the filter banks, the key timing, the gap timer and its
// length, the kind in use, the standard detector's state and the readers that feed it.
struct detector {
    bank_state bank;
    key_timer keys;
    timer_handle timer = nullptr;
    int gap = 0;
    detector_kind kind = detector_kind::board;
    std_state standard;
    reader readers[8];
};
// The one detector of the process; every channel that opened the device feeds it.
detector det;

detector_kind read_kind() {
    const char* v = getsyscfg("DTMF_DETECTOR");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "board") == 0) return detector_kind::board;
    if (std::strcmp(v, "standard") == 0) return detector_kind::standard;
    ATA_LOG(2, "DTMF_DETECTOR \"%s\" unknown, using board", v);
    return detector_kind::board;
}

dtmf_key_hook key_hook = nullptr;

void deliver(void* channel, char key, int32_t len);

// The standard detector hands over a key as soon as it is recognised; its end is not needed.
void std_key(void* channel, const std_event& ev) {
    if (ev.begin) deliver(channel, ev.key, ev.len);
}

int read_gap() {
    const char* v = getsyscfg("DTMF_MIN_T_GAP");
    long gap = v != nullptr ? std::strtol(v, nullptr, 10) : kGapDefaultMs;
    if (gap < kGapMinMs) return kGapMinMs;
    if (gap >= kGapMaxMs) return kGapMaxMs;
    return static_cast<int>(gap);
}

void restart_gap_timer() {
    if (det.timer != nullptr) start_timer(det.timer, -1);
}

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

void emit_for(void* channel) { dtmf_emit(channel); }

// Runs decoded samples of one block through the detector. Every sample of a block is handled
// at the same instant, so restarting the gap timer once after the block's last valid sample is
// the same as restarting it at each one.
void feed(void* channel, const int16_t* samples, size_t n) {
    if (det.kind == detector_kind::standard) {
        std_feed(det.standard, samples, n, std_key, channel);
        return;
    }
    uint8_t masks[sizeof(audio_block::payload)];
    bank_run(det.bank, samples, masks, n);
    if (key_timer_block(det.keys, masks, n, emit_for, channel)) restart_gap_timer();
}

int reopen_later(void* line);

// The node hung up: the line keeps its slot, and the node is tried again until it answers, so
// that in-band keys come back with it even when the line's other nodes never went away.
void reader_closed(int fd) {
    for (reader& r : det.readers) {
        if (r.fd != fd) continue;
        r.fd = -1;
        if (r.retry == nullptr) r.retry = create_timer(kReopenMs, r.line, reopen_later);
        start_timer(r.retry, -1);
        ATA_LOG(2, "FAILED: /dev/vpdsp1 hung up: in-band keys wait for it");
    }
}

void reader_opened(void* line, int fd) {
    for (reader& r : det.readers)
        if (r.line == line || r.line == nullptr) {
            r.line = line;
            r.fd = fd;
            if (r.retry != nullptr) stop_timer(r.retry);
            return;
        }
}

void attach(void* line, int fd);
int open_stream(const char* path, bool quiet);

int reopen_later(void* line) {
    // Quietly: a node that stays away would otherwise write its failure every second.
    const int fd = open_stream("/dev/vpdsp1", true);
    if (fd < 0) return 0;
    attach(line, fd);
    ATA_LOG(2, "/dev/vpdsp1 answers again: in-band keys are read");
    return 0;
}

void dtmf_read(void* arg, int events, int fd) {
    audio_block block;
    std::memset(&block, 0, sizeof block);
    ssize_t got = dev_read(fd, &block, sizeof block);
    if (got == 0 && (events & ATA_EV_ERROR) == 0) return;  // an empty record
    if (got <= 0) {
        if (got == 0) errno = EPIPE;
        std::fprintf(stderr, "read dsp error: %m\n");
        // A node that hung up would be reported readable for ever: stop watching it.
        if ((events & ATA_EV_ERROR) != 0) {
            reader_closed(fd);
            dev_close(fd);
        }
        return;
    }
    if ((events & ATA_EV_READ) == 0) return;
    int16_t samples[sizeof(audio_block::payload)];
    size_t n = block_samples(block, static_cast<size_t>(got), samples);
    feed(arg, samples, n);
}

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

namespace {

// A key of the standard detector, handed over as the board's are in dtmf_emit.
void deliver(void* channel, char key, int32_t len) {
    if (key_hook != nullptr) key_hook(channel, key, len);
}

}  // namespace

bank_state& detector_bank() { return det.bank; }
std_state& detector_std() { return det.standard; }
detector_kind detector_in_use() { return det.kind; }
key_timer& detector_keys() { return det.keys; }
int gap_ms() { return det.gap; }

}  // namespace ata::dtmf

using namespace ata::dtmf;

int16_t alaw2linear(uint8_t byte) { return kAlaw.v[byte]; }

uint8_t keycode_conver(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    return static_cast<uint8_t>(key - '0');
}

namespace ata::dtmf {
namespace {

int open_stream(const char* path, bool quiet) {
    int fd = ata::dev_open(path, O_RDONLY);
    if (fd < 0) {
        if (!quiet) std::fprintf(stderr, "cannot open device %s: %m\n", path);
        return -1;
    }
    uint32_t codec = ata::board::DSP_CODEC_START;
    if (ata::dev_ioctl(fd, ata::board::DSP_REQ_CODEC, &codec, sizeof codec) < 0) {
        if (!quiet) std::fprintf(stderr, "cannot set codec: %m\n");
        ata::dev_close(fd);
        return -1;
    }
    return fd;
}

void attach(void* channel, int fd) {
    register_sock(fd, 1, channel, dtmf_read);
    reader_opened(channel, fd);
    det.gap = read_gap();
    det.kind = read_kind();
    // Each channel's set-up replaces the timer; the newest channel is the context of expiries.
    if (det.timer != nullptr) destroy_timer(det.timer);
    det.timer = create_timer(det.gap, channel, dtmf_emit);
}

}  // namespace
}  // namespace ata::dtmf

int open_dsp(const char* path) { return open_stream(path, false); }

void dtmf_set_key_hook(dtmf_key_hook hook) { key_hook = hook; }

int dtmf_detect_init(void* channel) {
    int fd = open_dsp("/dev/vpdsp1");
    if (fd < 0) {
        ATA_LOG(4, "cannot open vpdsp1");
        return -1;
    }
    attach(channel, fd);
    return 0;
}

int dtmf_detect_reopen(void* channel) {
    for (const reader& r : det.readers)
        if (r.line == channel && r.fd >= 0) return 0;
    return dtmf_detect_init(channel);
}

void dtmf_decode(void* channel, int16_t sample) {
    if (det.kind == detector_kind::standard) {
        std_feed(det.standard, &sample, 1, std_key, channel);
        return;
    }
    uint8_t mask = 0;
    bank_run_scalar(det.bank, &sample, &mask, 1);
    switch (key_timer_step(det.keys, mask)) {
        case sample_effect::none:
            return;
        case sample_effect::extend:
            restart_gap_timer();
            return;
        case sample_effect::emit:
            dtmf_emit(channel);
            return;
    }
}

int dtmf_emit(void* arg) {
    if (det.timer != nullptr) stop_timer(det.timer);
    int32_t len = 0;
    char key = key_timer_finish(det.keys, &len);
    if (key == '\0') return 0;
    if (key_hook != nullptr) key_hook(arg, key, len);
    return 0;
}

void dtmf_detect_reset_for_tests() {
    det.bank = bank_state{};
    det.keys = key_timer{};
    destroy_timer(det.timer);
    det.timer = nullptr;
    det.gap = 0;
    for (reader& r : det.readers) {
        destroy_timer(r.retry);
        r = reader{};
    }
}
