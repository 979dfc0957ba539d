// A call's media on the framework's manual clock: the packets toward the peer (a real UDP socket
// on loopback) come one frame time apart as the clock moves and never before, at the peer's
// ptime, with a tone's audio, keys as RFC 4733 events, a feeder taking the clock over; and the
// peer's silence counted on the same clock, ended by a packet libre delivers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mg/media.hpp"
#include "mg/tone.hpp"
#include "platform/framework.hpp"
#include "mg_testing.hpp"
#include "sandbox.hpp"

extern "C" {
#include <re.h>
#include <rem.h>
}
#undef min
#undef max

namespace {

using mg_testing::libre_turn;
using mg_testing::share;

using ata::mg::call_media;

struct rtp_packet {
    bool marker = false;
    int pt = -1;
    uint16_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> payload;
};



struct media_fixture : ::testing::Test {
    ata::test::sandbox box;
    int peer = -1;
    uint16_t peer_port = 0;
    call_media* m = nullptr;
    ata::mg::tone_gen tone;
    bool with_source = false;
    std::vector<char> keys;

    static bool source(void* ctx, int16_t* frame) {
        auto* f = static_cast<media_fixture*>(ctx);
        if (!f->with_source) return false;
        std::memset(frame, 0, ata::mg::kFrameSamples * sizeof(int16_t));
        return ata::mg::tone_mix(f->tone, ata::mg::tone_to::voip, frame, ata::mg::kFrameSamples);
    }
    static void key(void* ctx, char k) { static_cast<media_fixture*>(ctx)->keys.push_back(k); }

    void SetUp() override {
        static const int init = libre_init();
        ASSERT_EQ(init, 0);
        peer = mg_testing::udp_socket(&peer_port);
        ASSERT_GE(peer, 0);
        sa laddr;
        sa_set_str(&laddr, "127.0.0.1", 0);
        ata::mg::media_hooks h;
        h.ctx = this;
        h.key = key;
        h.source = source;
        m = ata::mg::media_create(&laddr, h);
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override {
        ata::mg::media_destroy(m);
        if (peer >= 0) close(peer);
    }

    // The peer's offer: PCMU, and the events unless events is false.
    std::string offer(const std::string& extra = "", bool events = true) const {
        std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        s += "m=audio " + std::to_string(peer_port) + " RTP/AVP 0" + (events ? " 101" : "") + "\r\n";
        s += "a=rtpmap:0 PCMU/8000\r\n";
        if (events) s += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
        return s + extra;
    }
    // Takes the peer's offer; the media's own RTP port, from its answer.
    uint16_t take(const std::string& sdp) {
        mbuf* in = mbuf_alloc(sdp.size());
        mbuf_write_str(in, sdp.c_str());
        in->pos = 0;
        mbuf* answer = nullptr;
        const bool ok = ata::mg::media_take_offer(m, in, &answer);
        mem_deref(in);
        EXPECT_TRUE(ok);
        if (!ok || answer == nullptr) return 0;
        const std::string text(reinterpret_cast<const char*>(answer->buf), answer->end);
        mem_deref(answer);
        const size_t at = text.find("m=audio ");
        return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(at + 8)));
    }
    std::vector<rtp_packet> received() {
        std::vector<rtp_packet> out;
        uint8_t b[2048];
        for (;;) {
            const ssize_t n = recv(peer, b, sizeof b, 0);
            if (n < 0) break;
            if (n < 12) continue;
            rtp_packet p;
            p.marker = (b[1] & 0x80) != 0;
            p.pt = b[1] & 0x7f;
            p.seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
            p.ts = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                   static_cast<uint32_t>(b[6]) << 8 | b[7];
            p.payload.assign(b + 12, b + n);
            out.push_back(p);
        }
        return out;
    }
    // The packets that came while the clock moved ms, one step of step_ms at a time.
    std::vector<rtp_packet> run(int ms, int step_ms = 1) {
        std::vector<rtp_packet> all;
        for (int t = 0; t < ms; t += step_ms) {
            box.advance(step_ms);
            for (rtp_packet& p : received()) all.push_back(p);
        }
        return all;
    }
};

