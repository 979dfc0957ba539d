#include "media/dtmf_detect.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/fxo.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ATA_DTMF_AVX2 1
#include <immintrin.h>
#else
#define ATA_DTMF_AVX2 0
#endif

namespace ata::dtmf {
namespace {

constexpr uint32_t kSetCodec = 0x40045609;
constexpr uint32_t kCodecStart = 0x10050;
constexpr size_t kHeaderBytes = 6;

// Rows 697..941 Hz are bits 0..3, columns 1209..1633 Hz bits 4..7.
constexpr char kPad[4][4] = {
    {'1', '2', '3', 'A'},
    {'4', '5', '6', 'B'},
    {'7', '8', '9', 'C'},
    {'*', '0', '#', 'D'},
};

struct key_table {
    char c[256];
};

constexpr key_table make_key_table() {
    key_table t{};
    for (int m = 1; m < 256; ++m) t.c[m] = '?';
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) t.c[(1 << r) | (0x10 << col)] = kPad[r][col];
    return t;
}
constexpr key_table kKeys = make_key_table();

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

// The one detector of the process; every channel that opened the device feeds it.
bank_state g_bank;
key_timer g_keys;
timer_handle g_timer = nullptr;
int g_gap = 0;

int read_gap() {
    const char* v = getsyscfg("DTMF_MIN_T_GAP");
    int gap = v != nullptr ? std::atoi(v) : kGapDefaultMs;
    if (gap < kGapMinMs) return kGapMinMs;
    if (gap >= kGapMaxMs) return kGapMaxMs;
    return gap;
}

void restart_gap_timer() {
    if (g_timer != nullptr) start_timer(g_timer, -1);
}

// Runs decoded samples of one block through the detector. Every sample of a block is handled
// at the same instant, so restarting the gap timer once after the block's last valid sample is
// the same as restarting it at each one.
void feed(fxo_channel* channel, const int16_t* samples, size_t n) {
    uint8_t masks[sizeof(audio_block::payload)];
    bank_run(g_bank, samples, masks, n);
    bool restart = false;
    for (size_t i = 0; i < n; ++i) {
        switch (key_timer_step(g_keys, masks[i])) {
            case sample_effect::none:
                break;
            case sample_effect::extend:
                restart = true;
                break;
            case sample_effect::emit:
                dtmf_emit(channel);
                restart = false;
                break;
        }
    }
    if (restart) restart_gap_timer();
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
        if ((events & ATA_EV_ERROR) != 0) dev_close(fd);
        return;
    }
    if ((events & ATA_EV_READ) == 0) return;
    int16_t samples[sizeof(audio_block::payload)];
    size_t n = block_samples(block, static_cast<size_t>(got), samples);
    feed(static_cast<fxo_channel*>(arg), samples, n);
}

}  // namespace

char key_of_mask(uint8_t mask) { return kKeys.c[mask]; }

sample_effect key_timer_step(key_timer& kt, uint8_t mask) {
    char key = kKeys.c[mask];
    if (key == '\0' || key == '?') return sample_effect::none;
    if (kt.key != 0 && kt.key != mask) return sample_effect::emit;
    kt.key = mask;
    kt.len += 1;
    return sample_effect::extend;
}

