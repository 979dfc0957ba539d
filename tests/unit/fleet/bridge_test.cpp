// The bridge's logic with a stand-in for the broker connection (the seam of fleet/mqtt.hpp),
// on the manual clock: what is published when, what the outbox keeps until acknowledged, the
// back-off, and which commands are answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fleet/bridge.hpp"
#include "link/events.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;

// Drives the bridge from both of its ends: daemon datagrams go in through take_datagram, broker
// callbacks through fake_link or straight to on_acked and on_message. What comes of them is read
// back from the recorded messages, the numbers and the settings store. The fixture must write its
// settings and start the bridge before a test calls connect, since the fake refuses to publish
// until then. Time passes only through sb.advance, so retries and delayed flushes happen exactly
// when a test asks for them.
struct published {
    std::string topic, payload;
    int qos;
    bool retain;
    int mid;
};

// Keeps only a borrowed pointer to the bridge's callbacks. A start is recorded but connects
// nothing; the test decides the outcome with connect or lose.
struct fake_link final : mqtt_link {
    mqtt_events* events;
    std::vector<mqtt_options> starts;
    std::vector<published> out;
    std::vector<std::string> subscribed;
    bool up = false;
    // Never reset, so message ids stay unique across reconnects and an acknowledgement cannot fit
    // an older message.
    int next_mid = 1;
    explicit fake_link(mqtt_events* e) : events(e) {}
    bool start(const mqtt_options& o, std::string*) override {
        starts.push_back(o);
        return true;
    }
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
        // A refused message is not recorded, so out holds only what a connected broker would have
        // received.
        if (!up) return -1;
        out.push_back({topic, std::string(payload), qos, retain, next_mid});
        return next_mid++;
    }
    bool subscribe(const std::string& topic, int) override {
        subscribed.push_back(topic);
        return true;
    }
    void stop(bool) override { up = false; }
    int in_flight() const override { return 0; }
    void connect() {
        // Set before the callback, because the bridge publishes its status and waiting events from
        // inside on_connected and would otherwise get -1 for each.
        up = true;
        events->on_connected();
    }
    void lose() {
        up = false;
        events->on_lost("test");
    }
    // Returns copies in publishing order, which stay usable after out is cleared or grows.
    std::vector<published> on(const std::string& topic) const {
        std::vector<published> v;
        for (const published& p : out)
            if (p.topic == topic) v.push_back(p);
        return v;
    }
};

// The bridge owns the link and creates it through a plain factory function, so this borrowed
// pointer is the way for the fixture to reach it. It is valid only while that bridge lives.
fake_link* last_link = nullptr;
std::unique_ptr<mqtt_link> make_fake(mqtt_events* e) {
    auto l = std::make_unique<fake_link>(e);
    last_link = l.get();
    return l;
}

// Boot number and drop count are fixed, so consecutive calls differ to the bridge only in sequence
// number and text.
std::string sms_event(int seq, const std::string& text) {
    return "ata-event/1 sms\nseq=" + std::to_string(seq) + "\nboot=7\ndropped=0\nfrom=5551234\ntext=" + text + "\n";
}

struct Bridge : ::testing::Test {
    ata::test::sandbox sb;
    std::unique_ptr<bridge> b;
    fake_link* link = nullptr;
    void SetUp() override {
        setsyscfg("FLEET_BROKER", "127.0.0.1:1883");
        setsyscfg("FLEET_ID", "gw1");
        setsyscfg("TELPORT", "2");
        b = std::make_unique<bridge>(make_fake);
        // Taken before start, which works because the bridge calls the factory while it is being
        // constructed.
        link = last_link;
        ASSERT_EQ(b->start(), 0);
    }
    void TearDown() override { b.reset(); }
};

