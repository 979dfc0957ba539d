// What the bridge makes of what it knows: payloads and topics, the figures from the call
// records, the exposition, /metrics over a real socket, and the outbox on a real SQLite file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Fields come in as texts, and event_message picks the JSON type by field name. "line" and
// "duration" lose their quotes, while "caller" stays a text, so that 007 keeps its leading zeros.
// The type comes from the event's kind and opens the object; the sequence number and the time
// passed in close it.
TEST(fleet_payload, events_become_json_with_a_fixed_type_and_typed_fields) {
    stream_event e;
    e.kind = ata::events::kind::call_end;
    e.seq = 9;
    // An "answered" of -1 means the call was not answered and becomes null, so that a reader
    // cannot take it for a time.
    e.fields = {{"line", "1"}, {"direction", "voip-to-gsm"}, {"caller", "007"},
                {"answered", "-1"}, {"duration", "12"}, {"end", "no answer"}};
    message m = event_message(e, 1767225600);
    EXPECT_EQ(m.topic, "event/call_end");
    EXPECT_EQ(m.payload, R"({"type":"call_end","line":1,"direction":"voip-to-gsm","caller":"007",)"
                         R"("answered":null,"duration":12,"end":"no answer","seq":9,"time":1767225600})");
    // The same event is used again, so seq is still 9. A field that is itself called "type" is
    // dropped: with it the object would hold the key twice, and a sender could pass one kind of
    // event off as another. "registered" turns from "1" into true.
    e.kind = ata::events::kind::registration;
    e.fields = {{"stat", "5"}, {"registered", "1"}, {"type", "forged"}};
    EXPECT_EQ(event_message(e, 0).payload, R"({"type":"registration","stat":5,"registered":true,"seq":9,"time":0})");
}

TEST(fleet_payload, status_lines_and_replies) {
    gateway_status s;
    s.id = "gw1";
    s.version = "0.1.0";
    s.registration = "registered";
    s.rssi = 17;
    // The dBm value is worked out from the signal figure: -113 + 2 * 17 = -79. Nothing was lost
    // yet, so there is no "lost" member at all.
    EXPECT_EQ(status_payload(s),
              R"({"online":true,"id":"gw1","version":"0.1.0","registration":"registered","rssi":17,"dbm":-79,"daemon":false})");
    // Unknown signal: no dBm; what was lost shows.
    s.rssi = 99;
    s.lost = 3;
    s.daemon_seen = true;
    EXPECT_EQ(status_payload(s),
              R"({"online":true,"id":"gw1","version":"0.1.0","registration":"registered","rssi":99,"daemon":true,"lost":3})");
    EXPECT_EQ(offline_payload("gw1"), R"({"online":false,"id":"gw1"})");
    EXPECT_EQ(line_payload({0, "FXO CALLING STATE", "LOGIN"}), R"({"line":0,"state":"FXO CALLING STATE","busy":true,"voip":"LOGIN"})");
    EXPECT_EQ(line_payload({2, "", ""}), R"({"line":2,"state":null,"busy":false})");
    // The false after the empty token makes it null in the reply. The quotes inside the error text
    // have to come out escaped, or the reply would not be JSON.
    EXPECT_EQ(reply_payload("", false, "sms", false, "no \"cmd\""), R"({"token":null,"cmd":"sms","ok":false,"error":"no \"cmd\""})");
    int dbm = 0;
    // Both ends of the scale and one step: each unit is worth 2 dB from -113 up, so 31 gives -113
    // + 62 = -51.
    for (auto [csq, want] : {std::pair{0, -113}, {1, -111}, {31, -51}}) {
        EXPECT_TRUE(csq_dbm(csq, &dbm));
        EXPECT_EQ(dbm, want);
    }
    // 32 is the first value past the scale and 99 stands for an unknown signal; both must give
    // false instead of a figure worked out by the formula.
    for (int bad : {-1, 32, 99}) EXPECT_FALSE(csq_dbm(bad, &dbm)) << bad;
}

