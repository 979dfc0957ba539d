// What the bridge makes of what it knows: payloads and topics, the figures from the call
// records, the exposition and the HTTP answers, and the outbox on a real SQLite file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fleet/http.hpp"
#include "fleet/json.hpp"
#include "fleet/metrics.hpp"
#include "fleet/outbox.hpp"
#include "fleet/payload.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;

// Checks the parts of the bridge that turn known values into text, plus the outbox that stores
// such text. Stream events, status structs and call records are built by hand and the resulting
// JSON, exposition or HTTP answer is compared, mostly to the byte. Call records pass through
// call_figures::count into figures, which exposition then prints. Only the outbox test needs a
// sandbox, because it closes and reopens a database file.
TEST(fleet_payload, events_become_json_with_a_fixed_type_and_typed_fields) {
    stream_event e;
    e.kind = ata::events::kind::call_end;
    e.seq = 9;
    e.fields = {{"line", "1"}, {"direction", "voip-to-gsm"}, {"caller", "007"},
                {"answered", "-1"}, {"duration", "12"}, {"end", "no answer"}};
    message m = event_message(e, 1767225600);
    EXPECT_EQ(m.topic, "event/call_end");
    EXPECT_EQ(m.payload, R"({"type":"call_end","line":1,"direction":"voip-to-gsm","caller":"007",)"
                         R"("answered":null,"duration":12,"end":"no answer","seq":9,"time":1767225600})");
    e.kind = ata::events::kind::registration;
    // A field called type coming from the stream must not replace the one derived from the event's
    // kind, so "forged" does not appear.
    e.fields = {{"stat", "5"}, {"registered", "1"}, {"type", "forged"}};
    EXPECT_EQ(event_message(e, 0).payload, R"({"type":"registration","stat":5,"registered":true,"seq":9,"time":0})");
}

TEST(fleet_payload, status_lines_replies_and_discovery) {
    gateway_status s;
    s.id = "gw1";
    s.version = "0.1.0";
    s.registration = "registered";
    s.rssi = 17;
    EXPECT_EQ(status_payload(s), R"({"online":true,"id":"gw1","version":"0.1.0","registration":"registered","rssi":17,"daemon":false})");
    EXPECT_EQ(offline_payload("gw1"), R"({"online":false,"id":"gw1"})");
    EXPECT_EQ(line_payload({0, "FXO CALLING STATE", "LOGIN"}), R"({"line":0,"state":"FXO CALLING STATE","busy":true,"voip":"LOGIN"})");
    // An empty state is written as null and is not busy, while an empty voip text leaves its field
    // out.
    EXPECT_EQ(line_payload({2, "", ""}), R"({"line":2,"state":null,"busy":false})");
    EXPECT_EQ(reply_payload("", false, "sms", false, "no \"cmd\""), R"({"token":null,"cmd":"sms","ok":false,"error":"no \"cmd\""})");
    std::vector<message> d = discovery_messages("homeassistant", "ata/site1", "gw1", 2);
    // Stops the test here if the count is wrong, since d[3] is read below.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].topic, "homeassistant/binary_sensor/ata_gw1/registered/config");
    EXPECT_EQ(d[3].topic, "homeassistant/sensor/ata_gw1/line1/config");
    for (const message& m : d) {
        json_object o;
        std::string why;
        EXPECT_TRUE(json_parse_flat(m.payload, &o, &why)) << why;
        // Discovery points at the gateway's own status topic, the one that also carries the last
        // will, so a lost gateway shows as unavailable.
        EXPECT_EQ(o.find("availability_topic")->text, "ata/site1/gw1/status");
    }
}

// "+" and "#" are MQTT wildcards and "/" separates levels. A single level refuses all three; a
// base may hold "/" but only between levels that are not empty.
TEST(fleet_payload, topic_levels_of_our_own_hold_no_wildcards) {
    for (const char* ok : {"gw1", "356938035643809", "site-a.gw_2"}) EXPECT_TRUE(topic_level_ok(ok)) << ok;
    for (const char* bad : {"", "a/b", "a+", "#", "a\x01"}) EXPECT_FALSE(topic_level_ok(bad)) << bad;
    EXPECT_TRUE(topic_base_ok("ata"));
    EXPECT_TRUE(topic_base_ok("acme/site1"));
    for (const char* bad : {"", "/ata", "ata/", "a//b", "ata/+", "ata/#"}) EXPECT_FALSE(topic_base_ok(bad)) << bad;
}

ata::call_record rec(int64_t start, int line, bool answered, int duration) {
    ata::call_record r;
    r.start = start;
    r.line = line;
    r.direction = line == 0 ? ata::call_direction::gsm_to_voip : ata::call_direction::voip_to_gsm;
    r.answered = answered ? start + 4 : -1;
    r.duration = duration;
    r.end = answered ? ata::call_end::answered : ata::call_end::busy;
    return r;
}

