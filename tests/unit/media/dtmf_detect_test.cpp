// The software DTMF detector, end to end inside the process: tones made here, A-law encoded,
// fed as 10 ms device blocks through a device double on the manual clock, keys received by a
// probe channel through the real key delivery of the line.
#include "app/wiring.hpp"
#include "media/dtmf_detect.hpp"

#include "media/dtmf_std.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "channel/fxo.hpp"
#include "core/state_machine.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::dtmf;


struct codec_double : ata::device_double {
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    int fail_errno = 0;
    int on_ioctl(uint32_t request, void* arg, size_t len, int* err) override {
        uint32_t v = 0;
        if (len == 4) std::memcpy(&v, arg, 4);
        requests.emplace_back(request, v);
        if (fail_errno != 0) {
            *err = fail_errno;
            return -1;
        }
        return 0;
    }
};

struct received {
    std::string event;
    std::string key;
    int64_t at_ms;
    const fxo_channel* to;
};
std::vector<received> g_received;

int record_key(fxo_channel* channel, const char* event, void* arg) {
    g_received.push_back({event, arg != nullptr ? static_cast<const char*>(arg) : "",
                          ata::now_ms(), channel});
    return 0;
}

state_entry g_probe_state[] = {
    ATA_ROW(fxo_channel, "DTMFKeyPress", record_key),
    ATA_ROW(fxo_channel, "StarKeyPress", record_key),
    ATA_ROW(fxo_channel, "PoundKeyPress", record_key),
    ATA_END,
};

// Nearest A-law byte for a linear value.
uint8_t alaw_encode(int v) {
    uint8_t best = 0;
    int best_err = 1 << 30;
    for (int b = 0; b < 256; ++b) {
        int err = std::abs(alaw2linear(static_cast<uint8_t>(b)) - v);
        if (err < best_err) {
            best_err = err;
            best = static_cast<uint8_t>(b);
        }
    }
    return best;
}

constexpr double kRow[4] = {697, 770, 852, 941};
constexpr double kCol[4] = {1209, 1336, 1477, 1633};
constexpr char kPad[] = "123A456B789C*0#D";

struct tone_spec {
    double f1;
    double f2;  // 0: single frequency
};
tone_spec key_tone(char key) {
    size_t i = std::strchr(kPad, key) - kPad;
    return {kRow[i / 4], kCol[i % 4]};
}

struct DtmfLine : ::testing::Test {
    codec_double dsp;  // outlives the sandbox, which lets go of it
    ata::test::sandbox sb;
    fxo_channel channel{};
    std::vector<uint8_t> pending;  // A-law samples not yet sent
    int64_t n = 0;                 // sample clock of the generator
    uint8_t seq = 0;

    void SetUp() override {
        app_wire_hooks();
        g_received.clear();
        ata::install_device_double("/dev/vpdsp1", &dsp);
        detector_std() = std_state{};
        ata_state_machine_init(&channel);
        _ata_load_state(&channel, "PROBE", g_probe_state, -1, 1, nullptr);
    }
    void TearDown() override { destroy_timer(channel.timer); }
    void init() { ASSERT_EQ(dtmf_detect_init(&channel), 0); }

    void add(tone_spec t, int amplitude, int ms) {
        for (int i = 0; i < ms * 8; ++i, ++n) {
            double s = amplitude * std::sin(2 * M_PI * t.f1 * n / kSampleRate);
            if (t.f2 > 0) s += amplitude * std::sin(2 * M_PI * t.f2 * n / kSampleRate);
            pending.push_back(alaw_encode(static_cast<int>(std::lround(s))));
        }
    }
    void silence(int ms) { add({0, 0}, 0, ms); }

    // Sends what is pending as 10 ms blocks, one every 10 ms of the manual clock.
    void play() {
        size_t pos = 0;
        while (pos < pending.size()) {
            audio_block blk{};
            blk.type_lo = 1;
            blk.seq = seq++;
            size_t words = std::min<size_t>(40, (pending.size() - pos) / 2);
            blk.words = static_cast<uint8_t>(words);
            for (size_t w = 0; w < words; ++w) {
                blk.payload[2 * w + 1] = pending[pos++];  // earlier sample in the high byte
                blk.payload[2 * w] = pending[pos++];
            }
            if (words == 0) break;
            ASSERT_EQ(write(dsp.peer_fd, &blk, sizeof blk), static_cast<ssize_t>(sizeof blk));
            while (sb.poll(0) > 0) {
            }
            sb.advance(10);
        }
        pending.clear();
    }
    std::string keys() const {
        std::string s;
        for (const received& r : g_received) s += r.key;
        return s;
    }
};