TEST(fleet_payload, discovery_as_home_assistant_reads_it) {
    gateway_status s;
    s.version = "0.3.0";
    // Two lines are asked for. The order of the result matters here, since d[1] and d[4] are
    // picked out by position further down.
    std::vector<message> d = discovery_messages("homeassistant", "ata/site1", "gw1", 2, s);
    std::vector<std::string> live, deleted;
    // In Home Assistant's discovery an empty payload on a config topic removes the entity, so the
    // messages are split by that into those that create and those that delete.
    for (const message& m : d) (m.payload.empty() ? deleted : live).push_back(m.topic);
    EXPECT_EQ(live, (std::vector<std::string>{
                        "homeassistant/binary_sensor/ata_gw1/registered/config",
                        "homeassistant/sensor/ata_gw1/rssi/config",
                        "homeassistant/binary_sensor/ata_gw1/line0/config",
                        "homeassistant/binary_sensor/ata_gw1/line1/config",
                        "homeassistant/button/ata_gw1/reboot/config",
                        "homeassistant/text/ata_gw1/sms/config",
                        "homeassistant/device_automation/ata_gw1/sms_received/config",
                        "homeassistant/device_automation/ata_gw1/call_started/config",
                        "homeassistant/device_automation/ata_gw1/call_ended/config"}));
    // The lines beyond these two, and the text sensors of lines of earlier versions, go.
    EXPECT_EQ(deleted.size(), static_cast<std::size_t>(DISCOVERY_LINES_MAX + DISCOVERY_LINES_MAX - 2));
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "homeassistant/binary_sensor/ata_gw1/line2/config"), deleted.end());
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "homeassistant/sensor/ata_gw1/line0/config"), deleted.end());
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), "homeassistant/binary_sensor/ata_gw1/line1/config"), deleted.end());
    for (const message& m : d) {
        if (m.payload.empty()) continue;
        SCOPED_TRACE(m.topic);
        json_object o;
        std::string why;
        // An assertion and not an expectation, because the checks below follow the pointers that
        // find returns in this object.
        ASSERT_TRUE(json_parse_flat(m.payload, &o, &why, 32)) << why;
        EXPECT_NE(m.payload.find(R"("sw_version":"0.3.0")"), std::string::npos);
        EXPECT_NE(o.find("origin"), nullptr);
        EXPECT_NE(o.find("device"), nullptr);
        if (m.topic.find("/device_automation/") != std::string::npos) {
            // A device automation is a trigger and listens on a topic under the gateway's own
            // prefix; the 14 is the length of "ata/site1/gw1/". It skips the availability check
            // that the entities below have to pass.
            EXPECT_EQ(o.find("automation_type")->text, "trigger");
            EXPECT_EQ(o.find("topic")->text.substr(0, 14), "ata/site1/gw1/");
            continue;
        }
        EXPECT_EQ(o.find("availability_topic")->text, "ata/site1/gw1/status");
        // Both patterns are needed: "/sensor/" does not match inside "/binary_sensor/", where an
        // underscore and not a slash comes before the word.
        if (m.topic.find("/sensor/") != std::string::npos || m.topic.find("/binary_sensor/") != std::string::npos) {
            EXPECT_NE(o.find("device_class"), nullptr);
        }
        if (m.topic.find("/button/") != std::string::npos || m.topic.find("/text/") != std::string::npos) {
            EXPECT_EQ(o.find("command_topic")->text, "ata/site1/gw1/cmd");
        }
    }
    const message& signal = d[1];
    EXPECT_NE(signal.payload.find(R"("unit_of_measurement":"dBm","device_class":"signal_strength")"), std::string::npos);
    // The button's payload is a whole command as JSON text inside a JSON text, hence the escaped
    // quotes. Unescaped it is an object with "cmd" set to "reboot", as sent to the command topic.
    EXPECT_NE(d[4].payload.find(R"("payload_press":"{\"cmd\":\"reboot\"}")"), std::string::npos);
    // Home Assistant's ids: letters, digits, '_' and '-' only.
    for (const char* ok : {"gw1", "356938035643809", "site-a_gw2"}) EXPECT_TRUE(discovery_id_ok(ok)) << ok;
    // Stricter than a topic level: the dot in "gw.1" is refused here, though topic_level_ok below
    // accepts "site-a.gw_2". An id can therefore be good for topics and still not for discovery.
    for (const char* bad : {"", "gw.1", "gw 1", "gw/1", "g\xc3\xa9"}) EXPECT_FALSE(discovery_id_ok(bad)) << bad;
}

// Three rules, from narrow to wide. A level is a single name without a slash; a base may have
// several levels but no empty one, so no slash at either end and no double slash; a topic name may
// have empty levels. All three refuse the wildcards and the empty text.
TEST(fleet_payload, topic_levels_of_our_own_hold_no_wildcards) {
    for (const char* ok : {"gw1", "356938035643809", "site-a.gw_2"}) EXPECT_TRUE(topic_level_ok(ok)) << ok;
    for (const char* bad : {"", "a/b", "a+", "#", "a\x01"}) EXPECT_FALSE(topic_level_ok(bad)) << bad;
    EXPECT_TRUE(topic_base_ok("ata"));
    EXPECT_TRUE(topic_base_ok("acme/site1"));
    for (const char* bad : {"", "/ata", "ata/", "a//b", "ata/+", "ata/#"}) EXPECT_FALSE(topic_base_ok(bad)) << bad;
    // A response topic is any topic to publish to.
    for (const char* ok : {"ops/replies/7", "/leading", "a//b"}) EXPECT_TRUE(topic_name_ok(ok)) << ok;
    for (const char* bad : {"", "ops/+", "ops/#", "a\nb"}) EXPECT_FALSE(topic_name_ok(bad)) << bad;
    // Refused for its length alone, as every character in it is an ordinary letter.
    EXPECT_FALSE(topic_name_ok(std::string(257, 'a')));
}

call_row rec(int64_t id, int line, bool answered, int duration) {
    call_row r;
    r.id = id;
    r.start = 1000 + id;
    r.line = line;
    r.direction = line == 0 ? "gsm-to-voip" : "voip-to-gsm";
    r.answered = answered ? r.start + 4 : -1;
    r.duration = duration;
    r.end = answered ? "answered" : "busy";
    return r;
}

// Looks for a piece of the exposition. Where the piece ends in a line feed the value is pinned as
// well: "} 1\n" does not match a count of 10.
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// count takes rows and the newest id in the store, adds only the rows above the last id it has
// counted, and tells whether anything changed. That mark is saved with the counts, which is what
// keeps a restart from counting twice.
TEST(fleet_figures, every_call_record_is_counted_once_by_its_id_across_restarts) {
    call_figures f;
    EXPECT_TRUE(f.count({rec(1, 0, true, 60), rec(2, 1, false, 5)}, 2));
    // Read again with a newer one: only that is added, however often.
    EXPECT_TRUE(f.count({rec(2, 1, false, 5), rec(3, 0, true, 30)}, 3));
    EXPECT_FALSE(f.count({rec(3, 0, true, 30)}, 3));
    // Calls 1 and 3 were answered: 60 + 30 = 90 seconds of talk, and 4 + 4 = 8 seconds until
    // pick-up. Call 2 was busy, so its 5 seconds are in neither sum.
    EXPECT_EQ(f.answered, 2u);
    EXPECT_EQ(f.answered_seconds, 90u);
    EXPECT_EQ(f.answer_delay_seconds, 8u);
    const auto key = std::make_tuple(0, std::string("gsm-to-voip"), std::string("answered"));
    EXPECT_EQ(f.by_line.at(key), 2u);
    // A restart of the bridge reads its counts back: the records still in the store (the
    // last 1000) are not counted again.
    call_figures again;
    again.load(f.saved());
    EXPECT_FALSE(again.count({rec(1, 0, true, 60), rec(2, 1, false, 5), rec(3, 0, true, 30)}, 3));
    EXPECT_EQ(again.saved(), f.saved());
    // Call 4 has the same line, direction and end as call 2, so it raises a count that exists and
    // the number of keys stays at 2.
    EXPECT_TRUE(again.count({rec(4, 1, false, 0)}, 4));
    EXPECT_EQ(again.by_line.size(), 2u);
    // The store's records reset (a factory reset): ids start again, and so do the counts.
    EXPECT_TRUE(again.count({rec(1, 1, false, 0)}, 1));
    // The newest id of 1 lies below the 4 already counted, which is how a reset shows. The old
    // counts are thrown away before the new row is added, leaving one busy call, one key and a
    // last id of 1.
    EXPECT_EQ(again.answered, 0u);
    EXPECT_EQ(again.by_line.size(), 1u);
    EXPECT_EQ(again.last_id, 1);
}

TEST(fleet_figures, the_exposition_has_counters_sums_and_state_sets) {
    figures all;
    // Two answered calls of 60 and 40 seconds and a busy one of 5; the sums expected below, 100
    // and 8, come from the two answered calls only.
    all.calls.count({rec(1, 0, true, 60), rec(2, 1, false, 5), rec(3, 0, true, 40)}, 3);
    all.version = "0.3.0";
    all.rssi = 99;
    all.registration = "roaming";
    all.registered = 1;
    all.sim = "READY";
    all.voip = {{0, "LOGIN"}, {1, ""}};
    all.now = 5000;
    all.outbox_oldest_at = 4990;
    all.last_event_wall = 4996;
    all.unstored_lost = 2;
    // The number of lines is not set yet, so only combinations that have occurred get a series.
    std::string text = exposition(all);
    EXPECT_TRUE(has(text, "ata_build_info{version=\"0.3.0\"} 1\n"));
    EXPECT_TRUE(has(text, "ata_calls_total{line=\"1\",direction=\"voip-to-gsm\",end=\"busy\"} 1\n"));
    EXPECT_FALSE(has(text, "ata_calls_total{line=\"0\",direction=\"gsm-to-voip\",end=\"refused\"}"));
    // With the lines known, each kind of call has its series from 0 on.
    all.lines = 2;
    text = exposition(all);
    EXPECT_TRUE(has(text, "ata_calls_total{line=\"0\",direction=\"gsm-to-voip\",end=\"refused\"} 0\n"));
    EXPECT_TRUE(has(text, "ata_calls_total{line=\"1\",direction=\"voip-to-gsm\",end=\"released by VoIP\"} 0\n"));
    EXPECT_TRUE(has(text, "ata_calls_total{line=\"0\",direction=\"gsm-to-voip\",end=\"answered\"} 2\n"));
    EXPECT_FALSE(has(text, "ata_calls_total{line=\"2\""));
    EXPECT_TRUE(has(text, "ata_call_duration_seconds_sum 100\nata_call_duration_seconds_count 2\n"));
    EXPECT_TRUE(has(text, "ata_call_answer_delay_seconds_sum 8\nata_call_answer_delay_seconds_count 2\n"));
    // Only sums and counts are given out: averages and ratios can be worked out from them over any
    // span of time, while a ready-made average cannot be combined again.
    EXPECT_FALSE(has(text, "_ratio"));
    EXPECT_FALSE(has(text, "average"));
    EXPECT_FALSE(has(text, "ata_gsm_signal_dbm"));  // 99: unknown, no series
    EXPECT_FALSE(has(text, "ata_gsm_access_technology"));  // GSM_RAT absent
    // A state set: one series for each known state, 1 for the present one and 0 for the others, so
    // that a change shows as two series swapping values.
    EXPECT_TRUE(has(text, "ata_gsm_registration{state=\"roaming\"} 1\n"));
    EXPECT_TRUE(has(text, "ata_gsm_registration{state=\"registered\"} 0\n"));
    EXPECT_TRUE(has(text, "ata_gsm_sim{state=\"READY\"} 1\n"));
    EXPECT_TRUE(has(text, "ata_line_voip_registration{line=\"0\",state=\"LOGIN\"} 1\n"));
    EXPECT_FALSE(has(text, "ata_line_voip_registration{line=\"1\""));
    // Ages are taken against all.now: 5000 - 4990 = 10 for the oldest message waiting, and 5000 -
    // 4996 = 4 for the last event.
    EXPECT_TRUE(has(text, "ata_fleet_outbox_oldest_age_seconds 10\n"));
    EXPECT_TRUE(has(text, "ata_daemon_last_event_age_seconds 4\n"));
    EXPECT_TRUE(has(text, "ata_events_dropped_total{where=\"unstored\"} 2\n"));
    // With a known signal the series appears: -113 + 2 * 20 = -73.
    all.rssi = 20;
    all.rat = "4G";
    text = exposition(all);
    EXPECT_TRUE(has(text, "ata_gsm_signal_dbm -73\n"));
    EXPECT_TRUE(has(text, "ata_gsm_access_technology{rat=\"4G\"} 1\n"));
    // Appends to the text instead of replacing it, so the walk below checks the process's families
    // together with the gateway's.
    process_exposition(4000, &text);
    EXPECT_TRUE(has(text, "process_start_time_seconds 4000\n"));
    EXPECT_TRUE(has(text, "# TYPE process_cpu_seconds_total counter\n"));
    // Every sample has its family's HELP and TYPE before it; counters end in _total.
    std::string family, type;
    for (std::size_t at = 0; at < text.size();) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        at += line.size() + 1;
        if (line.starts_with("# TYPE ")) {
            // The name starts after the 7 characters of "# TYPE " and runs to the next space; the
            // type is what follows the last space.
            family = line.substr(7, line.find(' ', 7) - 7);
            type = line.substr(line.rfind(' ') + 1);
            if (type == "counter") {
                EXPECT_TRUE(family.ends_with("_total")) << family;
            }
        }
        if (line[0] != '#') {
            // Only the start is compared, because labels or a suffix may follow the family's name:
            // ata_call_duration_seconds_sum belongs to ata_call_duration_seconds. A sample placed
            // under another family's TYPE line fails here.
            EXPECT_EQ(line.substr(0, family.size()), family) << line;
        }
    }
}

