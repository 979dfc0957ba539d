// What a subscriber gets for each datagram of the daemon: the datagram's bytes in (through the
// bridge's reader), the exact topic and JSON out; the escapes of both sides and bytes that are
// no text. And the retained status and line documents, member by member.
#include <gtest/gtest.h>

#include <string>

#include "events/events.hpp"
#include "fleet/event_read.hpp"
#include "fleet/json.hpp"
#include "fleet/payload.hpp"

namespace {

using namespace ata::fleet;

// The time handed to event_message, which comes out as the "time" member of each event. It lies
// 600 seconds after the boot value that datagram() writes, so a payload that took its time from
// the datagram's boot would not match.
constexpr int64_t NOW = 1767225600;

// Puts the head of the stream format before the fields. The caller writes the fields already
// escaped in the stream's way and ends each with its own LF, since read_event refuses a last line
// without one.
std::string datagram(const char* type, int seq, const std::string& fields) {
    return std::string("ata-event/1 ") + type + "\nseq=" + std::to_string(seq) + "\nboot=1767225000\ndropped=0\n" +
           fields;
}

// A row passes through read_event and event_message in turn, so a wrong result may come from
// either; the assertion on read_event tells the two apart.
TEST(fleet_payload_table, every_kind_of_event_as_a_subscriber_reads_it) {
    struct row {
        const char* label;
        std::string in;
        // The topic below the gateway's own prefix: the outbox tests find the same event under
        // ata/gw1/event/sms, so event_message leaves the prefix out.
        const char* topic;
        // Compared as one text, so the order of the members counts too: type first, then the
        // fields in the datagram's order, then seq and time. The datagram's boot and dropped do
        // not come out.
        std::string json;
    };
    // The field's name decides whether a number is tried: rssi=17 becomes 17, while caller=801 and
    // slot=2 stay texts. answered=-1 becomes null, registered=1 becomes true. Bytes that are no
    // UTF-8 are replaced one by one with U+FFFD (ef bf bd), so the cut sequence e2 82 gives two of
    // them and the surrogate ed a0 80 gives three; an escaped NUL gives one. Some literals are
    // split before an "e" because C++ would read it as one more digit of the hex escape.
    const row rows[] = {
        {"line state", datagram("line_state", 1, "line=1\nstate=FXO CALLING STATE\n"), "event/line_state",
         R"({"type":"line_state","line":1,"state":"FXO CALLING STATE","seq":1,"time":1767225600})"},
        {"module state", datagram("module_state", 2, "state=GSM IDLE STATE\n"), "event/module_state",
         R"({"type":"module_state","state":"GSM IDLE STATE","seq":2,"time":1767225600})"},
        {"call start, caller withheld, not answered yet",
         datagram("call_start", 3, "line=0\ndirection=gsm-to-voip\ncaller=\ncalled=\nstart=1767225590\nanswered=-1\n"),
         "event/call_start",
         R"({"type":"call_start","line":0,"direction":"gsm-to-voip","caller":"","called":"","start":1767225590,)"
         R"("answered":null,"seq":3,"time":1767225600})"},
        {"call answer",
         datagram("call_answer", 4,
                  "line=2\ndirection=voip-to-gsm\ncaller=801\ncalled=+4917012345\nstart=1767225590\nanswered=1767225595\n"),
         "event/call_answer",
         R"({"type":"call_answer","line":2,"direction":"voip-to-gsm","caller":"801","called":"+4917012345",)"
         R"("start":1767225590,"answered":1767225595,"seq":4,"time":1767225600})"},
        {"call end with its record's id",
         datagram("call_end", 5,
                  "line=2\ndirection=voip-to-gsm\ncaller=801\ncalled=+4917012345\nstart=1767225590\n"
                  "answered=1767225595\nduration=65\nend=answered\nrecord_id=312\n"),
         "event/call_end",
         R"({"type":"call_end","line":2,"direction":"voip-to-gsm","caller":"801","called":"+4917012345",)"
         R"("start":1767225590,"answered":1767225595,"duration":65,"end":"answered","record_id":312,)"
         R"("seq":5,"time":1767225600})"},
        {"call end of an older daemon, no id",
         datagram("call_end", 6,
                  "line=0\ndirection=gsm-to-voip\ncaller=5551234\ncalled=801\nstart=1767225590\nanswered=-1\n"
                  "duration=0\nend=released by GSM\n"),
         "event/call_end",
         R"({"type":"call_end","line":0,"direction":"gsm-to-voip","caller":"5551234","called":"801",)"
         R"("start":1767225590,"answered":null,"duration":0,"end":"released by GSM","seq":6,"time":1767225600})"},
        {"sms, every escape of the stream",
         datagram("sms", 7, "from=+4917099\ntext=a\\\\b\\nc\\rd\\te\\x01f\\x7fg\\x1b[2J\n"), "event/sms",
         R"({"type":"sms","from":"+4917099","text":"a\\b\nc\rd\te\u0001f\u007fg\u001b[2J","seq":7,"time":1767225600})"},
        {"sms, quotes and UTF-8",
         datagram("sms", 8, "from=5551234\ntext=\"Gr\xc3\xbc\xc3\x9f" "e\" \xf0\x9f\x98\x80 \xe2\x80\xa8\n"), "event/sms",
         "{\"type\":\"sms\",\"from\":\"5551234\",\"text\":\"\\\"Gr\xc3\xbc\xc3\x9f" "e\\\" \xf0\x9f\x98\x80 \xe2\x80\xa8\","
         "\"seq\":8,\"time\":1767225600}"},
        {"sms, bytes that are no UTF-8 and a NUL",
         datagram("sms", 9, "from=5551234\ntext=\xff\xfe|\xc3|\xe2\x82|\xed\xa0\x80|\xc0\xaf|\\x00|\n"), "event/sms",
         "{\"type\":\"sms\",\"from\":\"5551234\",\"text\":\"\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|"
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd|\",\"seq\":9,\"time\":1767225600}"},
        {"sms, a refused password masked, with why",
         datagram("sms", 10, "from=5551234\ntext=RESET ****\nrefused=wrong password\n"), "event/sms",
         R"({"type":"sms","from":"5551234","text":"RESET ****","refused":"wrong password","seq":10,"time":1767225600})"},
        {"registration, roaming", datagram("registration", 11, "stat=5\nregistered=1\n"), "event/registration",
         R"({"type":"registration","stat":5,"registered":true,"seq":11,"time":1767225600})"},
        {"registration, searching", datagram("registration", 12, "stat=2\nregistered=0\n"), "event/registration",
         R"({"type":"registration","stat":2,"registered":false,"seq":12,"time":1767225600})"},
        {"signal: the reply's text stays a text", datagram("signal", 13, "csq=17,99\nrssi=17\n"), "event/signal",
         R"({"type":"signal","csq":"17,99","rssi":17,"seq":13,"time":1767225600})"},
        {"sim", datagram("sim", 14, "state=PIN REFUSED\n"), "event/sim",
         R"({"type":"sim","state":"PIN REFUSED","seq":14,"time":1767225600})"},
        {"ussd", datagram("ussd", 15, "text=Balance: 5.00 EUR\\nValid to 31.12.\n"), "event/ussd",
         R"({"type":"ussd","text":"Balance: 5.00 EUR\nValid to 31.12.","seq":15,"time":1767225600})"},
        {"module", datagram("module", 16, "imei=356938035643809\n"), "event/module",
         R"({"type":"module","imei":"356938035643809","seq":16,"time":1767225600})"},
        {"a number field that is none stays text",
         datagram("line_state", 17, "line=+1\nstate=x\n"), "event/line_state",
         R"({"type":"line_state","line":"+1","state":"x","seq":17,"time":1767225600})"},
        {"a number past 64 bits stays text",
         datagram("call_end", 18, "duration=99999999999999999999\n"), "event/call_end",
         R"({"type":"call_end","duration":"99999999999999999999","seq":18,"time":1767225600})"},
        {"the members the bridge sets are never taken from the datagram",
         datagram("module", 19, "type=forged\nimei=1\ntime=0\n"), "event/module",
         R"({"type":"module","imei":"1","seq":19,"time":1767225600})"},
        {"a field the bridge does not know goes as a text, in its place",
         datagram("sim", 20, "state=READY\nslot=2\n"), "event/sim",
         R"({"type":"sim","state":"READY","slot":"2","seq":20,"time":1767225600})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        stream_event e;
        // Ends the whole test when a row cannot be read, since the comparisons below would then
        // run on an event that was not filled as expected.
        ASSERT_TRUE(read_event(r.in, &e));
        const message m = event_message(e, NOW);
        EXPECT_EQ(m.topic, r.topic);
        EXPECT_EQ(m.payload, r.json);
        // Whatever the bytes, the payload reads back (the bridge's own reader is the strict one).
        json_object o;
        std::string why;
        // The comparison above only shows that the payload equals the table; this shows that the
        // table itself holds valid JSON, because json_parse_flat refuses duplicate keys, raw
        // control bytes and bytes that are no UTF-8.
        EXPECT_TRUE(json_parse_flat(m.payload, &o, &why, 32)) << why;
    }
}

// The daemon's own writer, then the bridge: a value comes out as it went in.
TEST(fleet_payload_table, the_daemons_bytes_come_out_as_they_went_in) {
    // The length 6 is needed for the text with a NUL, which would otherwise end after "nul". The
    // text with a written backslash and n must stay two characters and not turn into a line break,
    // which shows that the backslash itself is escaped on the way.
    const std::string texts[] = {
        "plain", "", "two\nlines\r\n", std::string("nul\0in", 6), "\x01\x02\x1f\x7f", "back\\slash \\n not a break",
        "\"quoted\"", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "trailing blank ",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        ata::events::event ev(ata::events::kind::ussd);
        ev.add("text", t);
        stream_event e;
        // ev.bytes() is the datagram with the daemon's own escapes, so writer and reader are held
        // to one format here without a hand-written sample between them.
        ASSERT_TRUE(read_event(ev.bytes(), &e));
        ASSERT_NE(e.get("text"), nullptr);
        // Checked before any JSON is made: the stream gives back even the NUL unchanged, so the
        // replacement expected further down belongs to the JSON side alone.
        EXPECT_EQ(*e.get("text"), t);
        json_object o;
        std::string why;
        ASSERT_TRUE(json_parse_flat(event_message(e, NOW).payload, &o, &why)) << why;
        // A NUL would cut the text for most readers: it is the one byte that comes out changed.
        std::string want = t;
        // Each NUL becomes the three bytes of U+FFFD, so "nul\0in" grows from 6 bytes to 8. The
        // search starts again from the front each time and still ends, because the replacement
        // holds no NUL.
        for (std::size_t at; (at = want.find('\0')) != std::string::npos;) want.replace(at, 1, "\xef\xbf\xbd");
        EXPECT_EQ(o.find("text")->text, want);
    }
}

// Values not known are left out of the document, while online, id, version and daemon stand in
// each of these rows.
TEST(fleet_payload_table, status_documents_member_by_member) {
    struct row {
        const char* label;
        gateway_status s;
        const char* json;
    };
    // Sets the id and version shared by the rows, then lets fill change the rest, so a row shows
    // only what makes it differ. The parameter is auto because each lambda has a type of its own.
    auto make = [](auto fill) {
        gateway_status s;
        s.id = "gw-0042";
        s.version = "0.1.0";
        fill(s);
        return s;
    };
    // An rssi of 0 is a real reading and is written, so a status without a reading must be told
    // apart from it: the first row has no rssi member at all. 99 is written as it is but gets no
    // dbm. lost appears once it is set to 12 and is absent in the rows that leave it alone.
    const row rows[] = {
        {"nothing known yet", make([](gateway_status&) {}),
         R"({"online":true,"id":"gw-0042","version":"0.1.0","daemon":false})"},
        {"everything known", make([](gateway_status& s) {
             s.imei = "356938035643809";
             s.model = "SIMCOM";
             s.module_state = "GSM IDLE STATE";
             s.sim = "READY";
             s.registration = "registered";
             // The dbm member is derived from this as 2 * rssi - 113: 20 gives -73, and 0 in a
             // later row gives -113.
             s.rssi = 20;
             s.signal = "20,0";
             s.daemon_seen = true;
         }),
         R"({"online":true,"id":"gw-0042","version":"0.1.0","imei":"356938035643809","model":"SIMCOM",)"
         R"("module":"GSM IDLE STATE","sim":"READY","registration":"registered","rssi":20,"dbm":-73,)"
         R"("signal":"20,0","daemon":true})"},
        {"signal unknown: no dBm", make([](gateway_status& s) { s.rssi = 99; }),
         R"({"online":true,"id":"gw-0042","version":"0.1.0","rssi":99,"daemon":false})"},
        {"the weakest signal", make([](gateway_status& s) { s.rssi = 0; }),
         R"({"online":true,"id":"gw-0042","version":"0.1.0","rssi":0,"dbm":-113,"daemon":false})"},
        {"messages lost", make([](gateway_status& s) { s.lost = 12; }),
         R"({"online":true,"id":"gw-0042","version":"0.1.0","daemon":false,"lost":12})"},
        {"a model's reply with odd bytes", make([](gateway_status& s) { s.model = "SIM\"COM\r\n\xff"; }),
         "{\"online\":true,\"id\":\"gw-0042\",\"version\":\"0.1.0\",\"model\":\"SIM\\\"COM\\r\\n\xef\xbf\xbd\","
         "\"daemon\":false}"},
        {"offline (a clean stop)", make([](gateway_status& s) { s.online = false; }),
         R"({"online":false,"id":"gw-0042","version":"0.1.0","daemon":false})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(status_payload(r.s), r.json);
    }
    // Shorter than the offline row above: this document is made from the id alone, so it has
    // neither version nor daemon.
    EXPECT_EQ(offline_payload("gw-0042"), R"({"online":false,"id":"gw-0042"})");
}

TEST(fleet_payload_table, line_documents_and_replies) {
    struct line_row {
        // Filled in the order line, state, voip; busy is no input here, as line_payload works it
        // out from the state.
        line_status l;
        const char* json;
    };
    // The idle state gives busy false and the talking state true. An empty state is written as
    // null and counts as not busy, whereas an empty voip is left out altogether.
    const line_row lines[] = {
        {{0, "FXO IDLE STATE", "LOGIN"}, R"({"line":0,"state":"FXO IDLE STATE","busy":false,"voip":"LOGIN"})"},
        {{1, "FXO TALKING STATE", "DOWN"}, R"({"line":1,"state":"FXO TALKING STATE","busy":true,"voip":"DOWN"})"},
        {{7, "", ""}, R"({"line":7,"state":null,"busy":false})"},
    };
    for (const line_row& r : lines) EXPECT_EQ(line_payload(r.l), r.json);
    struct reply_row {
        const char* token;
        // Keeps a command without a token apart from one whose token is empty: the first is
        // answered with null, the second with "".
        bool have_token;
        const char* cmd;
        // Chooses the name of the member that carries the text: "result" when true, "error" when
        // false.
        bool ok;
        const char* text;
        const char* json;
    };
    // Token and text are both escaped on the way out, so quotes, backslashes and line breaks in
    // them cannot end the JSON string early.
    const reply_row replies[] = {
        {"a1", true, "sms", true, "passed to the daemon",
         R"({"token":"a1","cmd":"sms","ok":true,"result":"passed to the daemon"})"},
        {"", false, "", false, "not an object", R"({"token":null,"cmd":"","ok":false,"error":"not an object"})"},
        {"", true, "status", false, "x", R"({"token":"","cmd":"status","ok":false,"error":"x"})"},
        {"q\"\\", true, "set", false, "TELPORT: \"abc\" refused\n",
         R"({"token":"q\"\\","cmd":"set","ok":false,"error":"TELPORT: \"abc\" refused\n"})"},
    };
    for (const reply_row& r : replies) {
        SCOPED_TRACE(r.json);
        // The token is echoed byte for byte after unescaping, which lets the sender match a reply
        // to its command.
        EXPECT_EQ(reply_payload(r.token, r.have_token, r.cmd, r.ok, r.text), r.json);
    }
    // A status reply carries the status document as the result's text.
    EXPECT_EQ(reply_payload("s", true, "status", true, R"({"online":true})"),
              R"({"token":"s","cmd":"status","ok":true,"result":"{\"online\":true}"})");
}

}  // namespace
