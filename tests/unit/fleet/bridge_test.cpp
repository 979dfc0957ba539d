// The bridge's logic with a stand-in for the broker connection (the seam of fleet/mqtt.hpp),
// on the manual clock: what is published when, what the outbox keeps until acknowledged, the
// back-off, and which commands are answered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "fake_link.hpp"
#include "fleet/bridge.hpp"
#include "fleet/json.hpp"
#include "events/events.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;
using namespace ata::fleet::test;

// Builds one datagram as the daemon would send it: the head line with the type, then one key=value
// line per field. The boot number stays 7, so all events made here belong to one run of the
// daemon, and a test that skips a seq makes a gap the bridge counts.
std::string sms_event(int seq, const std::string& text) {
    return "ata-event/1 sms\nseq=" + std::to_string(seq) + "\nboot=7\ndropped=0\nfrom=5551234\ntext=" + text + "\n";
}

// The sandbox is declared before the bridge, so it outlives it. The link pointer is borrowed from
// last_link, which make_fake sets; a test that builds a second bridge has to fetch it again, as
// the old one belongs to the bridge before.
struct Bridge : ::testing::Test {
    ata::test::sandbox sb;
    std::unique_ptr<bridge> b;
    fake_link* link = nullptr;
    // The settings have to be in the store before start(). After it the link has been asked to
    // start but is not connected: each test calls link->connect() when it wants the broker there,
    // so it can also act before that moment.
    void SetUp() override {
        setsyscfg("FLEET_BROKER", "127.0.0.1:1883");
        setsyscfg("FLEET_ID", "gw1");
        setsyscfg("TELPORT", "2");
        b = std::make_unique<bridge>(make_fake);
        link = last_link;
        ASSERT_EQ(b->start(), 0);
    }
    void TearDown() override { b.reset(); }
};

TEST_F(Bridge, connects_with_a_last_will_and_publishes_the_status_lines_and_discovery) {
    // The will is looked for in the options of the start, not among the published messages: MQTT
    // takes a will only along with the connect request, and the broker itself publishes it when
    // the connection breaks.
    ASSERT_EQ(link->starts.size(), 1u);
    const mqtt_options& o = link->starts[0];
    EXPECT_EQ(o.client_id, "atafleet-gw1");
    EXPECT_EQ(o.will_topic, "ata/gw1/status");
    EXPECT_EQ(o.will_payload, R"({"online":false,"id":"gw1"})");
    link->connect();
    EXPECT_EQ(link->subscribed, (std::vector<std::string>{"ata/gw1/cmd", "homeassistant/status"}));
    auto status = link->on("ata/gw1/status");
    ASSERT_FALSE(status.empty());
    // Status may be published more than once while connecting, so only the last one counts.
    // Retained, it is also what a subscriber that comes later gets to see.
    EXPECT_TRUE(status.back().retain);
    EXPECT_EQ(status.back().qos, 1);
    EXPECT_NE(status.back().payload.find("\"online\":true"), std::string::npos);
    EXPECT_EQ(link->on("ata/gw1/line/1/status").size(), 1u);
    EXPECT_EQ(link->on("homeassistant/binary_sensor/ata_gw1/line1/config").size(), 1u);
}