TEST(fleet_figures, call_rows_are_read_from_the_store_by_id) {
    ata::test::sandbox sb;
    const std::string db = sb.path("/calls.db");
    std::vector<call_row> rows;
    int64_t newest = -1;
    std::string error;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // No table yet: no calls.
    ASSERT_EQ(read_call_rows(db.c_str(), 0, &rows, &newest, &error), 0) << error;
    EXPECT_TRUE(rows.empty());
    // Three rows, each for one rule of the reader: 7 is the id passed in as already counted, 8 is
    // a good row with no answer time, and 9 has an unknown direction.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE call_log(id INTEGER PRIMARY KEY, start INTEGER NOT NULL, line INTEGER, direction TEXT,"
                           " caller TEXT, called TEXT, answered INTEGER, duration INTEGER, end_reason TEXT);"
                           "INSERT INTO call_log VALUES (7, 100, 0, 'gsm-to-voip', '1', '2', 104, 60, 'answered');"
                           "INSERT INTO call_log VALUES (8, 200, 1, 'voip-to-gsm', '1', '2', NULL, 0, 'busy');"
                           "INSERT INTO call_log VALUES (9, 300, 1, 'sideways', '1', '2', NULL, 0, 'busy');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    ASSERT_EQ(read_call_rows(db.c_str(), 7, &rows, &newest, &error), 0) << error;
    // The newest id is that of the table, not of the last row handed out: 9 is left out of the
    // rows and still reported.
    EXPECT_EQ(newest, 9);
    ASSERT_EQ(rows.size(), 1u);  // 7 counted already; 9's direction is none of ours
    EXPECT_EQ(rows[0].id, 8);
    // NULL in the store becomes -1, the value that stands for "not answered" in call_row.
    EXPECT_EQ(rows[0].answered, -1);
    EXPECT_EQ(rows[0].end, "busy");
}

