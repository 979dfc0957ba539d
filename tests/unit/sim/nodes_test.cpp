// The simulated nodes, opened and driven through the daemon's own device layer against the real
// atasim process; what atasim understood is asked through its control socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "audio_gen.hpp"
#include "platform/device.hpp"
#include "sim_fixture.hpp"

namespace {

struct sim_nodes : ::testing::Test {
    ata::test::sandbox box;
    simtest::running_atasim sim;
    void SetUp() override { ASSERT_TRUE(sim.start(box.root, {"--lines", "2"})); }

    // One record, waiting for it as the daemon's loop would (readiness, then one read).
    std::string record(int fd, int timeout_ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return "";
        char buf[256];
        ssize_t n = ata::dev_read(fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

int ioctl32(int fd, uint32_t req, uint32_t v) { return ata::dev_ioctl(fd, req, &v, sizeof v); }

TEST_F(sim_nodes, control_requests_are_decoded_and_answered) {
    int fd = ata::dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl32(fd, 0x40045601, 0x80808005u), 0);
    for (uint32_t m : {2u, 0u, 7u}) EXPECT_EQ(ioctl32(fd, 0x4004560F, m), 0);
    unsigned char cfg[8] = {0, 0, 0xC0, 0x03, 0, 0, 0, 0};
    EXPECT_EQ(ata::dev_ioctl(fd, 0x40045648, cfg, sizeof cfg), 0);
    EXPECT_EQ(ioctl32(fd, 0x4004563D, 287), 0);

    // Pin-bank reads return the state the simulation was given, in the out half of the record.
    EXPECT_EQ(sim.ctl("bank 0 0x1234"), "");
    uint16_t bank[2] = {160, 0};
    EXPECT_EQ(ata::dev_ioctl(fd, 0x40045652, bank, sizeof bank), 0);
    EXPECT_EQ(bank[0], 160);
    EXPECT_EQ(bank[1], 0x1234);

    // A request the driver does not know fails as an ioctl does.
    uint32_t v = 0;
    errno = 0;
    EXPECT_EQ(ata::dev_ioctl(fd, 0x40045699, &v, sizeof v), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint16_t half = 1;
    errno = 0;
    EXPECT_EQ(ata::dev_ioctl(fd, 0x40045601, &half, sizeof half), -1) << "a tone word is 4 bytes";
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(sim.ctl("tone 0"), "tone=0x80808005 dial tone for GSM dialling\n");
    EXPECT_EQ(sim.ctl("detect 0"), "detect=7 keys, in-band passed on, relayed out of band\nlast=2,0,7\n");
    std::string pins = sim.ctl("pins");
    EXPECT_NE(pins.find("dsp0_config=1 ok"), std::string::npos) << pins;
    EXPECT_NE(pins.find("dsp0_bank_reads=1"), std::string::npos) << pins;
    EXPECT_NE(pins.find("dsp0_mic_gain=287"), std::string::npos) << pins;
    ata::dev_close(fd);
}

TEST_F(sim_nodes, key_reports_arrive_as_press_then_release_records) {
    int fd = ata::dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct {
        const char* key;
        int code;
    } cases[] = {{"5", 5}, {"*", 10}, {"#", 11}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(sim.ctl(std::string("key 1 ") + c.key), "");
        std::string press = record(fd);
        ASSERT_GE(press.size(), 8u);
        EXPECT_EQ(static_cast<unsigned char>(press[0]), 0xEA);
        EXPECT_EQ(press[1] & 0x10, 0);
        EXPECT_EQ(press[6], c.code);
        EXPECT_EQ(press[7], 0);
        std::string release = record(fd);
        ASSERT_GE(release.size(), 8u);
        EXPECT_NE(release[1] & 0x10, 0);
    }
    EXPECT_EQ(sim.ctl("key 1 x").rfind("ERR", 0), 0u);
    EXPECT_EQ(sim.ctl("key 0 5").rfind("ERR", 0), 0u) << "line 0's node is not open";
    ata::dev_close(fd);
}

TEST_F(sim_nodes, gpio_reads_writes_and_interrupts) {
    int fd = ata::dev_open("/dev/gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim.ctl("gpio set 7 1"), "");
    int32_t rd[2] = {7, 0xFF};
    EXPECT_EQ(ata::dev_ioctl(fd, 0, rd, sizeof rd), 0);
    EXPECT_EQ(rd[1] & 0xFF, 1);
    int32_t wr[2] = {5, 1};
    EXPECT_EQ(ata::dev_ioctl(fd, 1, wr, sizeof wr), 0);
    int32_t irq[2] = {1 << 7, 1};
    EXPECT_EQ(ata::dev_ioctl(fd, 0x80, irq, sizeof irq), 0);
    EXPECT_EQ(ioctl32(fd, 0x81, 1), 0);
    EXPECT_EQ(ioctl32(fd, 0x83, 10), 0);
    std::string pins = sim.ctl("pins");
    for (const char* want : {"gpio_out5=1", "irq_mask=0x80", "irq_enable=1", "irq_params=1,10"})
        EXPECT_NE(pins.find(want), std::string::npos) << want << "\n" << pins;

    EXPECT_EQ(sim.ctl("gpio irq 9"), "");
    std::string rec = record(fd);
    ASSERT_EQ(rec.size(), 4u);
    int32_t value = 0;
    std::memcpy(&value, rec.data(), 4);
    EXPECT_EQ(value, 9);

    // A status pin that beats: records keep coming until stopped.
    EXPECT_EQ(sim.ctl("gpio beat 50"), "");
    EXPECT_EQ(record(fd).size(), 4u);
    EXPECT_EQ(record(fd).size(), 4u);
    EXPECT_EQ(sim.ctl("gpio beat 0"), "");
    while (!record(fd, 100).empty()) {
    }
    EXPECT_EQ(record(fd, 200), "");
    ata::dev_close(fd);
}

// A playback block as the daemon builds it: prompt bytes 2w and 2w+1 in word w, swapped.
std::string block(uint8_t seq, uint16_t time, const std::vector<uint8_t>& file, size_t off) {
    uint8_t chunk[80];
    std::memset(chunk, 0xD5, sizeof chunk);
    for (size_t i = 0; i < 80 && off + i < file.size(); ++i) chunk[i] = file[off + i];
    return sim::audio_block(seq, time, chunk);
}

std::vector<uint8_t> read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> v;
    if (f == nullptr) return v;
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return v;
}

TEST_F(sim_nodes, playback_blocks_are_counted_checked_and_the_prompt_named) {
    std::vector<uint8_t> busy = read_file(box.path("/usr/au/busy.en_US"));
    ASSERT_GT(busy.size(), 800u);
    int fd = ata::dev_open("/dev/vpdsp0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl32(fd, 0x40045609, 0x10050), 0);
    uint8_t seq = 0;
    uint16_t time = 0;
    for (size_t off = 0; off < 800; off += 80) {
        time = static_cast<uint16_t>(time + 40);
        std::string b = block(seq++, time, busy, off);
        ASSERT_EQ(ata::dev_write(fd, b.data(), b.size()), 128);
    }
    std::string counted = sim.ctl("blocks 0");
    EXPECT_NE(counted.find("blocks=10\nerrors=0\nheader=0\nsequence=0\ntime=0\npayload=0\n"),
              std::string::npos)
        << counted;
    std::string p = sim.ctl("prompt 0");
    EXPECT_NE(p.find("prompt=busy\nfile=busy.en_US"), std::string::npos) << p;

    // A skipped sequence number and a block of bytes from no prompt are both caught.
    time = static_cast<uint16_t>(time + 40);
    std::string skipped = block(static_cast<uint8_t>(seq + 1), time, busy, 800);
    ata::dev_write(fd, skipped.data(), skipped.size());
    std::vector<uint8_t> noise(80, 0x12);
    time = static_cast<uint16_t>(time + 40);
    std::string foreign = block(static_cast<uint8_t>(seq + 2), time, noise, 0);
    ata::dev_write(fd, foreign.data(), foreign.size());
    std::string short_block = foreign.substr(0, 100);
    ata::dev_write(fd, short_block.data(), short_block.size());
    counted = sim.ctl("blocks 0");
    EXPECT_NE(counted.find("blocks=13\nerrors=3\nheader=1\nsequence=1\ntime=0\npayload=1\n"),
              std::string::npos)
        << counted;
    EXPECT_EQ(ioctl32(fd, 0x40045609, 0xFF0000), 0);
    ata::dev_close(fd);
}

// Power of one frequency in the samples (Goertzel).
double power(const std::vector<int16_t>& x, double hz) {
    double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
    for (int16_t v : x) {
        double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST_F(sim_nodes, dtmf_digits_stream_to_the_reader_of_vpdsp1) {
    int fd = ata::dev_open("/dev/vpdsp1", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl32(fd, 0x40045609, 0x10050), 0);
    EXPECT_EQ(sim.ctl("dtmf 9 amp 6000 on 200 off 50"), "");
    // Collect samples until the tone has come and gone (silence streams before and after).
    std::vector<int16_t> tone;
    int silent_after = 0;
    uint8_t last_seq = 0;
    bool first = true;
    for (int blocks = 0; blocks < 300 && silent_after < 5; ++blocks) {
        std::string b = record(fd);
        ASSERT_EQ(b.size(), 128u);
        ASSERT_EQ(b[0], 1);
        ASSERT_EQ(b[2], 40);
        uint8_t seq = static_cast<uint8_t>(b[3]);
        if (!first) {
            EXPECT_EQ(seq, static_cast<uint8_t>(last_seq + 1));
        }
        first = false;
        last_seq = seq;
        bool loud = false;
        std::vector<int16_t> s;
        for (int w = 0; w < 40; ++w) {
            // The earlier sample of each word is its high byte.
            s.push_back(sim::alaw_to_linear(static_cast<uint8_t>(b[7 + 2 * w])));
            s.push_back(sim::alaw_to_linear(static_cast<uint8_t>(b[6 + 2 * w])));
        }
        for (int16_t v : s) loud = loud || std::abs(v) > 1000;
        if (loud) {
            tone.insert(tone.end(), s.begin(), s.end());
        } else if (!tone.empty()) {
            ++silent_after;
        }
    }
    // 200 ms of "9": 852 Hz and 1477 Hz, and little of any other key frequency.
    EXPECT_NEAR(static_cast<double>(tone.size()), 1600.0, 160.0);
    double row = power(tone, 852), col = power(tone, 1477);
    for (double other : {697.0, 770.0, 941.0, 1209.0, 1336.0, 1633.0}) {
        EXPECT_GT(row, 50 * power(tone, other)) << other;
        EXPECT_GT(col, 50 * power(tone, other)) << other;
    }
    ata::dev_close(fd);
}

TEST_F(sim_nodes, control_socket_reports_errors_and_absence) {
    EXPECT_EQ(sim.ctl("frobnicate"), "ERR unknown command 'frobnicate' (try help)\n");
    EXPECT_EQ(sim.ctl("mg 9 hello").rfind("ERR bad line '9'", 0), 0u);
    EXPECT_EQ(sim.ctl("set SIM_TEST_KEY \"two words\""), "");
    EXPECT_EQ(sim.ctl("get SIM_TEST_KEY"), "SIM_TEST_KEY=two words\n");
    EXPECT_NE(sim.ctl("help").find("ring NUMBER"), std::string::npos);
    EXPECT_EQ(sim.ctl("ring 5551234"), "");
    EXPECT_EQ(sim.ctl("ring 5550000"), "ERR the module has a call (ringing)\n");
    EXPECT_EQ(sim.ctl("answer"), "ERR no dialled call to answer\n");
    EXPECT_EQ(sim.ctl("hangup"), "");
    EXPECT_EQ(sim.ctl("hangup"), "ERR no call\n");
    std::string answer;
    EXPECT_EQ(sim::ctl_send(box.root + "/nowhere", "status", &answer), 2);
}

}  // namespace

namespace {

// The one audio stream of /dev/vpdsp1 goes to one reader only, the last read-only open (the
// software detector of the last line); a stream split or doubled over several opens would feed
// one detector the same samples twice.
TEST_F(sim_nodes, audio_stream_goes_to_the_last_read_only_open) {
    int first = ata::dev_open("/dev/vpdsp1", O_RDONLY);
    int player = ata::dev_open("/dev/vpdsp1", O_RDWR);
    int last = ata::dev_open("/dev/vpdsp1", O_RDONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(player, 0);
    ASSERT_GE(last, 0);
    EXPECT_EQ(record(last).size(), 128u);
    EXPECT_EQ(record(last).size(), 128u);
    EXPECT_EQ(record(first, 100), "");
    EXPECT_EQ(record(player, 100), "");
    // With the last reader gone the stream moves to the one before.
    ata::dev_close(last);
    EXPECT_EQ(record(first).size(), 128u);
    ata::dev_close(first);
    ata::dev_close(player);
}

}  // namespace

namespace {

int connect_node(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string hello(uint32_t magic, uint32_t role, uint32_t session) {
    uint32_t h[4] = {magic, role, O_RDWR, session};
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// The server side of the node protocol against a client that is not the daemon's layer.
TEST_F(sim_nodes, protocol_errors_get_an_answer_or_a_closed_connection) {
    std::string path = box.path("/dev/vpdspctl0");
    int data = connect_node(path), ctl = connect_node(path);
    ASSERT_GE(data, 0);
    ASSERT_GE(ctl, 0);
    std::string h = hello(0x45444f4e, 0, 77);
    ASSERT_EQ(::send(data, h.data(), h.size(), 0), 16);
    h = hello(0x45444f4e, 1, 77);
    ASSERT_EQ(::send(ctl, h.data(), h.size(), 0), 16);
    // Too short to be a request: one failure reply all the same.
    ASSERT_EQ(::send(ctl, "abc", 3, 0), 3);
    int32_t want[3] = {-1, EINVAL, 0};
    EXPECT_EQ(record(ctl), std::string(reinterpret_cast<const char*>(want), sizeof want));
    // A tone request laid out by hand: result 0, errno 0, the 4 argument bytes back.
    uint32_t req[3] = {0x40045601, 4, 0x80000000u};
    ASSERT_EQ(::send(ctl, req, sizeof req, 0), 12);
    std::string r = record(ctl);
    ASSERT_EQ(r.size(), 16u);
    int32_t got[4];
    std::memcpy(got, r.data(), 16);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 4);
    EXPECT_EQ(static_cast<uint32_t>(got[3]), 0x80000000u);
    // Closing one connection closes the node for both.
    ::close(data);
    char b[8];
    pollfd p{ctl, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::recv(ctl, b, sizeof b, 0), 0);
    ::close(ctl);

    // A connection whose first packet is no hello is closed.
    int bad = connect_node(path);
    ASSERT_GE(bad, 0);
    h = hello(0x12345678, 0, 5);
    ASSERT_EQ(::send(bad, h.data(), h.size(), 0), 16);
    p = {bad, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::recv(bad, b, sizeof b, 0), 0);
    ::close(bad);
}

}  // namespace