TEST(fleet_figures, every_call_record_is_counted_once_however_often_it_is_read) {
    call_figures f;
    std::vector<ata::call_record> rows = {rec(100, 0, true, 60), rec(100, 1, false, 5)};
    f.count(rows);
    EXPECT_EQ(f.total, 2u);
    // Read again from the newest second: the same two, and a third of that very second that
    // looks like the first (another call all the same), and a later one.
    rows.push_back(rec(100, 0, true, 60));
    rows.push_back(rec(130, 0, true, 30));
    // This reading holds three records of second 100, of which two are already counted, so it adds
    // one of them and the call at 130: 2 + 2 = 4. The next reading repeats the call at 130 and
    // adds nothing.
    f.count(rows);
    f.count({rec(130, 0, true, 30)});
    EXPECT_EQ(f.total, 4u);
    EXPECT_EQ(f.answered, 3u);
    // 60 + 60 + 30 from the answered calls; the 5 seconds of the busy one stay out.
    EXPECT_EQ(f.answered_seconds, 150u);
    // Three answered calls at 4 seconds each.
    EXPECT_EQ(f.answer_delay_seconds, 12u);
    const auto key = std::make_tuple(0, std::string("gsm-to-voip"), std::string("answered"));
    EXPECT_EQ(f.by_line.at(key), 3u);
    figures all;
    all.calls = f;
    const std::string text = exposition(all);
    EXPECT_NE(text.find("ata_calls_total{line=\"1\",direction=\"voip-to-gsm\",end=\"busy\"} 1\n"), std::string::npos);
    // Three of four calls were answered. The averages below divide by those three: 150 / 3 = 50
    // and 12 / 3 = 4.
    EXPECT_NE(text.find("ata_call_answer_seizure_ratio 0.75\n"), std::string::npos);
    EXPECT_NE(text.find("ata_call_duration_average_seconds 50\n"), std::string::npos);
    EXPECT_NE(text.find("ata_call_post_dial_delay_average_seconds 4\n"), std::string::npos);
    // Every sample has its family's HELP and TYPE before it.
    std::string family;
    for (std::size_t at = 0; at < text.size();) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        at += line.size() + 1;
        // "# TYPE " is 7 characters long, so the family name runs from there to the next space.
        if (line.starts_with("# TYPE ")) family = line.substr(7, line.find(' ', 7) - 7);
        if (line[0] != '#') {
            // Compares only the beginning, since labels and the value follow the name on a sample
            // line.
            EXPECT_EQ(line.substr(0, family.size()), family) << line;
        }
    }
}

// Stands in for the metrics text; its 8 bytes are the Content-Length expected below. The context
// pointer is unused, so the tests pass null.
std::string body(void*) { return "ata_x 1\n"; }

TEST(fleet_http, one_request_one_answer) {
    struct row {
        const char* label;
        std::string req;
        bool done;
        int status;
    };
    // A request without its closing blank line is not done and has status 0, meaning more bytes
    // are awaited. The oversized one lacks that blank line too, yet is answered with 431, so a
    // client cannot make the buffer grow without end.
    const row rows[] = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, 200},
        {"with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", true, 200},
        {"not whole yet", "GET /metrics HTTP/1.1\r\nHost", false, 0},
        {"other path", "GET / HTTP/1.1\r\n\r\n", true, 404},
        {"other method", "POST /metrics HTTP/1.1\r\n\r\n", true, 405},
        {"no version", "GET /metrics\r\n\r\n", true, 400},
        {"too large", "GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'x'), true, 431},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        http_answer a = http_respond(r.req, body, nullptr);
        EXPECT_EQ(a.done, r.done);
        EXPECT_EQ(a.status, r.status);
    }
    http_answer a = http_respond("GET /metrics HTTP/1.1\r\n\r\n", body, nullptr);
    EXPECT_NE(a.bytes.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(a.bytes.find("Content-Length: 8\r\n"), std::string::npos);
    EXPECT_EQ(a.bytes.substr(a.bytes.size() - 8), "ata_x 1\n");
}

TEST(fleet_outbox, rows_survive_a_reopen_and_the_oldest_go_beyond_the_bound) {
    ata::test::sandbox sb;
    const std::string path = sb.path("/outbox.db");
    std::string error;
    {
        outbox box;
        ASSERT_EQ(box.open(path, &error), 0) << error;
        std::vector<message> m;
        for (int i = 0; i < 8; ++i) m.push_back({"event/sms", "{\"n\":" + std::to_string(i) + "}"});
        // Eight rows against a bound of 5 in a single add: the bound holds within one batch, and
        // the three oldest are dropped and counted.
        ASSERT_EQ(box.add(m, 5), 0);
        EXPECT_EQ(box.depth(), 5);
        EXPECT_EQ(box.dropped(), 3u);
    }
    // The first outbox was closed at the end of its block, so these rows can only come from the
    // file.
    outbox box;
    ASSERT_EQ(box.open(path, &error), 0) << error;
    std::vector<outbox_row> rows = box.after(0, 10);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.front().payload, "{\"n\":3}");  // the oldest three went
    EXPECT_EQ(rows.back().payload, "{\"n\":7}");
    // The id given is excluded: asking after the second row starts at the third, so a reader can
    // continue from the last id it handled.
    EXPECT_EQ(box.after(rows[1].id, 2).front().id, rows[2].id);
    ASSERT_EQ(box.remove({rows[0].id, rows[1].id}), 0);
    EXPECT_EQ(box.depth(), 3);
    EXPECT_EQ(box.after(0, 1).front().payload, "{\"n\":5}");
    // A payload is kept byte for byte.
    ASSERT_EQ(box.add({{"reply", std::string("a\0b", 3)}}, 100), 0);
    // The length of 3 is given explicitly because a plain literal would end at the zero byte.
    EXPECT_EQ(box.after(rows.back().id, 1).front().payload, std::string("a\0b", 3));
}

}  // namespace