TEST(fleet_http, metrics_over_a_real_socket) {
    ata::test::sandbox sb;
    // Port 0 lets the kernel choose a free one, so that tests running side by side do not collide;
    // http_port then tells which it was.
    ASSERT_EQ(http_listen("127.0.0.1", 0, [](void*) { return std::string("ata_x 1\n"); }, nullptr), 0);
    const int port = http_port();
    ASSERT_GT(port, 0);
    struct row {
        const char* label;
        std::string request;
        const char* status_line;
        const char* in_answer;
    };
    // The status is compared over its first 12 characters, the length of "HTTP/1.1 200". Each
    // HTTP/1.1 request asks for the connection to be closed, since the reading loop takes the
    // close as the end of the answer; with HTTP/1.0 closing is the default.
    const row rows[] = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "\r\n\r\nata_x 1\n"},
        {"the exposition's type", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200", "text/plain; version=0.0.4"},
        {"other path", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "only /metrics"},
        {"other method", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "HTTP/1.1 405", "Allow: GET, HEAD"},
        {"HEAD: the headers only", "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
         "text/plain; version=0.0.4"},
        {"a query is no other path", "GET /metrics?match[]=ata_x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200", "\r\n\r\nata_x 1\n"},
        {"a longer path", "GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404",
         "only /metrics"},
        {"not HTTP: closed without a word", "HELLO\r\n\r\n", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This returns before the server has accepted anything: the kernel completes the handshake
        // for a listening socket. The request likewise waits in the socket's buffer until the
        // polling below.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, r.request.data(), r.request.size(), 0), static_cast<ssize_t>(r.request.size()));
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        std::string got;
        // The socket no longer blocks, so a read with nothing there returns -1 and leads to
        // another round of polling. The limit on rounds makes a server that does not close fail
        // the checks instead of hanging the test.
        for (int i = 0; i < 200; ++i) {
            sb.poll(10);
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n == 0) break;  // closed: the whole answer is in
        }
        ::close(fd);
        // For the line that is not HTTP the expected status is empty, so this demands that not a
        // single byte came back; the search for an empty text after it then holds by itself.
        EXPECT_EQ(got.substr(0, 12), r.status_line) << got;
        EXPECT_NE(got.find(r.in_answer), std::string::npos) << got;
    }
    http_close();
    EXPECT_EQ(http_port(), -1);
}

