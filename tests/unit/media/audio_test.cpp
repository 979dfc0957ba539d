// Tones, prompts and digit read-outs: the requests on the DSP and the blocks streamed to the
// audio device, paced by the manual clock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../channel/line_rig.hpp"
#include "media/audio.hpp"
#include "platform/board_wire.hpp"

namespace {

// One 128-byte block as the device receives it: a 6-byte header, 80 prompt bytes and a tail that
// must be zero.
struct block {
    uint16_t type;
    uint8_t words;
    uint8_t seq;
    uint16_t time;
    std::vector<uint8_t> data;  // the 80 prompt bytes, in prompt order
    bool zero_tail;
};

// Undoes the byte swap within each 16-bit word: i ^ 1 turns 0 into 1 and 1 into 0, so prompt byte
// 0 comes from raw[7] and byte 1 from raw[6]. A block of the wrong size is reported and returned
// empty.
block decode(const std::vector<uint8_t>& raw) {
    block b{};
    EXPECT_EQ(raw.size(), 128u);
    if (raw.size() != 128) return b;
    b.type = ata::le::get16(raw.data());
    b.words = raw[2];
    b.seq = raw[3];
    b.time = ata::le::get16(raw.data() + 4);
    for (int i = 0; i < 80; ++i) b.data.push_back(raw[6 + (i ^ 1)]);
    b.zero_tail = true;
    for (int i = 86; i < 128; ++i) b.zero_tail = b.zero_tail && raw[i] == 0;
    return b;
}

// Counts upwards from first, so with first at 0 and up to 256 bytes the value of a byte is its
// offset in the prompt, and a block's content tells where it was cut.
std::string bytes(int n, int first = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
    return s;
}

// Two devices, numbers 0 and 2, because they share the one timer in audio_dev. The doubles must be
// installed before dev_open looks for their paths; the playback ones are only opened once
// something plays.
struct Audio : ::testing::Test {
    rig::recording_double ctl, play, ctl2, play2;  // outlive the sandbox, which removes them
    ata::test::sandbox sb;
    audio_device dev{};
    audio_device dev2{};

    void SetUp() override {
        ata::install_device_double("/dev/vpdspctl0", &ctl);
        ata::install_device_double("/dev/vpdsp0", &play);
        ata::install_device_double("/dev/vpdspctl2", &ctl2);
        ata::install_device_double("/dev/vpdsp2", &play2);
        audio_dev_init();
        dev.ctl_fd = ata::dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        ASSERT_EQ(register_audio(&dev, 0), 0);
        dev2.ctl_fd = ata::dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
        ASSERT_EQ(register_audio(&dev2, 2), 0);
    }
    // A repeating prompt would otherwise keep the shared timer running and hold its buffer beyond
    // the test. Stopping a device that is already idle does nothing.
    void TearDown() override {
        dsp_stop_music(&dev);
        dsp_stop_music(&dev2);
    }
    // Takes what was written since the last call, so a second call right after the first finds
    // nothing and each test sees only the newest ticks.
    std::vector<block> blocks0() {
        std::vector<block> out;
        for (const auto& raw : play.written()) out.push_back(decode(raw));
        return out;
    }
    // The first prompt byte of every block: tells which file it came from.
    std::string firsts(const std::vector<block>& bl) {
        std::string s;
        for (const block& b : bl) s.push_back(static_cast<char>(b.data[0]));
        return s;
    }
};

TEST(AudioBlock, LayoutIsFixedBytesOnEveryTarget) {
    uint8_t raw[128];
    // Filled with a pattern first, so the zeros expected from byte 86 on must have been written by
    // the call.
    std::memset(raw, 0xAA, sizeof raw);
    uint8_t data[80];
    for (int i = 0; i < 80; ++i) data[i] = static_cast<uint8_t>(i);
    uint8_t seq = 0;
    uint16_t time = 0;
    // The sequence number goes out before it is raised, the time after: starting from 0 and 0 the
    // block carries 0 and 40. The length field counts 16-bit words, so 80 bytes give 40.
    audio_build_block(raw, data, 80, &seq, &time);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[2], 40);
    EXPECT_EQ(raw[3], 0);
    EXPECT_EQ(raw[4], 40);
    EXPECT_EQ(raw[5], 0);
    // Each pair swaps: word 0 is little-endian with prompt byte 0 high.
    EXPECT_EQ(raw[6], 1);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[84], 79);
    EXPECT_EQ(raw[85], 78);
    for (int i = 86; i < 128; ++i) ASSERT_EQ(raw[i], 0) << i;
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(time, 40);

    // A short last block is padded with silence; counters wrap.
    seq = 255;
    time = 65520;
    audio_build_block(raw, data, 3, &seq, &time);
    EXPECT_EQ(raw[3], 255);
    EXPECT_EQ(ata::le::get16(raw + 4), 24);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(raw[6], 1);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[8], ALAW_SILENCE);
    EXPECT_EQ(raw[9], 2);
    for (int i = 10; i < 86; ++i) ASSERT_EQ(raw[i], ALAW_SILENCE) << i;
}