TEST(AlawExpansion, MatchesReferenceTableForAll256Bytes) {
    std::ifstream in(ATA_SOURCE_DIR "/tests/data/alaw_table.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int byte = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        ASSERT_LT(byte, 256);
        EXPECT_EQ(alaw2linear(static_cast<uint8_t>(byte)), std::stoi(line)) << "byte " << byte;
        ++byte;
    }
    EXPECT_EQ(byte, 256);
}

TEST(KeyTable, SixteenKeysAndEverythingElseInvalid) {
    int valid = 0;
    for (int m = 0; m < 256; ++m) {
        char c = key_of_mask(static_cast<uint8_t>(m));
        int rows = __builtin_popcount(m & 0x0F), cols = __builtin_popcount(m & 0xF0);
        SCOPED_TRACE(m);
        if (m == 0) {
            EXPECT_EQ(c, '\0');
        } else if (rows == 1 && cols == 1) {
            int r = __builtin_ctz(m & 0x0F), col = __builtin_ctz(m & 0xF0) - 4;
            EXPECT_EQ(c, kPad[r * 4 + col]);
            ++valid;
        } else {
            EXPECT_EQ(c, '?');
        }
    }
    EXPECT_EQ(valid, 16);
    EXPECT_EQ(key_of_mask(0x11), '1');
    EXPECT_EQ(key_of_mask(0x28), '0');
    EXPECT_EQ(key_of_mask(0x48), '#');
    EXPECT_EQ(key_of_mask(0x88), 'D');

    const std::pair<char, int> codes[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11},
                                          {'A', 17}, {'D', 20}};
    for (auto [key, code] : codes) EXPECT_EQ(keycode_conver(key), code) << key;
}

TEST(BlockLayout, HighByteIsEarlierAndCountIsBounded) {
    audio_block blk{};
    blk.words = 2;
    const uint8_t bytes[4] = {0xD5, 0x2A, 0x55, 0xAA};
    std::memcpy(blk.payload, bytes, 4);
    int16_t out[122];
    ASSERT_EQ(block_samples(blk, sizeof blk, out), 4u);
    EXPECT_EQ(out[0], alaw2linear(0x2A));
    EXPECT_EQ(out[1], alaw2linear(0xD5));
    EXPECT_EQ(out[2], alaw2linear(0xAA));
    EXPECT_EQ(out[3], alaw2linear(0x55));

    blk.words = 255;  // claims more than a block holds
    EXPECT_EQ(block_samples(blk, sizeof blk, out), 122u);
    blk.words = 40;   // a short record: only the bytes that came are samples
    EXPECT_EQ(block_samples(blk, 6 + 8, out), 8u);
    EXPECT_EQ(block_samples(blk, 3, out), 0u);
}

// The vector path must give the plain integer results bit for bit, whatever the input and
// however the stream is cut into calls.
TEST(FilterBank, FastPathEqualsScalarOnLongRandomInput) {
    std::mt19937 rng(20261222);
    std::vector<int16_t> in(1 << 21);
    for (size_t i = 0; i < in.size(); ++i) {
        // Stretches of full-scale noise, loud tones and silence.
        size_t stretch = (i >> 14) % 3;
        if (stretch == 0) in[i] = alaw2linear(static_cast<uint8_t>(rng()));
        if (stretch == 1) in[i] = static_cast<int16_t>(32000 * std::sin(2 * M_PI * 941 * i / 8000.0));
        if (stretch == 2) in[i] = 0;
    }
    bank_state ref{}, fast{};
    std::vector<uint8_t> ref_masks(in.size()), fast_masks(in.size());
    bank_run_scalar(ref, in.data(), ref_masks.data(), in.size());
    size_t pos = 0;
    while (pos < in.size()) {
        size_t len = std::min<size_t>(in.size() - pos, rng() % 200);
        bank_run(fast, in.data() + pos, fast_masks.data() + pos, len);
        pos += len;
    }
    size_t first_diff = std::mismatch(ref_masks.begin(), ref_masks.end(), fast_masks.begin()).first -
                        ref_masks.begin();
    EXPECT_EQ(first_diff, in.size());
    EXPECT_EQ(std::memcmp(ref.s1, fast.s1, sizeof ref.s1), 0);
    EXPECT_EQ(std::memcmp(ref.s2, fast.s2, sizeof ref.s2), 0);
    EXPECT_EQ(std::memcmp(ref.level, fast.level, sizeof ref.level), 0);
    EXPECT_EQ(ref.avg, fast.avg);
    EXPECT_GT(std::count_if(ref_masks.begin(), ref_masks.end(), [](uint8_t m) { return m != 0; }), 0);
}