// Makes a row not yet stored: its id stays 0 until a commit gives it one.
outbox_row row_of(const std::string& payload) {
    outbox_row r;
    r.topic = "event/sms";
    r.payload = payload;
    r.at = 1767225600;
    return r;
}

TEST(fleet_outbox, rows_written_in_one_commit_survive_a_reopen_and_the_oldest_go_beyond_the_bound) {
    ata::test::sandbox sb;
    const std::string path = sb.path("/outbox.db");
    std::string error;
    {
        outbox box;
        ASSERT_EQ(box.open(path, &error), 0) << error;
        std::vector<outbox_row> rows;
        for (int i = 0; i < 8; ++i) rows.push_back(row_of("{\"n\":" + std::to_string(i) + "}"));
        rows[7].absolute = true;
        rows[7].topic = "ops/replies";
        // The length is given because a plain literal would end at the NUL; the file has to keep
        // all three bytes.
        rows[7].correlation = std::string("c\0d", 3);
        // commit takes pointers because it writes the new ids back into the caller's rows. The
        // vector must not grow after this, or the pointers would dangle.
        std::vector<outbox_row*> add;
        for (outbox_row& r : rows) add.push_back(&r);
        // Eight rows against a bound of 5: all get ids, 1 to 8, and the oldest three are dropped
        // within the same commit. Depth is then 5, dropped 3 and the last id 8, and even the
        // dropped first row learns its id.
        ASSERT_EQ(box.commit(add, {}, 5, {{"t-1", 1767225600, "{\"ok\":true}"}}, 0), 0);
        EXPECT_EQ(rows[0].id, 1);
        EXPECT_EQ(box.depth(), 5);
        EXPECT_EQ(box.dropped(), 3u);
        EXPECT_EQ(box.last_id(), 8);
        ASSERT_EQ(box.save_counters({{"calls.last_id", 41}}), 0);
    }
    outbox box;
    ASSERT_EQ(box.open(path, &error), 0) << error;
    EXPECT_EQ(box.depth(), 5);
    EXPECT_EQ(box.oldest_at(), 1767225600);
    std::vector<outbox_row> rows = box.after(0, 10);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.front().payload, "{\"n\":3}");  // the oldest three went
    EXPECT_TRUE(rows.back().absolute);
    EXPECT_EQ(rows.back().topic, "ops/replies");
    EXPECT_EQ(rows.back().correlation, std::string("c\0d", 3));
    // after gives ids strictly above the one passed in, so the row named by it does not come back.
    EXPECT_EQ(box.after(rows[1].id, 2).front().id, rows[2].id);
    // Removing and adding in one commit; the token forgotten once older than the bound.
    outbox_row more = row_of(std::string("a\0b", 3));
    // Five rows less two removed plus one added makes 4. The new row follows the old ones, which
    // is why asking for what comes after the last old id finds it.
    ASSERT_EQ(box.commit({&more}, {rows[0].id, rows[1].id}, 100, {}, 0), 0);
    EXPECT_EQ(box.depth(), 4);
    EXPECT_EQ(box.after(rows.back().id, 1).front().payload, std::string("a\0b", 3));
    ASSERT_EQ(box.tokens_since(0).size(), 1u);
    EXPECT_EQ(box.tokens_since(0)[0].reply, "{\"ok\":true}");
    // The last argument is the age limit for tokens: 1767225700 is 100 seconds after t-1 and
    // before t-2, so t-1 goes and t-2 stays.
    ASSERT_EQ(box.commit({}, {}, 100, {{"t-2", 1767229300, "{}"}}, 1767225700), 0);
    ASSERT_EQ(box.tokens_since(0).size(), 1u);
    EXPECT_EQ(box.tokens_since(0)[0].token, "t-2");
    EXPECT_EQ(box.counters().at("calls.last_id"), 41);
}