// 200 bytes make blocks of 80, 80 and 40, the last filled up with 40 bytes of silence. Nothing is
// written before the first 40 ms tick, and since a tick has room for four blocks, all three leave
// together.
TEST_F(Audio, PromptOf200BytesGivesThreeBlocksInOneTickThenStops) {
    sb.write_file("/usr/au/p.au", bytes(200));
    ASSERT_EQ(ivr(&dev, "/usr/au/p", 0), 0);
    EXPECT_EQ(play.values(ata::board::DSP_REQ_CODEC), std::vector<uint32_t>{ata::board::DSP_CODEC_START});
    sb.advance(39);
    EXPECT_TRUE(blocks0().empty());
    sb.advance(1);
    auto bl = blocks0();
    ASSERT_EQ(bl.size(), 3u);
    EXPECT_EQ(bl[0].seq, 0);
    EXPECT_EQ(bl[0].time, 40);
    EXPECT_EQ(bl[1].seq, 1);
    EXPECT_EQ(bl[2].time, 120);
    for (const block& b : bl) {
        EXPECT_EQ(b.type, 1);
        EXPECT_EQ(b.words, 40);
        EXPECT_TRUE(b.zero_tail);
    }
    const std::string first = bytes(80);
    EXPECT_EQ(bl[0].data, std::vector<uint8_t>(first.begin(), first.end()));
    EXPECT_EQ(bl[1].data[0], 80);
    EXPECT_EQ(bl[2].data[0], 160);
    // Offset 160 + 39 = 199 is the last byte of the prompt; from index 40 on there is only
    // padding.
    EXPECT_EQ(bl[2].data[39], 199);
    EXPECT_EQ(bl[2].data[40], ALAW_SILENCE);
    EXPECT_EQ(dev.playing, 0);
    // Finished but still open until stopped; the timer keeps ticking without writing.
    sb.advance(400);
    EXPECT_TRUE(blocks0().empty());
    EXPECT_NE(dev.play_fd, -1);
    EXPECT_EQ(audio_dev.running, 1);
    EXPECT_EQ(dsp_stop_music(&dev), 0);
    EXPECT_EQ(dev.play_fd, -1);
    EXPECT_EQ(dev.prompt, nullptr);
    EXPECT_EQ(audio_dev.running, 0);
}