TEST_F(Bridge, events_wait_in_the_outbox_until_the_broker_acknowledges_them) {
    b->take_datagram(sms_event(1, "one"));
    b->take_datagram(sms_event(2, "two"));
    sb.advance(ACK_FLUSH_MS);  // the window's end writes them
    // The link has not connected yet, so neither event could be published, and both are rows by
    // now.
    EXPECT_EQ(b->numbers().outbox_depth, 2);
    link->connect();
    auto sms = link->on("ata/gw1/event/sms");
    ASSERT_EQ(sms.size(), 2u);
    EXPECT_FALSE(sms[0].retain);
    EXPECT_EQ(sms[0].qos, 1);
    EXPECT_NE(sms[0].payload.find("\"text\":\"one\""), std::string::npos);
    // The acknowledgement is matched by the message id the link gave at publishing. The row goes
    // only at the end of the next window, which is why the clock moves on before the depth is read
    // as 1.
    b->on_acked(sms[0].mid);
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->numbers().outbox_depth, 1);
    // The connection goes before the second is acknowledged: it is sent again on the next one.
    link->lose();
    sb.advance(RECONNECT_FIRST_MS);
    ASSERT_EQ(link->starts.size(), 2u);
    // Emptied so that only what the second connection publishes is counted. Without this the two
    // messages of the first connection would still be in the list, and the count would be 3
    // instead of 1.
    link->out.clear();
    link->connect();
    sms = link->on("ata/gw1/event/sms");
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_NE(sms[0].payload.find("\"text\":\"two\""), std::string::npos);
    // A gap in the sequence numbers is counted as lost on the way.
    b->take_datagram(sms_event(5, "five"));
    // The last number seen was 2 and now comes 5, so 3 and 4 are missing: two lost.
    EXPECT_EQ(b->numbers().stream_lost, 2u);
    b->take_datagram("ata-event/1 sms\nno");
    // The head is right but the line after it has no equals sign, so the datagram is counted as
    // bad.
    EXPECT_EQ(b->numbers().stream_bad, 1u);
}

TEST_F(Bridge, a_failing_broker_is_tried_again_later_and_later) {
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; ++i) {
        const std::size_t before = link->starts.size();
        link->lose();
        int64_t waited = 0;
        // The clock moves in steps of 100 ms until the bridge starts the link again, so the wait
        // is measured to that step. The bound of 120000 ms, twice the longest wait expected, ends
        // the loop if no start ever comes.
        while (link->starts.size() == before && waited < 120000) {
            sb.advance(100);
            waited += 100;
        }
        waits.push_back(waited);
    }
    // The wait doubles from 1000 ms; after 32000 the next would be 64000, which is held at 60000
    // and stays there.
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    link->connect();
    link->lose();
    sb.advance(RECONNECT_FIRST_MS);
    // One start from SetUp, eight from the loop and one now make ten. Had the back-off not been
    // reset, the next start would be 60 s away and the count still 9.
    EXPECT_EQ(link->starts.size(), 10u);  // an accepted connection starts the back-off afresh
}

TEST_F(Bridge, commands_are_answered_with_their_token_and_only_on_the_own_topic) {
    link->connect();
    // The topic has to match exactly: another gateway's command topic and one level below the own
    // are both ignored, without a reply and without being counted, so the count at the end is 5
    // and not 7.
    b->on_message("ata/gw2/cmd", R"({"cmd":"status","token":"other"})");
    b->on_message("ata/gw1/cmd/x", R"({"cmd":"status","token":"deeper"})");
    EXPECT_TRUE(link->on("ata/gw1/reply").empty());
    // On the own topic a command is answered even when it is refused. Here the id inside names
    // another gateway, and the sender learns that from the error.
    b->on_message("ata/gw1/cmd", R"({"cmd":"status","token":"a","id":"gw2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"set","token":"b","key":"TELPROT","value":"2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"set","token":"c","key":"FLEET_PASSWORD","value":"hunter2"})");
    b->on_message("ata/gw1/cmd", R"({"cmd":"sms","token":"d","to":"5551234","text":"hi"})");
    // This payload cannot be read, so there is no token or command to give back: the reply carries
    // null and an empty name. The check below compares only the beginning, as the rest of the
    // error text depends on the bytes.
    b->on_message("ata/gw1/cmd", "\xff{");
    auto replies = link->on("ata/gw1/reply");
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].payload, R"({"token":"a","cmd":"status","ok":false,"error":"for another gateway"})");
    EXPECT_NE(replies[1].payload.find("unknown setting TELPROT (did you mean TELPORT?)"), std::string::npos);
    EXPECT_EQ(replies[2].payload,
              R"x({"token":"c","cmd":"set","ok":false,"error":"FLEET_PASSWORD may not be set over MQTT (only with syscfg on the gateway)"})x");
    EXPECT_EQ(getsyscfg("FLEET_PASSWORD"), nullptr);
    // No daemon reads the control pipe here.
    EXPECT_NE(replies[3].payload.find("\"ok\":false"), std::string::npos);
    EXPECT_EQ(replies[4].payload.find(R"({"token":null,"cmd":"","ok":false,"error":"not UTF-8: )"), 0u) << replies[4].payload;
    // The value of the refused password command must not come back in a reply or any other
    // publication, nor in a log line.
    for (const published& p : link->out) EXPECT_EQ(p.payload.find("hunter2"), std::string::npos) << p.payload;
    for (const std::string& l : sb.logs) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(b->numbers().commands, 5u);  // those on the own topic
}

