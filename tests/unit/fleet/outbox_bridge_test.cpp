// The outbox as the bridge drives it, on its fake link and a real SQLite file: bounded by
// FLEET_OUTBOX_MAX with the oldest dropped, counted and logged once; the order kept through the
// file, the window of messages in flight and the replay after a reconnection; nothing
// acknowledged sent again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_link.hpp"
#include "fleet/bridge.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;
using ata::fleet::test::fake_link;
using ata::fleet::test::published;

std::string sms(int seq) {
    return "ata-event/1 sms\nseq=" + std::to_string(seq) + "\nboot=7\ndropped=0\nfrom=5551234\ntext=n" +
           std::to_string(seq) + "\n";
}

// The daemon's numbers of the events published, in the order published.
std::vector<int> seqs(const std::vector<published>& v) {
    std::vector<int> out;
    for (const published& p : v) {
        const std::size_t at = p.payload.find("\"seq\":");
        out.push_back(at == std::string::npos ? -1 : std::atoi(p.payload.c_str() + at + 6));
    }
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

struct fleet_outbox_bridge : ::testing::Test {
    ata::test::sandbox sb;
    std::unique_ptr<bridge> b;
    fake_link* link = nullptr;
    void start(const char* max) {
        setsyscfg("FLEET_BROKER", "127.0.0.1:1883");
        setsyscfg("FLEET_ID", "gw1");
        setsyscfg("FLEET_DISCOVERY", "");
        setsyscfg("TELPORT", "1");
        setsyscfg("FLEET_OUTBOX_MAX", max);
        b = std::make_unique<bridge>(ata::fleet::test::make_fake);
        link = ata::fleet::test::last_link;
        ASSERT_EQ(b->start(), 0);
    }
    void TearDown() override { b.reset(); }
    void ack(const std::vector<published>& v) {
        for (const published& p : v)
            if (link->acked.insert(p.mid).second) b->on_acked(p.mid);
    }
};

TEST_F(fleet_outbox_bridge, bounded_the_oldest_dropped_counted_and_logged_once) {
    start("100");
    for (int i = 1; i <= 150; ++i) b->take_datagram(sms(i));
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->box().depth(), 100);
    EXPECT_EQ(b->box().dropped(), 50u);
    EXPECT_EQ(sb.count_logged("FAILED: outbox full (100 rows): the oldest are dropped"), 1);
    for (int i = 151; i <= 160; ++i) b->take_datagram(sms(i));
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->box().dropped(), 60u);
    EXPECT_EQ(sb.count_logged("FAILED: outbox full"), 1);  // once, not at every window
    const std::string text = b->metrics_text();
    EXPECT_NE(text.find("ata_events_dropped_total{where=\"outbox\"} 60\n"), std::string::npos);
    EXPECT_NE(text.find("ata_queue_depth{queue=\"outbox\"} 100\n"), std::string::npos);
    // What is kept are the newest, in their order; the status says how many went.
    link->connect();
    EXPECT_EQ(seqs(link->on("ata/gw1/event/sms")), range(61, 160));
    EXPECT_NE(link->on("ata/gw1/status").back().payload.find("\"lost\":60"), std::string::npos);
}

TEST_F(fleet_outbox_bridge, replayed_after_a_reconnection_in_order_without_what_was_acknowledged) {
    start("1000");
    for (int i = 1; i <= 250; ++i) b->take_datagram(sms(i));
    sb.advance(ACK_FLUSH_MS);
    ASSERT_EQ(b->box().depth(), 250);
    link->connect();
    // No more than the window in flight at once, the oldest first.
    std::vector<published> first = link->on("ata/gw1/event/sms");
    EXPECT_EQ(seqs(first), range(1, OUTBOX_WINDOW));
    // Half acknowledged, then the connection goes: the other half is sent again, after it the
    // rest, and nothing acknowledged twice.
    ack(std::vector<published>(first.begin(), first.begin() + 50));
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->box().depth(), 200);
    EXPECT_EQ(seqs(link->on("ata/gw1/event/sms")).back(), 150);  // the window refilled behind the acks
    // A new event waits behind the stored ones.
    b->take_datagram(sms(251));
    EXPECT_EQ(seqs(link->on("ata/gw1/event/sms")).back(), 150);
    link->lose();
    sb.advance(ACK_FLUSH_MS);
    sb.advance(RECONNECT_FIRST_MS);
    link->out.clear();
    link->connect();
    std::vector<int> sent = seqs(link->on("ata/gw1/event/sms"));
    EXPECT_EQ(sent, range(51, 150));
    // Acknowledged window by window, the rest follows in order, once each.
    for (int round = 0; round < 4 && b->box().depth() > 0; ++round) {
        ack(link->on("ata/gw1/event/sms"));
        sb.advance(ACK_FLUSH_MS);
    }
    sent = seqs(link->on("ata/gw1/event/sms"));
    EXPECT_EQ(sent, range(51, 251));
    EXPECT_EQ(b->box().depth(), 0);
    EXPECT_EQ(b->box().dropped(), 0u);
    EXPECT_EQ(b->numbers().published, 251u);  // every one acknowledged once
}

// Killed inside a window: what it took is in the pending file, and the next start sends it.
TEST_F(fleet_outbox_bridge, a_bridge_gone_inside_a_window_sends_what_it_took_at_its_next_start) {
    start("1000");
    for (int i = 1; i <= 3; ++i) b->take_datagram(sms(i));
    // No window's end, no stop: the process is gone (its outbox closed without a commit).
    b->box().close();
    b.reset();
    b = std::make_unique<bridge>(ata::fleet::test::make_fake);
    link = ata::fleet::test::last_link;
    ASSERT_EQ(b->start(), 0);
    EXPECT_EQ(b->box().depth(), 3);
    link->connect();
    EXPECT_EQ(seqs(link->on("ata/gw1/event/sms")), range(1, 3));
}

}  // namespace