// A block lasts 10 ms and a tick 40 ms, so four blocks per tick keep the device supplied. The
// prompt has only three, so the tick must wrap round within itself or the sound would have a gap.
TEST_F(Audio, RepeatRestartsInTheSameTickAndPacesFourBlocksPerTick) {
    sb.write_file("/usr/au/music.au", bytes(200));
    ASSERT_EQ(ivr(&dev, "/usr/au/music", 1), 0);
    sb.advance(40);
    auto bl = blocks0();
    ASSERT_EQ(bl.size(), 4u);
    EXPECT_EQ(bl[3].data[0], 0);  // the fourth block starts the prompt again
    EXPECT_EQ(bl[3].seq, 3);
    sb.advance(40 * 10);
    bl = blocks0();
    ASSERT_EQ(bl.size(), 40u);
    // 80, 80, 40 bytes again and again, each block 10 ms of time.
    for (size_t i = 0; i < bl.size(); ++i) {
        SCOPED_TRACE(i);
        // Four blocks were taken out earlier, so entry i is block i + 4 overall: entry 0 is the
        // second of its round and starts at byte 80. Its time is 40 * 5 = 200, because the header
        // holds the time after the block.
        EXPECT_EQ(bl[i].data[0], ((i + 4) % 3) * 80);
        EXPECT_EQ(bl[i].time, static_cast<uint16_t>(40 * (i + 5)));
    }
}

// A length that divides evenly by 80 must not bring a third block of pure silence.
TEST_F(Audio, PromptOf160BytesGivesTwoBlocks) {
    sb.write_file("/usr/au/p.au", bytes(160));
    ASSERT_EQ(ivr(&dev, "/usr/au/p", 0), 0);
    sb.advance(40);
    auto bl = blocks0();
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(bl[1].data[79], 159);
}

TEST_F(Audio, LanguageSuffixFirstThenAu) {
    setsyscfg("LANG", "en_US");
    sb.write_file("/usr/au/busy.en_US", std::string(10, 'E'));
    sb.write_file("/usr/au/busy.au", std::string(10, 'A'));
    uint8_t* data = nullptr;
    // The result is the length in bytes, and the buffer comes from malloc and belongs to the
    // caller, who frees it after each load.
    EXPECT_EQ(load_file("/usr/au/busy", &data, nullptr), 10);
    EXPECT_EQ(data[0], 'E');
    std::free(data);
    // An explicit language beats the setting; a missing file falls back to ".au".
    EXPECT_EQ(load_file("/usr/au/busy", &data, "zh_CN"), 10);
    EXPECT_EQ(data[0], 'A');
    std::free(data);
    ASSERT_EQ(::unlink(sb.path("/usr/au/busy.en_US").c_str()), 0);
    EXPECT_EQ(load_file("/usr/au/busy", &data, nullptr), 10);
    EXPECT_EQ(data[0], 'A');
    std::free(data);
    // A name with a dot gets no language.
    sb.write_file("/usr/au/x.y.au", "Z");
    sb.write_file("/usr/au/x.y.en_US", "L");
    EXPECT_EQ(load_file("/usr/au/x.y", &data, nullptr), 1);
    EXPECT_EQ(data[0], 'Z');
    std::free(data);
}

// ivr stops the old prompt before it knows whether the new one can be loaded, so a missing file
// leaves the line silent and the timer off. The log names the ".au" file because that is the last
// one tried.
TEST_F(Audio, MissingPromptStopsWhatPlayedAndPlaysNothing) {
    sb.write_file("/usr/au/music.au", bytes(200));
    ASSERT_EQ(ivr(&dev, "/usr/au/music", 1), 0);
    EXPECT_EQ(ivr(&dev, "/usr/au/busy", 0), -1);
    EXPECT_TRUE(sb.logged("file: /usr/au/busy.au failed!"));
    EXPECT_TRUE(sb.logged("load file /usr/au/busy failed!"));
    EXPECT_EQ(dev.play_fd, -1);
    EXPECT_EQ(audio_dev.running, 0);
    sb.advance(200);
    EXPECT_TRUE(blocks0().empty());
}