TEST_F(Bridge, the_module_and_lines_as_the_stream_tells_them) {
    link->connect();
    // The dropped field is a running total, not a count per event: seq / 4 gives 0 for events 1 to
    // 3, 1 for 4 to 7 and 2 for 8. The bridge must therefore end at 2; adding up the fields would
    // give 6.
    auto ev = [&](int seq, const std::string& type, const std::string& fields) {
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
    // A reference into the bridge, not a copy: the checks after the daemon's restart below read
    // the changed numbers through it.
    const figures& f = b->numbers();
    // Only the second init state counts. The first is the module coming up for the first time, the
    // second follows an idle state and so means that it was brought up anew.
    EXPECT_EQ(f.module_restarts, 1);
    EXPECT_EQ(f.line_busy.at(1), 1);
    EXPECT_EQ(f.rssi, 17);
    EXPECT_EQ(f.registered, 1);
    EXPECT_EQ(f.daemon_queue, 3);
    EXPECT_EQ(f.daemon_dropped, 2u);
    EXPECT_EQ(link->on("ata/gw1/event/signal").size(), 1u);
    // The stats event feeds the figures and is not passed on as an event of its own.
    EXPECT_TRUE(link->on("ata/gw1/event/stats").empty());
    EXPECT_NE(link->on("ata/gw1/line/1/status").back().payload.find("\"busy\":true"), std::string::npos);
    EXPECT_NE(b->status().registration.find("roaming"), std::string::npos);
    // A restarted daemon starts its numbers afresh: no gap, its drops added to the earlier.
    b->take_datagram("ata-event/1 sms\nseq=1\nboot=8\ndropped=1\ntext=x\n");
    // The new boot number marks a new run, so going from seq 8 back to 1 is no gap. The dropped
    // total starts anew as well, so the earlier 2 is kept and the new 1 added, which makes 3.
    EXPECT_EQ(f.stream_lost, 0u);
    EXPECT_EQ(f.daemon_dropped, 3u);
}

// A status change costs no disk write when the broker acknowledges it within the window; what
// it does not acknowledge by then is written, and removed at a later window once it is.
TEST_F(Bridge, the_outbox_writes_only_what_the_broker_did_not_acknowledge_within_its_window) {
    link->connect();
    for (int i = 1; i <= 3; ++i) b->take_datagram(sms_event(i, "quick " + std::to_string(i)));
    ASSERT_EQ(link->on("ata/gw1/event/sms").size(), 3u);  // published at once
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    // The depth alone could not tell a row never written from one written and removed again. The
    // last id still being 0 shows that no row was ever inserted.
    EXPECT_EQ(b->box().last_id(), 0);  // never written
    EXPECT_EQ(b->box().depth(), 0);
    b->take_datagram(sms_event(4, "slow"));
    sb.advance(ACK_FLUSH_MS);
    // Not acknowledged when the window ended, so it was written. The acknowledgement that follows
    // removes it only at the end of the next window.
    EXPECT_EQ(b->box().depth(), 1);
    EXPECT_EQ(b->numbers().outbox_depth, 1);
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->box().depth(), 0);
    // Written once, published once: the stored row is not sent again on this connection.
    EXPECT_EQ(link->on("ata/gw1/event/sms").size(), 4u);
    const std::string text = b->metrics_text();
    EXPECT_NE(text.find("ata_queue_depth{queue=\"outbox\"} 0\n"), std::string::npos);
}