char key_timer_finish(key_timer& kt, int32_t* len_out) {
    int32_t len = kt.len;
    char key = len >= kMinKeySamples ? kKeys.c[static_cast<uint8_t>(kt.key)] : '\0';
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

#if ATA_DTMF_AVX2
namespace {

// One 8-lane register holds the same word of all eight resonators. The recursion runs sample
// by sample, so the work per sample is kept to a short dependency chain: the rounding bias of
// each truncating division is taken from the sign of the factor, in parallel with the multiply.
__attribute__((target("avx2"))) void bank_run_avx2(bank_state& st, const int16_t* samples,
                                                   uint8_t* masks, size_t n) {
    __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s1));
    __m256i s2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s2));
    __m256i level = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.level));
    const __m256i coef = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCoef));
    const __m256i damping = _mm256_set1_epi32(kDamping);
    const __m256i floor = _mm256_set1_epi32(kLevelFloor);
    const __m256i zero = _mm256_setzero_si256();
    int32_t avg = st.avg;
    for (size_t t = 0; t < n; ++t) {
        int32_t xs = samples[t] / 8;
        avg += (std::abs(xs) - avg) / 128;
        __m256i x = _mm256_set1_epi32(xs);

        __m256i u = _mm256_sub_epi32(x, s1);
        // 4014 > 0: the product is negative exactly when u is.
        __m256i bias_d = _mm256_srli_epi32(_mm256_srai_epi32(u, 31), 20);
        __m256i d = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, damping), bias_d), 12);
        __m256i xd = _mm256_add_epi32(x, d);
        __m256i w = _mm256_sub_epi32(xd, s2);
        // Every coefficient is negative: the product is negative exactly when w > 0.
        __m256i bias_e = _mm256_srli_epi32(_mm256_cmpgt_epi32(w, zero), 20);
        __m256i e = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w, coef), bias_e), 12);
        s1 = _mm256_add_epi32(s2, e);
        s2 = _mm256_add_epi32(xd, e);

        __m256i y = _mm256_sub_epi32(u, d);
        __m256i diff = _mm256_sub_epi32(_mm256_abs_epi32(y), level);
        __m256i bias_l = _mm256_srli_epi32(_mm256_srai_epi32(diff, 31), 26);
        level = _mm256_add_epi32(level, _mm256_srai_epi32(_mm256_add_epi32(diff, bias_l), 6));

        __m256i active = _mm256_and_si256(_mm256_cmpgt_epi32(level, floor),
                                          _mm256_cmpgt_epi32(level, _mm256_set1_epi32(avg)));
        masks[t] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(active)));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s1), s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s2), s2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.level), level);
    st.avg = avg;
}

using bank_fn = void (*)(bank_state&, const int16_t*, uint8_t*, size_t);

bank_fn pick_bank() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? bank_run_avx2 : bank_run_scalar;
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

bank_state& detector_bank() { return g_bank; }
key_timer& detector_keys() { return g_keys; }
int gap_ms() { return g_gap; }

}  // namespace ata::dtmf

using namespace ata::dtmf;

int16_t alaw2linear(uint8_t byte) { return kAlaw.v[byte]; }

uint8_t keycode_conver(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    return static_cast<uint8_t>(key - '0');
}

int open_dsp(const char* path) {
    int fd = ata::dev_open(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open device %s: %m\n", path);
        return -1;
    }
    uint32_t codec = kCodecStart;
    if (ata::dev_ioctl(fd, kSetCodec, &codec, sizeof codec) < 0) {
        std::fprintf(stderr, "cannot set codec: %m\n");
        ata::dev_close(fd);
        return -1;
    }
    return fd;
}

int dtmf_detect_init(fxo_channel* channel) {
    int fd = open_dsp("/dev/vpdsp1");
    if (fd < 0) {
        ATA_LOG(4, "cannot open vpdsp1");
        return -1;
    }
    register_sock(fd, 1, channel, dtmf_read);
    g_gap = read_gap();
    // Each channel's set-up replaces the timer; the newest channel is the context of expiries.
    if (g_timer != nullptr) destroy_timer(g_timer);
    g_timer = create_timer(g_gap, channel, dtmf_emit);
    return 0;
}

void dtmf_decode(fxo_channel* channel, int16_t sample) {
    uint8_t mask = 0;
    bank_run_scalar(g_bank, &sample, &mask, 1);
    switch (key_timer_step(g_keys, mask)) {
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
    if (g_timer != nullptr) stop_timer(g_timer);
    int32_t len = 0;
    char key = key_timer_finish(g_keys, &len);
    if (key == '\0') return 0;
    ATA_LOG(4, "key=%c len=%d", key, len);
    if (key != '?' && arg != nullptr)
        fxo_channel_processKey(static_cast<fxo_channel*>(arg), keycode_conver(key));
    return 0;
}