TEST_F(media_fixture, packets_go_at_the_peers_ptime_as_the_manual_clock_moves) {
    // Before the peer's offer nobody is there to send to.
    EXPECT_TRUE(run(200).empty());
    struct row {
        const char* name;
        const char* ptime;     // the offer's attribute, "" none
        int interval_ms;       // between packets
        size_t bytes;          // of G.711, one a sample
    };
    const row rows[] = {
        {"no ptime: 20 ms", "", 20, 160},
        {"40 ms", "a=ptime:40\r\n", 40, 320},
        {"60 ms", "a=ptime:60\r\n", 60, 480},
        {"out of range: 20 ms", "a=ptime:5\r\n", 20, 160},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        ASSERT_NE(take(offer(r.ptime)), 0);
        // Nothing until the frames of one packet are there; then one packet per interval, at
        // its instant, as the clock is moved a millisecond at a time.
        std::vector<int> at;
        std::vector<rtp_packet> all;
        for (int t = 1; t <= 600; ++t) {
            box.advance(1);
            for (rtp_packet& p : received()) {
                at.push_back(t);
                all.push_back(p);
            }
        }
        ASSERT_EQ(all.size(), static_cast<size_t>(600 / r.interval_ms));
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(at[i], static_cast<int>(i + 1) * r.interval_ms) << i;
            EXPECT_EQ(all[i].pt, 0);
            EXPECT_EQ(all[i].payload.size(), r.bytes);
            EXPECT_EQ(all[i].marker, i == 0);
            if (i == 0) continue;
            EXPECT_EQ(static_cast<uint16_t>(all[i].seq - all[i - 1].seq), 1);
            EXPECT_EQ(all[i].ts - all[i - 1].ts, r.bytes);
        }
    }
}

TEST_F(media_fixture, a_tone_is_paced_by_the_clock_and_heard_by_the_peer) {
    ASSERT_NE(take(offer()), 0);
    tone_set(tone, 0x80808005u);  // the VoIP caller's dial tone, 440 Hz
    with_source = true;
    const std::vector<rtp_packet> all = run(1000, 20);
    ASSERT_EQ(all.size(), 50u);  // a second of frames
    std::vector<int16_t> heard;
    for (const rtp_packet& p : all)
        for (uint8_t b : p.payload) heard.push_back(g711_ulaw2pcm(b));
    EXPECT_GT(share(heard, 440), 0.3);
    EXPECT_LT(share(heard, 1400), 0.05);
    // The tone ends: silence follows at the same pace.
    with_source = false;
    const std::vector<rtp_packet> after = run(200, 20);
    ASSERT_EQ(after.size(), 10u);
    for (const rtp_packet& p : after)
        for (uint8_t b : p.payload) ASSERT_EQ(b, g711_pcm2ulaw(0));
}

TEST_F(media_fixture, a_key_takes_the_frames_of_its_time_as_events) {
    ASSERT_NE(take(offer()), 0);
    std::vector<rtp_packet> all = run(100, 20);
    ASSERT_EQ(all.size(), 5u);
    ata::mg::media_send_key(m, '5');
    for (rtp_packet& p : run(400, 20)) all.push_back(p);
    // One packet a frame all the same: the audio, the event in its place, the audio again.
    ASSERT_EQ(all.size(), 25u);
    // libre's events last nine frames at least, their end told three times; the first packet
    // has the marker, all share one time stamp, the duration grows a frame a packet.
    const size_t first = 5;
    const size_t last = first + 9 + 3 - 1;
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < first || i > last) {
            EXPECT_EQ(all[i].pt, 0);
            continue;
        }
        ASSERT_EQ(all[i].pt, 101);
        EXPECT_EQ(all[i].marker, i == first);
        EXPECT_EQ(all[i].ts, all[first].ts);
        ASSERT_EQ(all[i].payload.size(), 4u);
        EXPECT_EQ(all[i].payload[0], 5);                            // event '5'
        EXPECT_EQ((all[i].payload[1] & 0x80) != 0, i >= first + 9);  // the end bit
        const unsigned duration = static_cast<unsigned>(all[i].payload[2] << 8 | all[i].payload[3]);
        EXPECT_EQ(duration, 160u * static_cast<unsigned>(std::min<size_t>(i - first + 1, 9)));
    }
    // The event's time passes for the audio too: the frames it took are skipped over.
    EXPECT_EQ(all[first].ts - all[first - 1].ts, 160u);
    EXPECT_EQ(all[last + 1].ts - all[first - 1].ts, (last + 1 - (first - 1)) * 160u);
    EXPECT_EQ(ata::mg::media_get_stats(m).keys_sent, 1u);

    // A peer without events gets no key and says so.
    TearDown();
    SetUp();
    ASSERT_NE(take(offer("", false)), 0);
    ata::mg::media_send_key(m, '7');
    for (const rtp_packet& p : run(200, 20)) EXPECT_EQ(p.pt, 0);
    EXPECT_TRUE(box.logged("key not sent: the peer takes no telephone events"));
}