// A full disk: with the broker there nothing is lost (sent at once, held until acknowledged);
// without it, what can be neither stored nor sent is counted, in the metrics and the status.
TEST_F(Bridge, a_full_outbox_loses_nothing_the_broker_takes_and_counts_what_is_lost) {
    link->connect();
    // Fill the file so that it takes nothing more.
    b->box().limit_pages(2);
    std::string filler(1500, 'f');
    for (int i = 1; i <= 6; ++i) b->take_datagram(sms_event(i, filler));
    sb.advance(ACK_FLUSH_MS);
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    const uint64_t before = b->numbers().unstored_lost;
    EXPECT_EQ(before, 0u);
    link->out.clear();
    for (int i = 7; i <= 26; ++i) b->take_datagram(sms_event(i, "full " + std::to_string(i) + filler));
    sb.advance(ACK_FLUSH_MS);
    EXPECT_TRUE(b->numbers().outbox_failing);
    // Events 7 to 26 are twenty, each published exactly once: the write that fails neither holds
    // back the publication nor causes a second one.
    EXPECT_EQ(link->on("ata/gw1/event/sms").size(), 20u);
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    // Held in memory until the acknowledgement came, these were delivered without ever having a
    // row, so none of them counts as lost.
    EXPECT_EQ(b->numbers().unstored_lost, 0u);
    // The broker gone too: these are lost, and said so.
    link->lose();
    for (int i = 27; i <= 31; ++i) b->take_datagram(sms_event(i, "lost " + std::to_string(i) + filler));
    sb.advance(ACK_FLUSH_MS);
    // Events 27 to 31 are five. With no connection to send them and no room to store them, they
    // are given up when the window ends.
    EXPECT_EQ(b->numbers().unstored_lost, 5u);
    // The status adds two losses together: what could not be stored, and what the outbox itself
    // dropped.
    EXPECT_EQ(b->status().lost, 5u + b->box().dropped());
    EXPECT_NE(b->metrics_text().find("ata_events_dropped_total{where=\"unstored\"} 5\n"), std::string::npos);
    EXPECT_NE(b->metrics_text().find("ata_fleet_outbox_write_failing 1\n"), std::string::npos);
    // Room again: the next window writes, and the status says how many went.
    b->box().limit_pages(0);
    sb.advance(RECONNECT_FIRST_MS);
    link->connect();
    EXPECT_NE(link->on("ata/gw1/status").back().payload.find("\"lost\":5"), std::string::npos);
    b->take_datagram(sms_event(32, "after"));
    link->lose();  // not acknowledged: must reach the file
    sb.advance(ACK_FLUSH_MS);
    // The failing mark is lifted by a write that succeeds, not by the limit being raised, so event
    // 32 has to stay unacknowledged to force one.
    EXPECT_FALSE(b->numbers().outbox_failing);
    EXPECT_GE(b->box().depth(), 1);
}

TEST_F(Bridge, retained_oversize_and_stale_commands_are_refused_and_not_carried_out) {
    setsyscfg("L1_FW_NUM_TO_VOIP", "801");
    link->connect();
    const int64_t now = ata::wall_time();
    struct row {
        const char* label;
        bool retain;
        // The size the link tells when it did not hand over the payload, 0 when the payload is
        // there. The oversize row gives 64 << 20, which is the 67108864 in its error.
        std::size_t oversize;
        std::string payload;
        const char* error;
    };
    // Each row must leave the setting at the 801 stored above. With an age limit of 300 s, 301 s
    // old is just too old, and a time 400 s ahead is refused with the same error, so a sender's
    // clock may not run far ahead either.
    const row rows[] = {
        {"retained", true, 0, R"({"cmd":"set","token":"r1","key":"L1_FW_NUM_TO_VOIP","value":"901"})",
         "a retained command is not carried out"},
        {"oversize", false, 64u << 20, "", "larger than 4096 bytes (67108864)"},
        {"stale", false, 0,
         R"({"cmd":"set","token":"r3","key":"L1_FW_NUM_TO_VOIP","value":"903","ts":)" + std::to_string(now - 301) + "}",
         "older than FLEET_CMD_MAX_AGE (300 s)"},
        {"from the future", false, 0,
         R"({"cmd":"set","token":"r4","key":"L1_FW_NUM_TO_VOIP","value":"904","ts":)" + std::to_string(now + 400) + "}",
         "older than FLEET_CMD_MAX_AGE"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        link->out.clear();
        mqtt_message m;
        m.topic = "ata/gw1/cmd";
        m.payload = r.payload;
        m.retain = r.retain;
        m.oversize = r.oversize;
        b->on_message(m);
        auto replies = link->on("ata/gw1/reply");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].payload.find("\"ok\":false"), std::string::npos);
        EXPECT_NE(replies[0].payload.find(r.error), std::string::npos) << replies[0].payload;
        EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "801");
        // The retained one is cleared from the broker, so that it is not delivered again.
        auto cleared = link->on("ata/gw1/cmd");
        EXPECT_EQ(cleared.size(), r.retain ? 1u : 0u);
        if (r.retain) {
            // In MQTT a retained message with an empty payload removes the one the broker keeps
            // for that topic.
            EXPECT_TRUE(cleared[0].retain);
            EXPECT_EQ(cleared[0].payload, "");
        }
    }
    // The clearing message itself comes back empty: nothing to answer.
    link->out.clear();
    b->on_message("ata/gw1/cmd", "");
    EXPECT_TRUE(link->on("ata/gw1/reply").empty());
    // Fresh within the age, and with no limit at all.
    b->on_message("ata/gw1/cmd", R"({"cmd":"set","token":"f1","key":"L1_FW_NUM_TO_VOIP","value":"905","ts":)" +
                                     std::to_string(now - 299) + "}");
    // At 299 s old the command is one second within the limit and is carried out, so the refusals
    // above come from the age and not from the ts field being there.
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "905");
}