// Full-scale input with the signs that drive one resonator hardest (its impulse response read
// backwards) takes the intermediate sums of both paths to the edge of 32 bits.
TEST(FilterBank, FastPathEqualsScalarAtTheWorstCaseInput) {
    constexpr int kLen = 3000;
    for (int i = 0; i < kBanks; ++i) {
        SCOPED_TRACE(i);
        std::vector<double> h(kLen);
        double s1 = 0, s2 = 0, x = 1, c = kCoef[i] / 4096.0, a = kDamping / 4096.0;
        for (int n = 0; n < kLen; ++n, x = 0) {
            double u = x - s1, d = a * u, w = x + d - s2, e = c * w;
            h[n] = u;
            s1 = s2 + e;
            s2 = x + d + e;
        }
        std::vector<int16_t> in(kLen);
        for (int t = 0; t < kLen; ++t) in[t] = h[kLen - 1 - t] > 0 ? 32256 : -32256;
        bank_state ref{}, fast{};
        std::vector<uint8_t> ref_masks(kLen), fast_masks(kLen);
        bank_run_scalar(ref, in.data(), ref_masks.data(), kLen - 1);
        // The last sample meets the largest difference to s1 the input can make.
        EXPECT_GT(std::abs(in.back() / 8 - ref.s1[i]), 500000);
        bank_run_scalar(ref, in.data() + kLen - 1, ref_masks.data() + kLen - 1, 1);
        for (int pos = 0; pos < kLen; pos += 80)
            bank_run(fast, in.data() + pos, fast_masks.data() + pos, std::min(80, kLen - pos));
        EXPECT_EQ(ref_masks, fast_masks);
        EXPECT_EQ(std::memcmp(&ref, &fast, sizeof ref), 0);
    }
}

TEST_F(DtmfLine, OpensTheDeviceAndStartsTheCodec) {
    init();
    ASSERT_EQ(dsp.requests.size(), 1u);
    EXPECT_EQ(dsp.requests[0].first, ata::board::DSP_REQ_CODEC);
    EXPECT_EQ(dsp.requests[0].second, 0x10050u);
    EXPECT_EQ(gap_ms(), kGapDefaultMs);
}

TEST_F(DtmfLine, CodecFailureClosesAndReports) {
    dsp.fail_errno = EINVAL;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dtmf_detect_init(&channel), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot set codec: "), std::string::npos) << err;
    EXPECT_TRUE(sb.logged("cannot open vpdsp1"));
    char byte;
    EXPECT_EQ(read(dsp.peer_fd, &byte, 1), 0);  // the daemon's end was closed
}

