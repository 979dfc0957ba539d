// Star codes: which address is read out, in which language, and what is not a code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel/fxo.hpp"
#include "channel/star.hpp"
#include "media/audio.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// Answers each request with 0, so the code under test takes every device call as done; only codec
// requests leave a trace. One instance stands for the audio node and another for the control node.
struct codec_double : ata::device_double {
    std::vector<uint32_t> codec;  // values of the codec requests
    int on_ioctl(uint32_t request, void* arg, size_t arg_len, int*) override {
        if (request == ata::board::DSP_REQ_CODEC && arg_len == 4) {
            const auto* b = static_cast<const uint8_t*>(arg);
            // Rebuilds the value from little-endian bytes whatever the host's order: 02 01 00 00
            // gives 0x0102. The top byte is widened to unsigned before its shift, because shifting
            // an int by 24 could reach the sign bit.
            codec.push_back(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
        }
        return 0;
    }
};

// One prompt byte per character and language, so the blocks on the device tell both apart.
uint8_t prompt_byte(char c, const std::string& lang) {
    // English prompts take 0x40 to 0x4A and the others 0x10 to 0x1A, with the dot last. The ranges
    // do not meet, so '7' is 0x47 in en_US and 0x17 in zh_CN.
    const uint8_t base = lang == "en_US" ? 0x40 : 0x10;
    return static_cast<uint8_t>(base + (c == '.' ? 10 : c - '0'));
}

struct StarCommands : ::testing::Test {
    ata::test::sandbox sb;
    codec_double dsp;
    codec_double ctl;  // the line's control device, for the tone requests
    // Filled by hand in SetUp instead of being created as a full line: only the id and the control
    // descriptor are set before the audio part is registered.
    fxo_channel ch{};

    void SetUp() override {
        for (const char* lang : {"zh_CN", "en_US"}) {
            for (char c : std::string("0123456789.")) {
                const std::string name = c == '.' ? "dot" : std::string(1, c);
                // Each prompt is 80 copies of a single byte, in files such as dot.en_US, so any
                // byte of a block identifies its character and language.
                sb.write_file("/usr/au/digit/" + name + "." + lang,
                              std::string(80, static_cast<char>(prompt_byte(c, lang))));
            }
        }
        // The doubles have to be installed before dev_open below, which opens the control node by
        // its path.
        ata::install_device_double("/dev/vpdsp0", &dsp);
        ata::install_device_double("/dev/vpdspctl0", &ctl);
        audio_dev_init();
        ch.id = 0;
        ch.audio.ctl_fd = ata::dev_open("/dev/vpdspctl0", O_RDWR);
        ASSERT_GE(ch.audio.ctl_fd, 0);
        ASSERT_EQ(register_audio(&ch.audio, 0), 0);
        // Rows override the host's live interface values, so the cases do not depend on it.
        ASSERT_EQ(setsyscfg("@ppp0_ip", ""), 0);
        ASSERT_EQ(setsyscfg("@eth1_ip", ""), 0);
    }
    void TearDown() override {
        // Playback is stopped while the control descriptor is still open. The doubles go last,
        // since they were installed by address and are members that die with the fixture.
        dsp_stop_music(&ch.audio);
        ata::dev_close(ch.audio.ctl_fd);
        ata::remove_device_doubles();
    }

