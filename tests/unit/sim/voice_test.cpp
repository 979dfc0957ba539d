// The module's voice port: which commands switch the PCM, frames of 20 ms only while it is on,
// and numbered frames looped back counted without loss, repeat or reordering.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sandbox.hpp"
#include "voice.hpp"

namespace {

TEST(sim_voice, pcm_commands) {
    EXPECT_EQ(sim::pcm_command("AT+CPCMREG=1"), 1);
    EXPECT_EQ(sim::pcm_command("AT+CPCMREG=0"), 0);
    EXPECT_EQ(sim::pcm_command("AT+QPCMV=1,0"), 1);
    EXPECT_EQ(sim::pcm_command("AT+QPCMV=1,2"), 1);
    EXPECT_EQ(sim::pcm_command("AT+QPCMV=0"), 0);
    EXPECT_EQ(sim::pcm_command("AT+CPCMREG?"), -1);
    EXPECT_EQ(sim::pcm_command("ATA"), -1);
}

TEST(sim_voice, frames_while_on_and_numbered_frames_looped_back) {
    ata::test::sandbox box;
    box.mkdirs("/dev");
    sim::loop l;
    sim::journal j;
    sim::voice_port v(l, j, box.root);
    std::string err;
    ASSERT_TRUE(v.start(&err)) << err;
    // The far end of the port: the gateway's side, which loops every frame back.
    const int fd = ::open(box.path("/dev/ttyUSB4").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    l.run_until([] { return false; }, 100);
    char buf[4096];
    EXPECT_LT(::read(fd, buf, sizeof buf), 0);  // PCM off: nothing
    v.set_pcm(true, "AT+CPCMREG=1");
    v.seq();
    // Looped back in odd-sized pieces: frames are cut from the stream, not from the reads.
    int64_t looped = 0;
    l.run_until(
        [&] {
            const ssize_t n = ::read(fd, buf, 333);
            if (n > 0) {
                looped += n;
                EXPECT_EQ(::write(fd, buf, static_cast<size_t>(n)), n);
            }
            return v.frames_out() >= 50;
        },
        3000);
    l.run_until([] { return false; }, 100);
    EXPECT_GE(v.frames_out(), 50);
    const sim::seq_stats s = v.seq_result();
    EXPECT_GE(s.received, 45);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(s.repeated, 0);
    EXPECT_EQ(s.reordered, 0);
    EXPECT_GE(s.delay_avg_ms, 0);
    // A tone heard: the share of its frequency.
    v.tone(1000, 8000, 0);
    l.run_until(
        [&] {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                EXPECT_EQ(::write(fd, buf, static_cast<size_t>(n)), n);
            }
            return false;
        },
        400);
    double rms = 0;
    EXPECT_GT(v.hears(1000, 200, &rms), 0.9);
    EXPECT_GT(rms, 4000);
    EXPECT_LT(v.hears(425, 200, &rms), 0.05);
    v.set_pcm(false, "AT+CPCMREG=0");
    const int64_t out = v.frames_out();
    l.run_until([] { return false; }, 100);
    EXPECT_EQ(v.frames_out(), out);
    ::close(fd);
}

}  // namespace