TEST_F(Audio, DigitReadOut) {
    // Each file is exactly one block filled with its own character, so the first bytes of the
    // blocks spell out what was heard.
    for (char c : std::string("0123456789")) sb.write_file(std::string("/usr/au/digit/") + c + ".au", std::string(80, c));
    sb.write_file("/usr/au/digit/dot.au", std::string(80, '.'));
    struct Case { const char* text; const char* heard; };
    // Reading ends at the first character without a recording: "12a" gives "12", and in "7-1" the
    // 1 is never reached. Only a text that yields no sound at all returns -1.
    for (const Case& c : {Case{"10.0.0.1", "10.0.0.1"}, Case{"12a", "12"}, Case{"", ""},
                          Case{"7-1", "7"}}) {
        SCOPED_TRACE(c.text);
        // Cleared for each row so that the last codec request found below belongs to this
        // read-out.
        play.requests.clear();
        int r = dsp_play_digit(&dev, c.text);
        if (c.heard[0] == '\0') {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(sb.logged("load digit failed!"));
        } else {
            EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(ctl.values(ata::board::DSP_REQ_TONE).back(), 0u);  // tone off first
        // Four ticks have room for 16 blocks, more than the eight characters of the longest text,
        // so each read-out has ended by then.
        sb.advance(40 * 4);
        EXPECT_EQ(firsts(blocks0()), c.heard);
        // Stopped when the text ran out: codec stopped, device closed, timer stopped.
        EXPECT_EQ(dev.play_fd, -1);
        EXPECT_EQ(play.values(ata::board::DSP_REQ_CODEC).back(), ata::board::DSP_CODEC_STOP);
        EXPECT_EQ(audio_dev.running, 0);
    }
}

// The language is looked up for each digit: 1 comes from the en_US file, 2 falls back to ".au",
// and 3 has neither, which ends the read-out before the 9. The call still returns 0, since the
// first digit could be played.
TEST_F(Audio, DigitsUseTheLinesLanguageAndEndAtAMissingFile) {
    sb.write_file("/usr/au/digit/1.en_US", std::string(80, 'e'));
    sb.write_file("/usr/au/digit/1.au", std::string(80, '1'));
    sb.write_file("/usr/au/digit/2.au", std::string(80, '2'));
    dev.lang.assign("en_US");
    ASSERT_EQ(dsp_play_digit(&dev, "1239"), 0);
    sb.advance(80);
    EXPECT_EQ(firsts(blocks0()), "e2");
    EXPECT_TRUE(sb.logged("load file /usr/au/digit/3 failed!"));
    EXPECT_EQ(dev.play_fd, -1);
}

TEST_F(Audio, StoppingIdleDevicesAndTheSharedTimer) {
    // Nothing ever played: nothing happens.
    EXPECT_EQ(dsp_stop_music(&dev), 0);
    EXPECT_TRUE(play.requests.empty());
    EXPECT_EQ(audio_dev.running, 0);

    sb.write_file("/usr/au/m.au", bytes(200));
    ASSERT_EQ(ivr(&dev, "/usr/au/m", 1), 0);
    ASSERT_EQ(ivr(&dev2, "/usr/au/m", 1), 0);
    sb.advance(40);
    EXPECT_EQ(blocks0().size(), 4u);
    EXPECT_EQ(play2.written().size(), 4u);
    // The timer serves both devices, so stopping one must leave it running for the other; only the
    // last stop turns it off.
    dsp_stop_music(&dev);
    EXPECT_EQ(audio_dev.running, 1);
    sb.advance(40);
    EXPECT_TRUE(blocks0().empty());
    EXPECT_EQ(play2.written().size(), 4u);
    dsp_stop_music(&dev2);
    EXPECT_EQ(audio_dev.running, 0);
}

TEST_F(Audio, DeviceThatCannotOpen) {
    audio_device lone{};
    lone.ctl_fd = -1;
    // Registering does not open the playback device, so a missing one shows up only when something
    // is to be played. Numbers 8 and -1 are refused at once.
    ASSERT_EQ(register_audio(&lone, 5), 0);  // no /dev/vpdsp5
    auto* data = static_cast<uint8_t*>(std::malloc(10));
    EXPECT_EQ(dsp_play_music(&lone, data, 10, 0), -1);
    EXPECT_EQ(lone.prompt, nullptr);  // the caller keeps its buffer
    std::free(data);
    EXPECT_EQ(dsp_play_digit(&lone, "1"), -1);
    EXPECT_EQ(lone.play_fd, -1);
    EXPECT_EQ(audio_dev.running, 0);
    EXPECT_EQ(register_audio(&lone, 8), -1);
    EXPECT_EQ(register_audio(&lone, -1), -1);

    // The codec refuses to start: a read-out gives up and closes the device again.
    sb.write_file("/usr/au/digit/1.au", "1");
    play.fail[ata::board::DSP_REQ_CODEC] = EIO;
    EXPECT_EQ(dsp_play_digit(&dev, "1"), -1);
    EXPECT_EQ(dev.play_fd, -1);
    char c;
    // A result of 0 means the other end is closed. Had only play_fd been reset and the descriptor
    // leaked, recv would return -1 instead.
    EXPECT_EQ(::recv(play.peer_fd, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(Audio, TonesAndKeyDetectionModes) {
    EXPECT_EQ(gen_tone(&dev, static_cast<int32_t>(0x80808005u)), 0);
    ASSERT_EQ(ctl.requests.size(), 1u);
    EXPECT_EQ(ctl.requests[0].number, ata::board::DSP_REQ_TONE);
    // The argument goes out low byte first, whatever the byte order of the host. The top bit is
    // set, so the value is negative as an int32_t, yet it is logged as plain hex.
    EXPECT_EQ(ctl.requests[0].arg, (std::vector<uint8_t>{0x05, 0x80, 0x80, 0x80}));
    EXPECT_EQ(dev.tone, static_cast<int32_t>(0x80808005u));
    EXPECT_TRUE(sb.logged("channel 0 gen tone: 80808005"));
    ctl.fail[ata::board::DSP_REQ_TONE] = EIO;
    EXPECT_EQ(gen_tone(&dev, 1), -1);
    // The tone is remembered only when the request succeeded, so the field still holds the earlier
    // value.
    EXPECT_EQ(dev.tone, static_cast<int32_t>(0x80808005u));

    struct Case {
        const char* endpoint;
        const char* sip_inband;
        const char* h323_inband;
        int inband;
    };
    // SIP looks only at INBAND_DTMF and H323 only at H323_INBAND_DTMF, as the rows with the other
    // key set to 1 show. Without an endpoint type the H323 key decides, and with nothing set the
    // answer is 0.
    for (const Case& c : {Case{"SIP", "1", nullptr, 1}, Case{"SIP", "0", "1", 0},
                          Case{"H323", "1", nullptr, 0}, Case{"H323", nullptr, "1", 1},
                          Case{nullptr, nullptr, "1", 1}, Case{nullptr, nullptr, nullptr, 0}}) {
        SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "-") + (c.sip_inband ? c.sip_inband : "-") +
                     (c.h323_inband ? c.h323_inband : "-"));
        for (auto [k, v] : {std::pair{"ENDPOINT_TYPE", c.endpoint}, std::pair{"INBAND_DTMF", c.sip_inband},
                            std::pair{"H323_INBAND_DTMF", c.h323_inband}}) {
            // Null removes the key, so that a value from the row before cannot decide this one.
            if (v != nullptr) setsyscfg(k, v); else unsetsyscfg(k);
        }
        EXPECT_EQ(inband_dtmf(), c.inband);
        ctl.requests.clear();
        dtmf_decode_detect(dev.ctl_fd, 1);
        dtmf_decode_detect(dev.ctl_fd, 0);
        // Switching on makes three requests, 2, 0 and 1. Switching off begins with the same 2 and
        // 0, and its last request depends on inband_dtmf: 3 when that is 1, otherwise 7.
        EXPECT_EQ(ctl.values(ata::board::DSP_REQ_KEY_MODE),
                  (std::vector<uint32_t>{2, 0, 1, 2, 0, c.inband ? 3u : 7u}));
    }
    // A failing request is logged and the next ones are still made.
    ctl.fail[ata::board::DSP_REQ_KEY_MODE] = EIO;
    ctl.requests.clear();
    dtmf_decode_detect(dev.ctl_fd, 1);
    EXPECT_EQ(ctl.count(ata::board::DSP_REQ_KEY_MODE), 3);
}

}  // namespace