TEST(fleet_outbox, a_full_file_takes_nothing_and_changes_nothing) {
    ata::test::sandbox sb;
    outbox box;
    std::string error;
    ASSERT_EQ(box.open(sb.path("/outbox.db"), &error), 0) << error;
    outbox_row first = row_of("{}");
    ASSERT_EQ(box.commit({&first}, {}, 100, {}, 0), 0);
    box.limit_pages(1);
    // Fifty rows of 2000 bytes need about 100 kB, far beyond the page limit just set.
    std::vector<outbox_row> big(50, row_of(std::string(2000, 'x')));
    std::vector<outbox_row*> add;
    for (outbox_row& r : big) add.push_back(&r);
    // The removal of the first row is part of the same transaction and is undone with it: the row
    // is still there, and the rows that failed keep the id 0.
    EXPECT_EQ(box.commit(add, {first.id}, 100, {}, 0), -1);
    EXPECT_EQ(big[0].id, 0);
    EXPECT_EQ(box.depth(), 1);
    EXPECT_EQ(box.after(0, 10).size(), 1u);
    EXPECT_EQ(sb.count_logged("FAILED: outbox"), 1);
    EXPECT_EQ(box.commit(add, {}, 100, {}, 0), -1);
    EXPECT_EQ(sb.count_logged("FAILED: outbox"), 1);  // logged once while it lasts
    box.limit_pages(0);
    // The limit is lifted and the same call succeeds, so a failed commit leaves the box and the
    // caller's rows fit for another try: 1 - 1 + 50 = 50.
    EXPECT_EQ(box.commit(add, {first.id}, 100, {}, 0), 0);
    EXPECT_EQ(box.depth(), 50);
}