TEST_F(Bridge, connects_with_a_last_will_and_publishes_the_status_lines_and_discovery) {
    ASSERT_EQ(link->starts.size(), 1u);
    const mqtt_options& o = link->starts[0];
    EXPECT_EQ(o.client_id, "atafleet-gw1");
    EXPECT_EQ(o.will_topic, "ata/gw1/status");
    EXPECT_EQ(o.will_payload, R"({"online":false,"id":"gw1"})");
    link->connect();
    EXPECT_EQ(link->subscribed, std::vector<std::string>{"ata/gw1/cmd"});
    // The status may be published more than once, so the last one is checked: being retained, it
    // is what a later subscriber gets.
    auto status = link->on("ata/gw1/status");
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(status.back().retain);
    EXPECT_EQ(status.back().qos, 1);
    EXPECT_NE(status.back().payload.find("\"online\":true"), std::string::npos);
    EXPECT_EQ(link->on("ata/gw1/line/1/status").size(), 1u);
    EXPECT_EQ(link->on("homeassistant/sensor/ata_gw1/line1/config").size(), 1u);
}

TEST_F(Bridge, events_wait_in_the_outbox_until_the_broker_acknowledges_them) {
    b->take_datagram(sms_event(1, "one"));
    b->take_datagram(sms_event(2, "two"));
    EXPECT_EQ(b->numbers().outbox_depth, 2);
    link->connect();
    auto sms = link->on("ata/gw1/event/sms");
    ASSERT_EQ(sms.size(), 2u);
    EXPECT_FALSE(sms[0].retain);
    EXPECT_EQ(sms[0].qos, 1);
    EXPECT_NE(sms[0].payload.find("\"text\":\"one\""), std::string::npos);
    b->on_acked(sms[0].mid);
    // The depth is read only after the flush interval, since acknowledged rows are removed from
    // the outbox in batches.
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->numbers().outbox_depth, 1);
    // The connection goes before the second is acknowledged: it is sent again on the next one.
    link->lose();
    sb.advance(RECONNECT_FIRST_MS);
    ASSERT_EQ(link->starts.size(), 2u);
    // Forgets the first sending, so that the one message found below can only be the repeat; the
    // acknowledged "one" must not return.
    link->out.clear();
    link->connect();
    sms = link->on("ata/gw1/event/sms");
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_NE(sms[0].payload.find("\"text\":\"two\""), std::string::npos);
    // A gap in the sequence numbers is counted as lost on the way.
    b->take_datagram(sms_event(5, "five"));
    // The last number seen was 2 and now comes 5, so 3 and 4 are missing.
    EXPECT_EQ(b->numbers().stream_lost, 2u);
    b->take_datagram("ata-event/1 sms\nno");
    EXPECT_EQ(b->numbers().stream_bad, 1u);
}

TEST_F(Bridge, a_failing_broker_is_tried_again_later_and_later) {
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; ++i) {
        const std::size_t before = link->starts.size();
        link->lose();
        int64_t waited = 0;
        // The limit of 120 seconds makes a bridge that never retries fail the comparison below
        // instead of hanging the test.
        while (link->starts.size() == before && waited < 120000) {
            sb.advance(100);
            waited += 100;
        }
        waits.push_back(waited);
    }
    // The wait doubles from one second; after 32000 the next would be 64000, which the cap holds
    // at 60000.
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    link->connect();
    link->lose();
    sb.advance(RECONNECT_FIRST_MS);
    // One start from SetUp, eight from the loop and one after the accepted connection was lost.
    EXPECT_EQ(link->starts.size(), 10u);  // an accepted connection starts the back-off afresh
}