TEST_F(Bridge, a_token_seen_within_the_hour_is_answered_again_and_not_carried_out_again) {
    link->connect();
    const std::string cmd = R"({"cmd":"set","token":"once","key":"L1_FW_NUM_TO_VOIP","value":"811"})";
    b->on_message("ata/gw1/cmd", cmd);
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "811");
    setsyscfg("L1_FW_NUM_TO_VOIP", "812");  // changed meanwhile on the gateway
    b->on_message("ata/gw1/cmd", cmd);
    // Had the repeat been carried out, the value would be 811 again. The value set in between is
    // what makes the difference visible.
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "812");
    auto replies = link->on("ata/gw1/reply");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].payload, replies[1].payload);
    EXPECT_EQ(b->numbers().commands_repeated, 1u);
    // Across a restart of the bridge too: the tokens are kept with the outbox.
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    b->stop();
    // The old bridge has to be gone before the new one is built on the same store. Assigning
    // directly would construct the new one first, and both would exist for a moment.
    b.reset();
    b = std::make_unique<bridge>(make_fake);
    link = last_link;
    ASSERT_EQ(b->start(), 0);
    link->connect();
    b->on_message("ata/gw1/cmd", cmd);
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "812");
    ASSERT_EQ(link->on("ata/gw1/reply").size(), 1u);
    EXPECT_EQ(link->on("ata/gw1/reply")[0].payload, replies[0].payload);
    // An hour later the token is free again.
    sb.advance(static_cast<int64_t>(TOKEN_KEEP_S) * 1000 + 1000);
    // The clock stands one second past TOKEN_KEEP_S. The command carries no ts, so its age is not
    // looked at, and it is carried out as if new: 812 becomes 811 again.
    b->on_message("ata/gw1/cmd", cmd);
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "811");
}

TEST_F(Bridge, only_settings_marked_remote_may_be_set_over_mqtt) {
    link->connect();
    struct row {
        const char* key;
        const char* value;
        bool ok;
    };
    const row rows[] = {
        {"L1_FW_NUM_TO_VOIP", "801", true},
        {"SMS_FW_NUM", "+4917012345", true},
        {"FLEET_BROKER", "evil.example:1883", false},
        {"FLEET_CAFILE", "", false},
        {"FLEET_INSECURE", "1", false},
        {"FLEET_USER", "x", false},
        {"SIP_PASSWORD", "x", false},
        {"ADMIN_PASSWORD", "x", false},
        {"EVENT_STREAM", "0", false},
        {"TELPORT", "2", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        link->out.clear();
        b->on_message("ata/gw1/cmd", std::string(R"({"cmd":"set","key":")") + r.key + R"(","value":")" + r.value + "\"}");
        auto replies = link->on("ata/gw1/reply");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload.find("\"ok\":true") != std::string::npos, r.ok) << replies[0].payload;
        const char* stored = getsyscfg(r.key);
        if (r.ok) {
            EXPECT_STREQ(stored, r.value);
        } else {
            // The stored value may be missing or differ from the one sent. TELPORT is the
            // exception: SetUp stored the same 2 that the row sends, so a comparison says nothing
            // there and only the error in the reply shows the refusal.
            EXPECT_TRUE(stored == nullptr || std::string(stored) != r.value || std::string(r.key) == "TELPORT");
            EXPECT_NE(replies[0].payload.find("may not be set over MQTT"), std::string::npos);
        }
    }
    EXPECT_STREQ(getsyscfg("FLEET_BROKER"), "127.0.0.1:1883");
    EXPECT_STREQ(getsyscfg("TELPORT"), "2");
}