// A bridge killed inside a window never committed what it took: the pending file holds it,
// and the next open stores it once, after the older rows; a commit empties the file.
TEST(fleet_outbox, messages_noted_before_a_kill_are_stored_at_the_next_open) {
    ata::test::sandbox sb;
    const std::string path = sb.path("/outbox.db");
    std::string error;
    {
        outbox box;
        ASSERT_EQ(box.open(path, &error), 0) << error;
        outbox_row older = row_of("{\"n\":0}");
        ASSERT_EQ(box.commit({&older}, {}, 100, {}, 0), 0);
        outbox_row acked = row_of("{\"acked\":1}");
        // note only writes to the pending file. The commit that follows adds no row, yet empties
        // that file, so this message must not turn up after the reopen.
        ASSERT_EQ(box.note({&acked}), 0);
        ASSERT_EQ(box.commit({}, {}, 100, {}, 0), 0);  // the window's message was acknowledged
        outbox_row a = row_of("{\"n\":1}"), b = row_of(std::string("x\0y", 3));
        b.absolute = true;
        b.topic = "ops/replies";
        b.correlation = "c";
        ASSERT_EQ(box.note({&a, &b}), 0);
        // No commit: the process dies here.
    }
    {
        outbox box;
        ASSERT_EQ(box.open(path, &error), 0) << error;
        // One row committed and two noted make three, in the order they were taken; the
        // acknowledged one is absent.
        const std::vector<outbox_row> rows = box.after(0, 10);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].payload, "{\"n\":0}");
        EXPECT_EQ(rows[1].payload, "{\"n\":1}");
        EXPECT_EQ(rows[2].payload, std::string("x\0y", 3));
        EXPECT_TRUE(rows[2].absolute);
        EXPECT_EQ(rows[2].topic, "ops/replies");
        EXPECT_EQ(rows[2].correlation, "c");
        EXPECT_EQ(rows[2].at, 1767225600);
    }
    outbox box;
    ASSERT_EQ(box.open(path, &error), 0) << error;
    // The open before this one moved the two noted rows into the table and cleared the pending
    // file. Had it left them there, they would be added again and the depth would be 5.
    EXPECT_EQ(box.depth(), 3) << "taken once, not at every open";
}