TEST_F(media_fixture, a_feeder_takes_the_clock_over_and_gives_it_back) {
    ASSERT_NE(take(offer()), 0);
    int16_t frame[ata::mg::kFrameSamples];
    for (int i = 0; i < ata::mg::kFrameSamples; ++i) frame[i] = static_cast<int16_t>(i % 2 != 0 ? 3000 : -3000);
    // The feeder's frames go at once, each when it comes; the own schedule sends nothing beside
    // them, even though the feeder runs a little slow.
    std::vector<rtp_packet> fed;
    for (int i = 0; i < 20; ++i) {
        ata::mg::media_send_frame(m, frame);
        std::vector<rtp_packet> now = received();
        ASSERT_EQ(now.size(), 1u) << i;
        fed.push_back(now[0]);
        EXPECT_TRUE(run(25, 25).empty()) << i;
    }
    for (const rtp_packet& p : fed) EXPECT_NE(g711_ulaw2pcm(p.payload[0]), 0);
    // The feeder stops: the own schedule sends again once the feeder has been quiet for three
    // frames, and goes on at its pace.
    std::vector<int> at;
    for (int t = 1; t <= 300; ++t) {
        box.advance(1);
        for (rtp_packet& p : received()) {
            (void)p;
            at.push_back(t);
        }
    }
    ASSERT_FALSE(at.empty());
    EXPECT_GE(at.front(), 60 - 25);
    EXPECT_LE(at.front(), 60 + 20 - 25);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 20) << i;
}

TEST_F(media_fixture, the_peers_silence_is_counted_on_the_clock_and_ended_by_its_packet) {
    EXPECT_FALSE(ata::mg::media_expects_rtp(m));
    const uint16_t port = take(offer());
    ASSERT_NE(port, 0);
    EXPECT_TRUE(ata::mg::media_expects_rtp(m));
    EXPECT_EQ(ata::mg::media_silent_ms(m), 0);
    box.advance(29999);
    EXPECT_EQ(ata::mg::media_silent_ms(m), 29999);
    (void)received();
    // One packet of the peer's, through libre's socket: the silence starts again.
    ASSERT_TRUE(mg_testing::send_peer_packet(peer, port));
    for (int i = 0; i < 100 && ata::mg::media_get_stats(m).received == 0; ++i) libre_turn();
    ASSERT_EQ(ata::mg::media_get_stats(m).received, 1u);
    EXPECT_EQ(ata::mg::media_silent_ms(m), 0);
    box.advance(5000);
    EXPECT_EQ(ata::mg::media_silent_ms(m), 5000);
    // A packet of a type the call did not agree on is no sign of the peer.
    ASSERT_TRUE(mg_testing::send_peer_packet(peer, port, 96));
    for (int i = 0; i < 5; ++i) libre_turn();
    EXPECT_EQ(ata::mg::media_silent_ms(m), 5000);
    // On hold (the peer only receives) it is not expected to send at all.
    mbuf* answer = nullptr;
    const std::string held = offer("a=recvonly\r\n");
    mbuf* in = mbuf_alloc(held.size());
    mbuf_write_str(in, held.c_str());
    in->pos = 0;
    ASSERT_TRUE(ata::mg::media_take_offer(m, in, &answer));
    mem_deref(in);
    mem_deref(answer);
    EXPECT_FALSE(ata::mg::media_expects_rtp(m));
    // Nor is anything sent toward a peer that holds us (sendonly from its side).
    (void)received();
    const std::string holding = offer("a=sendonly\r\n");
    in = mbuf_alloc(holding.size());
    mbuf_write_str(in, holding.c_str());
    in->pos = 0;
    ASSERT_TRUE(ata::mg::media_take_offer(m, in, &answer));
    mem_deref(in);
    mem_deref(answer);
    EXPECT_TRUE(run(200, 20).empty());
}

}  // namespace