    // Streams the read-out to its end and returns the language-coded bytes, one per prompt.
    std::vector<uint8_t> played() {
        sb.advance(40 * 20);
        std::vector<uint8_t> out;
        uint8_t block[256];
        for (;;) {
            const ssize_t n = recv(dsp.peer_fd, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0) break;
            EXPECT_EQ(n, AUDIO_BLOCK_BYTES);
            // One byte is kept per block, so the result matches expected() only if each character
            // arrives as exactly one block.
            out.push_back(block[6]);
        }
        return out;
    }
    // "1.2" in en_US becomes 0x41, 0x4A, 0x42.
    static std::vector<uint8_t> expected(const std::string& text, const std::string& lang) {
        std::vector<uint8_t> v;
        for (char c : text) v.push_back(prompt_byte(c, lang));
        return v;
    }
};

TEST_F(StarCommands, ReadsTheAddressInTheCodesLanguage) {
    struct row {
        const char* code;
        std::vector<std::pair<const char*, const char*>> settings;
        const char* address;
        const char* lang;
    };
    // The *02 row with two addresses sets the PPP one as well, to prove that this code reads eth1
    // and does not prefer PPP.
    const std::vector<row> rows = {
        // the PPP address wins even when a LAN port is named
        {"*01", {{"@ppp0_ip", "10.0.0.7"}, {"LAN_PORT_DEV", "eth0"}, {"@eth0_ip", "1.2.3.4"}},
         "10.0.0.7", "en_US"},
        {"*00", {{"@ppp0_ip", "10.0.0.7"}}, "10.0.0.7", "zh_CN"},
        // no PPP address: the LAN port's, formed from its name
        {"*00", {{"LAN_PORT_DEV", "eth0"}, {"@eth0_ip", "192.168.1.20"}}, "192.168.1.20",
         "zh_CN"},
        {"*01", {{"LAN_PORT_DEV", "wan9"}, {"@wan9_ip", "172.16.0.1"}}, "172.16.0.1", "en_US"},
        // neither: "0"
        {"*01", {}, "0", "en_US"},
        {"*00", {{"LAN_PORT_DEV", ""}, {"@_ip", "9.9.9.9"}}, "0", "zh_CN"},
        {"*02", {{"@eth1_ip", "10.1.1.1"}, {"@ppp0_ip", "10.0.0.7"}}, "10.1.1.1", "zh_CN"},
        {"*02", {}, "0", "zh_CN"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.code) + " -> " + r.address);
        // Settings outlive a row, so the keys that choose the address are reset first. @eth0_ip
        // and @wan9_ip may linger from earlier rows, but they are reached only through
        // LAN_PORT_DEV, which is unset here.
        ASSERT_EQ(setsyscfg("@ppp0_ip", ""), 0);
        ASSERT_EQ(setsyscfg("@eth1_ip", ""), 0);
        unsetsyscfg("LAN_PORT_DEV");
        for (const auto& [k, v] : r.settings) ASSERT_EQ(setsyscfg(k, v), 0);
        dsp.codec.clear();
        EXPECT_EQ(handle_star_cmd(&ch, r.code), 2);
        EXPECT_EQ(ch.audio.lang.view(), r.lang);
        EXPECT_EQ(ch.audio.digits.view(), r.address);
        ASSERT_FALSE(dsp.codec.empty());
        EXPECT_EQ(dsp.codec.front(), ata::board::DSP_CODEC_START);
        // Reading the blocks also empties the device queue, so the next row starts without
        // leftovers.
        EXPECT_EQ(played(), expected(r.address, r.lang));
    }
}

TEST_F(StarCommands, LiveInterfaceValueWhenNoRowOverridesIt) {
    // No @lo_ip row is set, so the address has to come from the host's loopback interface.
    ASSERT_EQ(setsyscfg("LAN_PORT_DEV", "lo"), 0);
    EXPECT_EQ(handle_star_cmd(&ch, "*00"), 2);
    EXPECT_EQ(ch.audio.digits.view(), "127.0.0.1");
}

TEST_F(StarCommands, OtherNumbersAreNotCodes) {
    ch.audio.lang.assign("en_US");
    // The match is on the whole string: longer numbers that begin with a code, and codes with a
    // space on either side, return 0 and leave the line's language and digits alone.
    for (const char* n : {"*03", "*0", "*000", "*1", "00", "", "*01 ", " *01", "*010"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(handle_star_cmd(&ch, n), 0);
    }
    EXPECT_EQ(ch.audio.lang.view(), "en_US");
    EXPECT_TRUE(ch.audio.digits.empty());
    EXPECT_TRUE(dsp.codec.empty());  // nothing was started
}

TEST_F(StarCommands, LanguageStaysUntilTheNextCode) {
    ASSERT_EQ(setsyscfg("@ppp0_ip", "10.0.0.7"), 0);
    EXPECT_EQ(handle_star_cmd(&ch, "*01"), 2);
    // The first read-out is drained here, otherwise its blocks would precede those of "12" in the
    // comparison below.
    played();
    EXPECT_EQ(ch.audio.lang.view(), "en_US");
    // A later read-out on the line, not started by a code, still speaks English.
    dsp_play_digit(&ch.audio, "12");
    EXPECT_EQ(played(), expected("12", "en_US"));
    EXPECT_EQ(handle_star_cmd(&ch, "*00"), 2);
    EXPECT_EQ(ch.audio.lang.view(), "zh_CN");
}

TEST_F(StarCommands, AddressIsCutTo31Characters) {
    // 35 characters long. The first 31 are two groups of ten with their dots, which make 22, and
    // then nine of the ten 3s.
    const std::string longer = "1111111111.2222222222.3333333333.44";
    ASSERT_EQ(setsyscfg("@ppp0_ip", longer.c_str()), 0);
    EXPECT_EQ(handle_star_cmd(&ch, "*01"), 2);
    EXPECT_EQ(ch.audio.digits.view(), longer.substr(0, 31));
}

TEST_F(StarCommands, NullLanguageTakesTheSetting) {
    ASSERT_EQ(setsyscfg("@eth1_ip", "1.2"), 0);
    ASSERT_EQ(setsyscfg("LANG", "en_US"), 0);
    get_ip_addr(&ch, "@eth1_ip", nullptr);
    EXPECT_EQ(ch.audio.lang.view(), "en_US");
    EXPECT_EQ(played(), expected("1.2", "en_US"));
    // With the setting gone the language becomes empty; the en_US of the previous call is not
    // kept.
    ASSERT_EQ(unsetsyscfg("LANG"), 0);
    get_ip_addr(&ch, "@eth1_ip", nullptr);
    EXPECT_TRUE(ch.audio.lang.empty());
}

}  // namespace