TEST(DetectorSetup, MissingDeviceIsReportedAndLeftOut) {
    ata::test::sandbox sb;
    fxo_channel channel{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(dtmf_detect_init(&channel), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open device /dev/vpdsp1: "), std::string::npos) << err;
    EXPECT_TRUE(sb.logged("cannot open vpdsp1"));
}

TEST_F(DtmfLine, EachKeyOf60MsIsDeliveredOnceAfterTheGap) {
    init();
    for (const char* k = kPad; *k != '\0'; ++k) {
        SCOPED_TRACE(*k);
        g_received.clear();
        add(key_tone(*k), 6000, 60);
        play();
        int64_t tone_end = ata::now_ms();
        silence(150);
        play();
        if (*k >= 'A' && *k <= 'D') {
            // Code 17..20: logged by the detector, ignored by the line.
            EXPECT_TRUE(g_received.empty());
            EXPECT_TRUE(sb.logged(std::string("key=") + *k + " len="));
            continue;
        }
        ASSERT_EQ(g_received.size(), 1u);
        const char* event = *k == '*' ? "StarKeyPress" : *k == '#' ? "PoundKeyPress" : "DTMFKeyPress";
        EXPECT_EQ(g_received[0].event, event);
        EXPECT_EQ(g_received[0].key, std::string(1, *k));
        // The gap counts from the last valid sample, a little after the tone (ringing).
        EXPECT_GE(g_received[0].at_ms, tone_end + kGapDefaultMs - 10);
        EXPECT_LE(g_received[0].at_ms, tone_end + kGapDefaultMs + 20);
    }
}

TEST_F(DtmfLine, ShortWeakAndSingleTonesAreNeverDelivered) {
    init();
    add(key_tone('1'), 6000, 40);  // too short
    silence(200);
    add(key_tone('1'), 2000, 500);  // too weak, however long
    silence(200);
    add({697, 0}, 6000, 200);  // one frequency only
    silence(200);
    add({1209, 0}, 6000, 200);
    silence(200);
    play();
    EXPECT_TRUE(g_received.empty());
    EXPECT_FALSE(sb.logged("key="));
}

TEST_F(DtmfLine, PasswordDigitsAreDeliveredButNeverLogged) {
    init();
    channel.voip_auth = 1;  // the VoIP caller is keying the line password
    add(key_tone('5'), 6000, 60);
    silence(150);
    play();
    ASSERT_EQ(keys(), "5");
    EXPECT_FALSE(sb.logged("key=5"));
    EXPECT_TRUE(sb.logged("key=x len="));
}

TEST_F(DtmfLine, KeyFollowedDirectlyByAnotherEndsAtOnce) {
    init();
    add(key_tone('5'), 6000, 60);
    play();
    int64_t eight_start = ata::now_ms();
    add(key_tone('8'), 6000, 60);
    play();
    int64_t eight_end = ata::now_ms();
    silence(150);
    play();
    ASSERT_EQ(keys(), "58");
    EXPECT_LE(g_received[0].at_ms, eight_start + 30);  // long before 5's gap could end
    EXPECT_GE(g_received[1].at_ms, eight_end + kGapDefaultMs - 10);
}

TEST_F(DtmfLine, GapSettingIsClampedAndTimesDelivery) {
    const struct {
        const char* value;  // null: missing
        int gap;
    } cases[] = {{nullptr, 60}, {"5", 20}, {"20", 20}, {"99", 99}, {"100", 100}, {"500", 100},
                 {"abc", 20}, {"-5", 20}, {"99999999999", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
        if (c.value != nullptr) ASSERT_EQ(setsyscfg("DTMF_MIN_T_GAP", c.value), 0);
        else unsetsyscfg("DTMF_MIN_T_GAP");
        init();
        EXPECT_EQ(gap_ms(), c.gap);
        g_received.clear();
        add(key_tone('9'), 6000, 80);
        play();
        int64_t tone_end = ata::now_ms();
        silence(c.gap + 60);
        play();
        ASSERT_EQ(keys(), "9");
        EXPECT_GE(g_received[0].at_ms, tone_end + c.gap - 10);
        EXPECT_LE(g_received[0].at_ms, tone_end + c.gap + 20);
    }
}

TEST_F(DtmfLine, InvalidSamplesInsideAKeyDoNotBreakIt) {
    init();
    add(key_tone('3'), 6000, 40);
    add({697, 0}, 6000, 15);  // the column drops out for a moment
    add(key_tone('3'), 6000, 40);
    silence(150);
    play();
    EXPECT_EQ(keys(), "3");
    EXPECT_EQ(sb.count_logged("key=3 len="), 1);
}

// With several lines, every registration feeds the one detector: a key ended by the next key
// goes to the line whose sample ended it, a key ended by the gap to the line created last,
// whose timer it is.
TEST_F(DtmfLine, PerSampleInterfaceAndTheTwoDeliveryContexts) {
    fxo_channel last{};
    ata_state_machine_init(&last);
    _ata_load_state(&last, "PROBE", g_probe_state, -1, 1, nullptr);
    init();
    ASSERT_EQ(dtmf_detect_init(&last), 0);


    add(key_tone('5'), 6000, 60);
    add(key_tone('8'), 6000, 60);
    silence(150);
    for (size_t i = 0; i < pending.size(); ++i) {
        dtmf_decode(&channel, alaw2linear(pending[i]));
        if (i % 80 == 79) sb.advance(10);
    }
    pending.clear();
    ASSERT_EQ(keys(), "58");
    EXPECT_EQ(g_received[0].to, &channel);
    EXPECT_EQ(g_received[1].to, &last);
    destroy_timer(last.timer);
}

TEST_F(DtmfLine, DeadDeviceIsDroppedWithAMessage) {
    init();
    testing::internal::CaptureStderr();
    close(dsp.peer_fd);
    for (int i = 0; i < 5; ++i) sb.poll(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("read dsp error: "), std::string::npos) << err;
    EXPECT_EQ(sb.poll(0), 0);  // no longer reported as readable
}

// A node that hung up and stays away a while is read again once it answers, keys and all,
// without the line's other nodes going: the retries are quiet until then.
TEST_F(DtmfLine, NodeThatHungUpIsReadAgainWhenItReturns) {
    init();
    close(dsp.peer_fd);
    ata::remove_device_doubles();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) sb.poll(0);
    EXPECT_TRUE(sb.logged("FAILED: /dev/vpdsp1 hung up: in-band keys wait for it"));
    sb.advance(5000);
    EXPECT_EQ(dsp.opens, 1);
    EXPECT_FALSE(sb.logged("answers again"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cannot open device"), std::string::npos) << err;

    ata::install_device_double("/dev/vpdsp1", &dsp);
    sb.advance(1000);
    ASSERT_EQ(dsp.opens, 2);
    EXPECT_TRUE(sb.logged("/dev/vpdsp1 answers again: in-band keys are read"));
    EXPECT_EQ(dsp.requests.back().first, ata::board::DSP_REQ_CODEC);
    add(key_tone('5'), 6000, 60);
    silence(100);
    play();
    EXPECT_EQ(keys(), "5");
    sb.advance(5000);
    EXPECT_EQ(dsp.opens, 2);  // the retries ended with the return
}

// The standard detector behind the same device and delivery: picked by the setting, a key of
// 40 ms (too short for the board's) handed over as soon as it is recognised, 30 ms into it.
TEST_F(DtmfLine, StandardDetectorIsPickedAndDeliversWhenItRecognisesAKey) {
    ASSERT_EQ(setsyscfg("DTMF_DETECTOR", "standard"), 0);
    init();
    EXPECT_EQ(detector_in_use(), detector_kind::standard);
    silence(30);
    play();
    const int64_t tone_start = ata::now_ms();
    add(key_tone('5'), 6000, 40);
    silence(40);
    add(key_tone('#'), 6000, 40);
    silence(150);
    play();
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].event, "DTMFKeyPress");
    EXPECT_EQ(g_received[0].key, "5");
    EXPECT_EQ(g_received[1].event, "PoundKeyPress");
    // With the third 10 ms block of the key (here each block comes at the start of its 10 ms).
    EXPECT_EQ(g_received[0].at_ms, tone_start + 20);
    EXPECT_EQ(g_received[1].at_ms, tone_start + 80 + 20);
    EXPECT_TRUE(sb.logged("key=5 len=240"));
    EXPECT_EQ(sb.count_logged(" len="), 2);
}

TEST_F(DtmfLine, StandardDetectorPerSampleAndPasswordKeys) {
    ASSERT_EQ(setsyscfg("DTMF_DETECTOR", "standard"), 0);
    init();
    channel.voip_auth = 1;
    add(key_tone('7'), 6000, 60);
    silence(100);
    for (uint8_t b : pending) dtmf_decode(&channel, alaw2linear(b));
    pending.clear();
    ASSERT_EQ(keys(), "7");
    EXPECT_FALSE(sb.logged("key=7"));
    EXPECT_TRUE(sb.logged("key=x len="));
}

TEST_F(DtmfLine, DetectorSettingValues) {
    const struct {
        const char* value;  // null: missing
        detector_kind kind;
        bool complaint;
    } cases[] = {{nullptr, detector_kind::board, false},   {"board", detector_kind::board, false},
                 {"standard", detector_kind::standard, false}, {"", detector_kind::board, false},
                 {"Standard", detector_kind::board, true},  {"itu", detector_kind::board, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
        if (c.value != nullptr) ASSERT_EQ(setsyscfg("DTMF_DETECTOR", c.value), 0);
        else unsetsyscfg("DTMF_DETECTOR");
        init();
        EXPECT_EQ(detector_in_use(), c.kind);
        if (c.complaint) {
            EXPECT_TRUE(sb.logged(std::string("DTMF_DETECTOR \"") + c.value + "\" unknown, using board"));
        }
    }
    // Back on the board's detector a 40 ms key is too short, as it always was.
    g_received.clear();
    add(key_tone('2'), 6000, 40);
    silence(150);
    play();
    EXPECT_TRUE(g_received.empty());
}

}  // namespace