TEST_F(Bridge, commands_are_answered_with_their_token_and_only_on_the_own_topic) {
    link->connect();
    b->on_message("ata/gw2/cmd", R"({"cmd":"status","token":"other"})");
    b->on_message("ata/gw1/cmd/x", R"({"cmd":"status","token":"deeper"})");
    EXPECT_TRUE(link->on("ata/gw1/reply").empty());
    b->on_message("ata/gw1/cmd", R"({"cmd":"status","token":"a","id":"gw2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"set","token":"b","key":"TELPROT","value":"2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"set","token":"c","key":"FLEET_PASSWORD","value":"hunter2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"sms","token":"d","to":"5551234","text":"hi"})");
    // Not valid JSON, so no token can be read; it still gets a reply, with a null token.
    b->on_message("ata/gw1/cmd", "\xff{");
    auto replies = link->on("ata/gw1/reply");
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].payload, R"({"token":"a","cmd":"status","ok":false,"error":"for another gateway"})");
    EXPECT_NE(replies[1].payload.find("unknown setting TELPROT (did you mean TELPORT?)"), std::string::npos);
    EXPECT_EQ(replies[2].payload, R"({"token":"c","cmd":"set","ok":true,"result":"stored FLEET_PASSWORD"})");
    EXPECT_STREQ(getsyscfg("FLEET_PASSWORD"), "hunter2");
    // No daemon reads the control pipe here.
    EXPECT_NE(replies[3].payload.find("\"ok\":false"), std::string::npos);
    EXPECT_EQ(replies[4].payload, R"({"token":null,"cmd":"","ok":false,"error":"not an object"})");
    // The password may reach the store but no published payload, and the next loop asks the same
    // of the logs.
    for (const published& p : link->out) EXPECT_EQ(p.payload.find("hunter2"), std::string::npos) << p.payload;
    for (const std::string& l : sb.logs) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(b->numbers().commands, 5u);  // those on the own topic
}

TEST_F(Bridge, the_module_and_lines_as_the_stream_tells_them) {
    link->connect();
    auto ev = [&](int seq, const std::string& type, const std::string& fields) {
        // The integer division gives a running total as the daemon reports it: 0 up to event 3, 1
        // from event 4, 2 at event 8. The bridge must take the latest value, 2, and not the sum of
        // all reports.
        b->take_datagram("ata-event/1 " + type + "\nseq=" + std::to_string(seq) + "\nboot=7\ndropped=" +
                         std::to_string(seq / 4) + "\n" + fields);
    };
    ev(1, "module_state", "state=GSM INIT STATE\n");
    ev(2, "module_state", "state=GSM IDLE STATE\n");
    ev(3, "module_state", "state=GSM INIT STATE\n");  // brought up again
    ev(4, "line_state", "line=1\nstate=FXO CALLING STATE\n");
    ev(5, "signal", "csq=17\nrssi=17\n");
    ev(6, "signal", "csq=17\nrssi=17\n");  // unchanged: no event, no status
    ev(7, "registration", "stat=5\nregistered=1\n");
    ev(8, "stats", "queue=3\ngsm_chores=2\ngsm_calls=0\nstore_pending=0\n");
    // A reference to the live figures, so the checks after the last datagram see its effect
    // without another call.
    const figures& f = b->numbers();
    // The first INIT is the normal start; only the INIT that follows IDLE counts.
    EXPECT_EQ(f.module_restarts, 1);
    EXPECT_EQ(f.line_busy.at(1), 1);
    EXPECT_EQ(f.rssi, 17);
    EXPECT_EQ(f.registered, 1);
    EXPECT_EQ(f.daemon_queue, 3);
    EXPECT_EQ(f.daemon_dropped, 2u);
    EXPECT_EQ(link->on("ata/gw1/event/signal").size(), 1u);
    EXPECT_TRUE(link->on("ata/gw1/event/stats").empty());
    EXPECT_NE(link->on("ata/gw1/line/1/status").back().payload.find("\"busy\":true"), std::string::npos);
    EXPECT_NE(b->status().registration.find("roaming"), std::string::npos);
    // A restarted daemon starts its numbers afresh: no gap, its drops added to the earlier.
    b->take_datagram("ata-event/1 sms\nseq=1\nboot=8\ndropped=1\ntext=x\n");
    EXPECT_EQ(f.stream_lost, 0u);
    // Boot 7 ended at 2 drops and boot 8 reports 1, which makes 3.
    EXPECT_EQ(f.daemon_dropped, 3u);
}

}  // namespace