TEST(BridgeStart, a_password_without_tls_or_an_id_home_assistant_cannot_take_is_refused) {
    struct row {
        const char* label;
        const char* id;
        const char* cafile;
        const char* insecure;
        // With nullptr the setting is left as it is, while an empty string is stored and turns
        // discovery off, which lifts the rule on the characters of the id.
        const char* discovery;
        const char* logged;  // empty: it connects
    };
    const row rows[] = {
        {"plain text password", "gw1", "", "", nullptr, "FLEET_PASSWORD would go in plain text"},
        {"allowed and warned", "gw1", "", "1", nullptr, "the password goes in plain text"},
        {"TLS", "gw1", "/etc/ca.pem", "", nullptr, ""},
        {"a dot in the id", "gw.1", "/etc/ca.pem", "", nullptr, "FLEET_ID \"gw.1\" may hold only letters"},
        {"a blank in the id", "gw 1", "/etc/ca.pem", "", nullptr, "FLEET_ID \"gw 1\" may hold only letters"},
        {"a dot without discovery", "gw.1", "/etc/ca.pem", "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        ata::test::sandbox sb;
        setsyscfg("FLEET_BROKER", "127.0.0.1:1883");
        setsyscfg("FLEET_ID", r.id);
        setsyscfg("FLEET_USER", "gw1");
        setsyscfg("FLEET_PASSWORD", "hunter2");
        setsyscfg("FLEET_CAFILE", r.cafile);
        setsyscfg("FLEET_INSECURE", r.insecure);
        if (r.discovery != nullptr) setsyscfg("FLEET_DISCOVERY", r.discovery);
        bridge b(make_fake);
        // A refused configuration does not make start() fail: it returns 0 in every row, and the
        // refusal shows only in the link never being started and in the log.
        ASSERT_EQ(b.start(), 0);
        // An empty log text means that it connects, but one row both warns and connects, so it is
        // picked out by its label.
        const bool starts = std::string(r.logged).empty() || std::string(r.label) == "allowed and warned";
        EXPECT_EQ(last_link->starts.size(), starts ? 1u : 0u);
        if (*r.logged != '\0') {
            EXPECT_TRUE(sb.logged(r.logged));
        }
        if (starts && !last_link->starts.empty()) {
            // The broker keeps a session under the client id, so a session that is to be found
            // again needs an id that stays the same, here made from FLEET_ID.
            EXPECT_FALSE(last_link->starts[0].clean);  // a kept session
            EXPECT_EQ(last_link->starts[0].client_id, std::string("atafleet-") + r.id);
            EXPECT_EQ(last_link->starts[0].max_payload, JSON_MAX);
        }
        for (const std::string& l : sb.logs) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    }
}

TEST_F(Bridge, a_silent_daemon_shows_within_45_seconds) {
    link->connect();
    auto daemon_field = [&] {
        const std::string p = link->on("ata/gw1/status").back().payload;
        return p.find("\"daemon\":true") != std::string::npos;
    };
    EXPECT_FALSE(daemon_field());
    b->take_datagram("ata-event/1 stats\nseq=1\nboot=7\ndropped=0\nqueue=0\n");
    EXPECT_TRUE(daemon_field());
    // The silence limit is 45 s and the check runs every 5 s, so this stops at 40 s, one check
    // before the limit, with the daemon still shown as up.
    sb.advance(DAEMON_SILENCE_MS - LIVENESS_MS);
    EXPECT_TRUE(daemon_field());
    EXPECT_NE(b->metrics_text().find("ata_daemon_last_event_age_seconds 40\n"), std::string::npos);
    sb.advance(LIVENESS_MS);
    // No event came in between: the check itself published the new status, so a subscriber learns
    // of the silence without asking.
    EXPECT_FALSE(daemon_field());
    EXPECT_TRUE(sb.logged("no event from the daemon for 45 s"));
    EXPECT_NE(b->metrics_text().find("ata_daemon_up 0\n"), std::string::npos);
    b->take_datagram("ata-event/1 stats\nseq=2\nboot=7\ndropped=0\nqueue=0\n");
    EXPECT_TRUE(daemon_field());
}

TEST_F(Bridge, the_first_signal_is_an_event_even_when_the_store_told_it_first) {
    setsyscfg("GSM_SIGNAL", "17,0");
    sb.advance(REFRESH_MS);
    link->connect();
    // The refresh has already read 17 from the store. If the event were compared with this figure
    // it would look unchanged and be held back, so it is compared with the last event instead.
    EXPECT_EQ(b->status().rssi, 17);
    b->take_datagram("ata-event/1 signal\nseq=1\nboot=7\ndropped=0\ncsq=17,0\nrssi=17\n");
    EXPECT_EQ(link->on("ata/gw1/event/signal").size(), 1u);
    b->take_datagram("ata-event/1 signal\nseq=2\nboot=7\ndropped=0\ncsq=17,0\nrssi=17\n");
    EXPECT_EQ(link->on("ata/gw1/event/signal").size(), 1u);  // unchanged since
}

TEST_F(Bridge, a_request_with_a_response_topic_is_answered_there_with_its_correlation) {
    link->connect();
    mqtt_message m;
    m.topic = "ata/gw1/cmd";
    m.payload = R"({"cmd":"status","token":"v5"})";
    m.response_topic = "ops/replies/42";
    m.correlation = "corr-7";
    b->on_message(m);
    EXPECT_TRUE(link->on("ata/gw1/reply").empty());
    auto r = link->on("ops/replies/42");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].correlation, "corr-7");
    EXPECT_NE(r[0].payload.find("\"token\":\"v5\""), std::string::npos);
    // A wildcard is no topic to answer on: the usual reply topic then.
    m.response_topic = "ops/#";
    m.payload = R"({"cmd":"status","token":"v6"})";
    b->on_message(m);
    EXPECT_EQ(link->on("ata/gw1/reply").size(), 1u);
}

