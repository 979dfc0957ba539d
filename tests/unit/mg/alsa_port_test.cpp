// The module's sound card through real ALSA without hardware: an ALSA configuration of the test's
// own (ALSA_CONFIG_PATH) makes "card" a file plugin over a null device, capturing from a tone file
// and playing into another. On the manual clock each 20 ms tick brings one frame.
#include <gtest/gtest.h>
#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include "mg/alsa_port.hpp"
#include "mg/voice_port.hpp"
#include "sandbox.hpp"

namespace {

using ata::mg::kFrameSamples;

std::vector<int16_t> tone(double freq, int n, int from = 0) {
    std::vector<int16_t> s;
    for (int i = from; i < from + n; ++i)
        s.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * freq * i / 8000)));
    return s;
}

std::string bytes_of(const std::vector<int16_t>& s) {
    std::string b;
    for (int16_t v : s) {
        b.push_back(static_cast<char>(v & 0xff));
        b.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return b;
}

struct card_fixture : ::testing::Test {
    ata::test::sandbox box;
    std::vector<std::vector<int16_t>> heard;  // frames the card captured, in order
    std::vector<int16_t> answer = tone(600, kFrameSamples);  // written back for each

    std::string conf() const { return box.path("/asound.conf"); }
    // A card of that name: capture from captured.raw, playback into played.raw (each way a file
    // plugin of its own, since the plugin also records what it captures).
    void define(const std::string& name) {
        std::ofstream(conf(), std::ios::app)
            << "pcm." << name << " { type asym playback.pcm \"" << name << "_out\" capture.pcm \"" << name << "_in\" }\n"
            << "pcm." << name << "_out { type file slave.pcm \"nul\" format \"raw\" file \""
            << box.path("/played.raw") << "\" }\n"
            << "pcm." << name << "_in { type file slave.pcm \"nul\" format \"raw\" file \"/dev/null\" infile \""
            << box.path("/captured.raw") << "\" }\n";
    }
    void SetUp() override {
        box.write_file("/captured.raw", bytes_of(tone(1000, 50 * kFrameSamples)));
        std::ofstream(conf()) << "pcm.nul { type null }\n";
        define("card");
        setenv("ALSA_CONFIG_PATH", conf().c_str(), 1);
        snd_pcm_t* probe = nullptr;
        const int err = snd_pcm_open(&probe, "card", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (err == 0) snd_pcm_close(probe);
        snd_config_update_free_global();
        if (err != 0) GTEST_SKIP() << "ALSA's file and null plugins: " << snd_strerror(err);
    }
    void TearDown() override {
        ata::mg::voice_port_close();
        unsetenv("ALSA_CONFIG_PATH");
    }
    static void on_frame(void* ctx, const int16_t* frame) {
        auto* f = static_cast<card_fixture*>(ctx);
        f->heard.emplace_back(frame, frame + kFrameSamples);
        ata::mg::voice_port_write(f->answer.data());
    }
    std::string played() const {
        std::string out;
        FILE* f = std::fopen(box.path("/played.raw").c_str(), "rb");
        if (f == nullptr) return out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

// What the card captures reaches the hook frame by frame, in order and whole, one each 20 ms
// although the null device has no clock of its own; what is written back reaches the card's
// output after the lead of silence.
TEST_F(card_fixture, capture_to_the_hook_and_the_frames_back_to_the_card) {
    ASSERT_EQ(ata::mg::voice_port_open(ata::mg::port_kind::alsa, "card", on_frame, this), 0);
    EXPECT_TRUE(ata::mg::voice_port_up());
    EXPECT_TRUE(box.logged("voice port card open"));
    for (int tick = 0; tick < 30; ++tick) box.advance(ata::mg::kFrameMs);
    ASSERT_EQ(heard.size(), 30u);
    for (size_t k = 0; k < heard.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(heard[k], tone(1000, kFrameSamples, static_cast<int>(k) * kFrameSamples));
    }
    const ata::mg::alsa_port_stats st = ata::mg::alsa_port_get_stats();
    EXPECT_EQ(st.captured, 30u);
    EXPECT_EQ(st.played, 30u);
    EXPECT_EQ(st.xruns, 0u);
    ata::mg::voice_port_close();
    EXPECT_FALSE(ata::mg::voice_port_up());
    std::string want = bytes_of(std::vector<int16_t>((ata::mg::kPlaybackLeadFrames - 1) * kFrameSamples, 0));
    for (int k = 0; k < 30; ++k) want += bytes_of(answer);
    const std::string got = played();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the card's output differs from what was written";
}

// A card that is not there is logged once and tried every second until it comes.
TEST_F(card_fixture, a_missing_card_is_tried_again_until_it_comes) {
    EXPECT_EQ(ata::mg::voice_port_open(ata::mg::port_kind::alsa, "stick", on_frame, this), -1);
    EXPECT_FALSE(ata::mg::voice_port_up());
    box.advance(3 * ata::mg::kCardRetryMs);
    EXPECT_EQ(box.count_logged("FAILED: voice port stick"), 1);
    EXPECT_TRUE(heard.empty());
    define("stick");  // plugged in
    box.advance(ata::mg::kCardRetryMs);
    EXPECT_TRUE(ata::mg::voice_port_up());
    EXPECT_TRUE(box.logged("voice port stick open"));
    box.advance(ata::mg::kFrameMs);
    EXPECT_EQ(heard.size(), 1u);
}

TEST(mg_alsa, xruns_closer_than_a_second_are_one_burst) {
    struct row {
        int64_t at;
        bool starts;
    };
    const row rows[] = {{0, true}, {10, false}, {500, false}, {1499, false},
                        {2600, true}, {2700, false}, {3700, true}};
    int64_t last = -1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.at);
        EXPECT_EQ(ata::mg::xrun_starts_burst(&last, r.at), r.starts);
    }
}

}  // namespace
