// The voice pieces of atamg: tones by tone word, and the DSP nodes as the daemon's own device
// layer opens them (tone requests, prompt blocks in, the caller's audio out as 10 ms blocks).
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cmath>
#include <thread>
#include <vector>

#include "mg/dsp.hpp"
#include "mg/tone.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "mg_testing.hpp"
#include "sandbox.hpp"

extern "C" {
#include <rem.h>
}

namespace {

using ata::mg::tone_to;

using mg_testing::share;

std::vector<int16_t> play(ata::mg::tone_gen& t, tone_to to, int n) {
    std::vector<int16_t> s(static_cast<size_t>(n), 0);
    ata::mg::tone_mix(t, to, s.data(), n);
    return s;
}

TEST(mg_tone, each_word_for_its_listener) {
    struct row {
        uint32_t word;
        tone_to to;
        double freq;  // 0: silence
    };
    const row rows[] = {
        {1, tone_to::gsm, 425},          {2, tone_to::gsm, 425},
        {0x80808004u, tone_to::voip, 1400}, {0x80808005u, tone_to::voip, 440},
        {0x80000000u, tone_to::gsm, 0},  {0, tone_to::voip, 0}, {12345, tone_to::gsm, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        ata::mg::tone_gen t;
        ata::mg::tone_set(t, r.word);
        const tone_to other = r.to == tone_to::gsm ? tone_to::voip : tone_to::gsm;
        EXPECT_FALSE(ata::mg::tone_mix(t, other, std::vector<int16_t>(160).data(), 160));
        const std::vector<int16_t> s = play(t, r.to, 800);
        if (r.freq == 0) {
            for (int16_t v : s) ASSERT_EQ(v, 0);
            continue;
        }
        EXPECT_GT(share(s, r.freq), 0.3);
    }
    // The ringback's cadence: a second on, four off.
    ata::mg::tone_gen t;
    ata::mg::tone_set(t, 2);
    const std::vector<int16_t> s = play(t, tone_to::gsm, 5 * 8000);
    auto level = [&](int from_ms) {
        double e = 0;
        for (int i = from_ms * 8; i < from_ms * 8 + 800; ++i) e += std::abs(s[static_cast<size_t>(i)]);
        return e;
    };
    EXPECT_GT(level(400), 0);
    EXPECT_EQ(level(2000), 0);
    EXPECT_EQ(level(4500), 0);
}

struct dsp_fixture : ::testing::Test {
    ata::test::sandbox box;
    std::vector<uint32_t> tones;
    std::vector<int16_t> prompt;
    void SetUp() override {
        box.mkdirs("/dev");
        ata::mg::dsp_hooks h;
        h.ctx = this;
        h.tone = [](void* c, int line, uint32_t w) {
            if (line == 0) static_cast<dsp_fixture*>(c)->tones.push_back(w);
        };
        h.prompt = [](void* c, int, const int16_t* s, int n) {
            auto* f = static_cast<dsp_fixture*>(c);
            f->prompt.insert(f->prompt.end(), s, s + n);
        };
        ASSERT_EQ(ata::mg::dsp_serve(1, h), 0);
    }
    void TearDown() override { ata::mg::dsp_stop(); }
    // The daemon's device layer waits for each ioctl reply: the nodes are served meanwhile by a
    // loop of their own.
    template <class F>
    void with_server(F&& f) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            f();
            done = true;
        });
        while (!done) box.poll(5);
        t.join();
        box.poll(0);
    }
};

TEST_F(dsp_fixture, tone_requests_and_prompt_blocks_of_the_daemon) {
    int ctl = -1, audio = -1;
    with_server([&] {
        ctl = ata::dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        audio = ata::dev_open("/dev/vpdsp0", O_RDWR);
    });
    ASSERT_GE(ctl, 0);
    ASSERT_GE(audio, 0);
    int rc = -1;
    with_server([&] {
        uint32_t word = 1;
        rc = ata::dev_ioctl(ctl, ata::board::DSP_REQ_TONE, &word, sizeof word);
        uint32_t codec = ata::board::DSP_CODEC_START;
        rc |= ata::dev_ioctl(audio, ata::board::DSP_REQ_CODEC, &codec, sizeof codec);
        uint8_t bank[8] = {1, 0, 0xff, 0xff, 0, 0, 0, 0};
        rc |= ata::dev_ioctl(ctl, ata::board::DSP_REQ_PIN_BANK, bank, sizeof bank);
        if (bank[2] != 0 || bank[3] != 0) rc = -2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tones, std::vector<uint32_t>({1}));
    // One playback block: the prompt bytes 0xD5 (A-law +8) and 0x2A, in swapped pairs.
    uint8_t block[128] = {1, 0, 40, 0, 40, 0};
    for (int w = 0; w < 40; ++w) {
        block[6 + 2 * w + 1] = 0xD5;  // the earlier sample
        block[6 + 2 * w] = 0x2A;
    }
    ASSERT_EQ(ata::dev_write(audio, block, sizeof block), 128);
    box.poll(50);
    ASSERT_EQ(prompt.size(), 80u);
    EXPECT_EQ(prompt[0], g711_alaw2pcm(0xD5));
    EXPECT_EQ(prompt[1], g711_alaw2pcm(0x2A));
    ata::dev_close(audio);
    ata::dev_close(ctl);
}

TEST_F(dsp_fixture, the_callers_audio_reaches_a_reader_as_blocks) {
    int reader = -1;
    with_server([&] { reader = ata::dev_open("/dev/vpdsp1", O_RDONLY); });
    ASSERT_GE(reader, 0);
    box.poll(10);
    int16_t frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>(i * 100);
    ata::mg::dsp_stream(frame);
    uint8_t b[2][128];
    for (auto& blk : b) ASSERT_EQ(ata::dev_read(reader, blk, 128), 128);
    EXPECT_EQ(b[0][0], 1);
    EXPECT_EQ(b[0][2], 40);
    EXPECT_EQ(static_cast<uint8_t>(b[1][3]), static_cast<uint8_t>(b[0][3] + 1));  // sequence
    EXPECT_EQ(b[1][4] | b[1][5] << 8, (b[0][4] | b[0][5] << 8) + 40);         // time stamp
    // The earlier sample in each word's high byte.
    EXPECT_EQ(b[0][7], g711_pcm2alaw(frame[0]));
    EXPECT_EQ(b[0][6], g711_pcm2alaw(frame[1]));
    EXPECT_EQ(b[1][7], g711_pcm2alaw(frame[80]));
    ata::dev_close(reader);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include "mg/proc_name.hpp"
#include "platform/process.hpp"

namespace {

// Under a root whose /proc is a plain folder (the simulator's), atamg lists itself as "mg",
// so that the daemon's search by name finds it, and takes the entry back at its end.
TEST(mg_name, listed_as_mg_under_a_root) {
    ata::test::sandbox box;
    box.mkdirs("/proc");
    char prog[] = "/usr/lib/atamg";
    char* argv[] = {prog, nullptr};
    ASSERT_TRUE(ata::mg::answer_to_name(1, argv));
    const std::string entry = box.path("/proc/" + std::to_string(getpid()));
    char cmdline[128] = {};
    const int fd = open((entry + "/cmdline").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ssize_t n = read(fd, cmdline, sizeof cmdline);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ata::proc::program_name(std::string_view(cmdline, static_cast<size_t>(n))), "mg");
    EXPECT_STREQ(prog, "/usr/lib/atamg");  // the real command line is left alone here
    ata::mg::forget_name();
    struct stat st {};
    EXPECT_NE(stat(entry.c_str(), &st), 0);
}

}  // namespace