TEST_F(Bridge, home_assistant_coming_back_gets_the_discovery_again) {
    link->connect();
    const std::string reboot = "homeassistant/button/ata_gw1/reboot/config";
    EXPECT_EQ(link->on(reboot).size(), 1u);
    EXPECT_NE(std::find(link->subscribed.begin(), link->subscribed.end(), "homeassistant/status"), link->subscribed.end());
    b->on_message("homeassistant/status", "offline");
    // Only online brings the discovery out again; the count stays at the 1 from connecting.
    EXPECT_EQ(link->on(reboot).size(), 1u);
    b->on_message("homeassistant/status", "online");
    EXPECT_EQ(link->on(reboot).size(), 2u);
    EXPECT_TRUE(link->on(reboot).back().retain);
}

TEST_F(Bridge, a_stored_message_the_link_did_not_take_is_sent_at_the_next_turn) {
    for (int i = 1; i <= 3; ++i) b->take_datagram(sms_event(i, "kept " + std::to_string(i)));
    sb.advance(ACK_FLUSH_MS);
    ASSERT_EQ(b->box().depth(), 3);
    link->fail_once = "ata/gw1/event/sms";
    link->connect();
    // Only the first publication is refused, yet none of the three is out: the bridge stops at the
    // first the link does not take. Going on with the second would put it ahead of the first.
    EXPECT_TRUE(link->on("ata/gw1/event/sms").empty());
    b->take_datagram(sms_event(4, "new"));
    sb.advance(ACK_FLUSH_MS);
    std::vector<std::string> texts;
    for (const published& p : link->on("ata/gw1/event/sms")) texts.push_back(p.payload.substr(p.payload.find("\"text\"")));
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].substr(0, 15), "\"text\":\"kept 1\"");
    link->ack_all(b.get());
    sb.advance(ACK_FLUSH_MS);
    EXPECT_EQ(b->box().depth(), 0);
}