TEST(fleet_outbox, a_pending_record_cut_short_is_left_out) {
    outbox_row r = row_of("{\"n\":1}");
    std::string bytes;
    {
        ata::test::sandbox sb;
        std::string error;
        outbox box;
        ASSERT_EQ(box.open(sb.path("/o.db"), &error), 0) << error;
        // The same row twice gives two records of equal length, so the first one ends exactly at
        // half the file; the cuts below rely on that.
        ASSERT_EQ(box.note({&r, &r}), 0);
        // The file is read while the box is still open: what note has taken must already be in it
        // when note returns, not only at closing.
        FILE* f = std::fopen(sb.path("/o.db.pending").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[512];
        bytes.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    ASSERT_EQ(pending_records(bytes).size(), 2u);
    // Every length short of the whole is tried. Were each record 40 bytes, cuts of 0 to 39 would
    // give no record and 40 to 79 the first one only, so a half-written record neither appears nor
    // spoils the one before it.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(pending_records(std::string_view(bytes).substr(0, cut)).size(), cut < bytes.size() / 2 ? 0u : 1u);
    }
    EXPECT_TRUE(pending_records("garbage that is no record at all").empty());
}

TEST(fleet_outbox, a_file_of_an_earlier_bridge_is_taken_as_it_is) {
    ata::test::sandbox sb;
    const std::string path = sb.path("/outbox.db");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // This table has only an id, a topic and a payload. Opening it has to work without the later
    // columns and keep the row, whose missing values then read as not absolute and a time of 0.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload BLOB NOT NULL);"
                           "INSERT INTO outbox (topic, payload) VALUES ('event/sms', '{\"old\":1}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    outbox box;
    std::string error;
    ASSERT_EQ(box.open(path, &error), 0) << error;
    ASSERT_EQ(box.depth(), 1);
    const std::vector<outbox_row> rows = box.after(0, 5);
    EXPECT_EQ(rows[0].payload, "{\"old\":1}");
    EXPECT_FALSE(rows[0].absolute);
    EXPECT_EQ(rows[0].at, 0);
}

}  // namespace