// A row of the store's call records, as the daemon's writer puts it there.
void write_record(const ata::test::sandbox& sb, int64_t id, int line, const char* end) {
    sqlite3* h = nullptr;
    // A failing ASSERT leaves only this helper, not the test that called it, which then goes on
    // without the row.
    ASSERT_EQ(sqlite3_open(sb.path("/etc/syscfg.db").c_str(), &h), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS call_log(id INTEGER PRIMARY KEY, start INTEGER NOT NULL, line INTEGER NOT NULL,"
        " direction TEXT NOT NULL, caller TEXT NOT NULL, called TEXT NOT NULL, answered INTEGER,"
        " duration INTEGER NOT NULL, end_reason TEXT NOT NULL);"
        "INSERT INTO call_log VALUES (" + std::to_string(id) + ", 1767225600, " + std::to_string(line) +
        ", 'gsm-to-voip', '5551234', '801', NULL, 0, '" + end + "')";
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// The fields stand in the daemon's order with record_id last. Start and duration are the same as
// in the rows of write_record, and answered=-1, for a call never answered, becomes null in the
// published JSON.
std::string call_end_event(int seq, int64_t record_id) {
    return "ata-event/1 call_end\nseq=" + std::to_string(seq) +
           "\nboot=7\ndropped=0\nline=0\ndirection=gsm-to-voip\ncaller=5551234\ncalled=801\nstart=1767225600\n"
           "answered=-1\nduration=0\nend=busy\nrecord_id=" + std::to_string(record_id) + "\n";
}

// The daemon writes a call's record a moment after its end, in batches, later while its store
// is busy: the record of the id the end told of is looked for until it is there.
TEST_F(Bridge, a_call_record_told_of_by_its_id_is_counted_when_it_reaches_the_store) {
    link->connect();
    b->take_datagram(call_end_event(1, 1));
    auto ends = link->on("ata/gw1/event/call_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].payload, R"({"type":"call_end","line":0,"direction":"gsm-to-voip","caller":"5551234",)"
                               R"("called":"801","start":1767225600,"answered":null,"duration":0,"end":"busy",)"
                               R"("record_id":1,"seq":1,"time":1767225600})");
    sb.advance(1000);
    write_record(sb, 1, 0, "busy");
    // A second call ends before the first record was read; its record comes with the next batch.
    sb.advance(200);
    b->take_datagram(call_end_event(2, 2));
    sb.advance(RECORDS_READ_MS - 1200);
    // The reading falls due RECORDS_READ_MS after the first end: 1000 + 200 ms have passed and the
    // rest is added here. The second end, which came at 1200 ms, must not push it back, and its
    // own record is still missing.
    EXPECT_EQ(b->numbers().calls.last_id, 1);
    sb.advance(700);
    write_record(sb, 2, 0, "busy");
    sb.advance(RECORDS_READ_MS);
    EXPECT_EQ(b->numbers().calls.last_id, 2);
    EXPECT_NE(b->metrics_text().find("ata_calls_total{line=\"0\",direction=\"gsm-to-voip\",end=\"busy\"} 2\n"),
              std::string::npos);
    // A record that never comes (the daemon stopped first) is looked for a while, then left.
    b->take_datagram(call_end_event(3, 3));
    sb.advance(RECORD_WAIT_MS + RECORDS_READ_MS);
    EXPECT_EQ(sb.count_logged("call record 3 not in the store after 120 s"), 1);
    sb.advance(RECORD_WAIT_MS);
    EXPECT_EQ(sb.count_logged("call record 3 not in the store"), 1);
    // A later record counts once it is written, the gap left as it is.
    write_record(sb, 5, 0, "busy");
    b->take_datagram(call_end_event(4, 5));
    sb.advance(RECORDS_READ_MS);
    // The count goes from 2 straight to 5. Record 3 was given up and no end told of 4, so neither
    // holds back the later one.
    EXPECT_EQ(b->numbers().calls.last_id, 5);
}

}  // namespace
