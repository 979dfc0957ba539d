// The fleet bridge's readers of outside input: JSON commands from the broker and the daemon's
// event datagrams; tables of accepted and refused inputs side by side.
#include <gtest/gtest.h>

#include <string>

#include "fleet/command.hpp"
#include "fleet/event_read.hpp"
#include "fleet/json.hpp"
#include "events/events.hpp"

namespace {

using namespace ata::fleet;

// The table settles what is accepted and why the rest is refused; the part after the loop looks at
// the values read from an accepted object.
TEST(fleet_json, flat_objects_are_read_strictly) {
    struct row {
        const char* label;
        std::string text;
        bool ok;
        const char* why;  // a part of the reason when refused
    };
    // Rows come in pairs around a bound where there is one: JSON_DEPTH arrays inside the outer
    // object pass and one more is refused. The row "too large" holds JSON_MAX letters plus 8 bytes
    // of braces, quotes, key and colon, so the whole text is past the limit. A surrogate is good
    // only as a high and low pair, and c0 af is refused as a longer spelling of a character that
    // fits one byte.
    const row rows[] = {
        {"plain", R"({"cmd":"sms","n":-1.5e3,"t":true,"f":false,"z":null})", true, ""},
        {"blanks", " \t{ \"a\" : \"b\" }\r\n", true, ""},
        {"empty object", "{}", true, ""},
        {"escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true, ""},
        {"nested kept as nested", R"({"a":{"b":[1,2,{"c":null}]},"d":"e"})", true, ""},
        {"not an object", R"(["a"])", false, "not an object"},
        {"duplicate key", R"({"a":"1","a":"2"})", false, "duplicate key"},
        {"trailing comma", R"({"a":"1",})", false, "string or '}' expected"},
        {"text after", R"({"a":"1"} x)", false, "text after the object"},
        {"single quotes", "{'a':'1'}", false, "string or '}' expected"},
        {"lone high surrogate", R"({"a":"\ud800"})", false, "invalid Unicode"},
        {"lone low surrogate", R"({"a":"\udc00"})", false, "invalid Unicode"},
        {"bad escape", R"({"a":"\x41"})", false, "invalid escape"},
        {"raw control byte", "{\"a\":\"x\x01\"}", false, "control character"},
        {"not UTF-8", "{\"a\":\"\xc3\x28\"}", false, "not UTF-8"},
        {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", false, "not UTF-8"},
        {"leading zero", R"({"a":01})", false, "invalid token"},
        {"bare word", R"({"a":yes})", false, "invalid token"},
        {"unterminated", R"({"a":"b)", false, "unterminated"},
        {"too deep", "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}", false, "too deep"},
        {"nested to the bound", "{\"a\":" + std::string(JSON_DEPTH, '[') + std::string(JSON_DEPTH, ']') + "}", true, ""},
        {"nested one past it", "{\"a\":" + std::string(JSON_DEPTH + 1, '[') + std::string(JSON_DEPTH + 1, ']') + "}",
         false, "too deep"},
        {"escaped NUL", R"({"a":"x\u0000y"})", false, "\\u0000 is not allowed"},
        {"number past 64 bits", R"({"a":99999999999999999999})", false, "number out of range"},
        {"too large", "{\"a\":\"" + std::string(JSON_MAX, 'x') + "\"}", false, "larger than"},
        {"too many members", [] {
             std::string s = "{";
             // Makes k0 to k16, 17 members, with a comma before each but the first. The names
             // differ so that the refusal comes from the count and not from a duplicate key.
             for (int i = 0; i < 17; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
             return s + "}";
         }(), false, "too many members"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        json_object o;
        std::string why;
        EXPECT_EQ(json_parse_flat(r.text, &o, &why), r.ok) << why;
        if (!r.ok) {
            // Looks for a part of the reason only, so its wording may grow, but a row refused for
            // another cause still fails.
            EXPECT_NE(why.find(r.why), std::string::npos) << why;
        }
    }
    json_object o;
    std::string why;
    ASSERT_TRUE(json_parse_flat(R"({"a":"\u00e9\ud83d\ude00","n":-1.5e3,"o":{"x":1}})", &o, &why));
    EXPECT_EQ(o.find("a")->text, "\xc3\xa9\xf0\x9f\x98\x80");
    // A number is kept as text in plain form and not as it was spelled: -1.5e3 reads back as
    // -1500.
    EXPECT_EQ(o.find("n")->text, "-1500");
    // The members in the order written.
    ASSERT_EQ(o.members.size(), 3u);
    EXPECT_EQ(o.members[0].key, "a");
    EXPECT_EQ(o.members[2].key, "o");
    EXPECT_EQ(o.find("o")->type, json_type::nested);
}

TEST(fleet_json, written_text_is_valid_whatever_the_bytes) {
    std::string out;
    // The lone ff becomes U+FFFD while the valid pair c3 a9 passes unchanged. 7f is escaped as
    // well, though JSON would allow it raw.
    json_quote(std::string("a\"b\\c\n\x01\x7f\xff\xc3\xa9", 11), &out);
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\u007f\xef\xbf\xbd\xc3\xa9\"");
    const std::string doc = json_writer().str("t", "x\ty").num("n", -3).boolean("b", true).null("z").text();
    EXPECT_EQ(doc, R"({"t":"x\ty","n":-3,"b":true,"z":null})");
    json_object o;
    std::string why;
    // Writer and reader are checked against each other: the tab leaves as \t and must come back as
    // one tab byte.
    ASSERT_TRUE(json_parse_flat(doc, &o, &why)) << why;
    EXPECT_EQ(o.find("t")->text, "x\ty");
}

TEST(fleet_command, commands_are_checked_before_anything_is_done) {
    struct row {
        const char* label;
        // Null where the payload is too long to write out; the loop builds it from the row's
        // label.
        const char* payload;
        bool ok;
        const char* pipe;  // the control pipe line, when the command has one
    };
    // The pipe takes one command a line, so whatever could end a line early is refused in a text:
    // LF, U+0085, U+2028 and U+2029. The neighbours U+00A0, U+2027 and U+202A must pass, which
    // holds the refused ranges to their exact ends. The lengths refused here are 21 digits for a
    // number, 33 for a USSD code and 65 letters for a token. set, reboot and status are accepted
    // with an empty pipe line.
    const row rows[] = {
        {"sms", R"({"cmd":"sms","token":"t","to":"+4917012345","text":"Hi there"})", true,
         "SMS +4917012345 Hi there\n"},
        {"sms, UTF-8 text", R"({"cmd":"sms","to":"5551234","text":"Gr\u00fc\u00dfe"})", true,
         "SMS 5551234 Gr\xc3\xbc\xc3\x9f" "e\n"},
        {"ussd", R"({"cmd":"ussd","code":"*100#"})", true, "USSD *100#\n"},
        {"set", R"({"cmd":"set","key":"TELPORT","value":"2"})", true, ""},
        {"reboot", R"({"cmd":"reboot"})", true, ""},
        {"status with an id", R"({"cmd":"status","id":"gw1"})", true, ""},
        {"number with a command", R"({"cmd":"sms","to":"1;ATD112","text":"x"})", false, ""},
        {"number with a quote", R"({"cmd":"sms","to":"1\"","text":"x"})", false, ""},
        {"number too long", R"({"cmd":"sms","to":"123456789012345678901","text":"x"})", false, ""},
        {"Ctrl-Z in the text", R"({"cmd":"sms","to":"1","text":"a\u001aATD112;"})", false, ""},
        {"ESC in the text", R"({"cmd":"sms","to":"1","text":"a\u001b"})", false, ""},
        {"line break in the text", R"({"cmd":"sms","to":"1","text":"a\nSMS 2 b"})", false, ""},
        {"C1 control (NEL) in the text", R"({"cmd":"sms","to":"1","text":"a\u0085SMS 2 b"})", false, ""},
        {"C1 control (CSI) in the text", "{\"cmd\":\"sms\",\"to\":\"1\",\"text\":\"a\xc2\x9b\"}", false, ""},
        {"line separator in the text", R"({"cmd":"sms","to":"1","text":"a\u2028b"})", false, ""},
        {"paragraph separator in the text", "{\"cmd\":\"sms\",\"to\":\"1\",\"text\":\"a\xe2\x80\xa9" "b\"}", false, ""},
        {"letters beside the C1 range", R"({"cmd":"sms","to":"1","text":"\u00a0\u00e9\u2027\u202a"})", true,
         "SMS 1 \xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xaa\n"},
        {"sent at a time", R"({"cmd":"status","ts":1767225600.25})", true, ""},
        {"time as a text", R"({"cmd":"status","ts":"1767225600"})", false, ""},
        {"negative time", R"({"cmd":"status","ts":-5})", false, ""},
        {"empty text", R"({"cmd":"sms","to":"1","text":""})", false, ""},
        {"text past the pipe line", nullptr, false, ""},
        {"text as an object", R"({"cmd":"sms","to":"1","text":{"a":1}})", false, ""},
        {"ussd code with a quote", R"({"cmd":"ussd","code":"*100#\"\r\nATD1"})", false, ""},
        {"ussd code too long", R"({"cmd":"ussd","code":"123456789012345678901234567890123"})", false, ""},
        {"set without a value", R"({"cmd":"set","key":"TELPORT"})", false, ""},
        {"set value with a line break", R"({"cmd":"set","key":"X","value":"a\nb"})", false, ""},
        {"unknown command", R"({"cmd":"at","text":"ATD112;"})", false, ""},
        {"no command", R"({"token":"t"})", false, ""},
        {"token too long", nullptr, false, ""},
        {"token not a text", R"({"cmd":"status","token":5})", false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A std::string must not be built from a null pointer, so such rows start empty and are
        // filled below.
        std::string payload = r.payload != nullptr ? r.payload : "";
        // Matched by the label's text: whoever renames the row must change it here too, or the
        // payload stays empty and the length is no longer what is tested.
        if (std::string(r.label) == "text past the pipe line")
            payload = R"({"cmd":"sms","to":"5551234","text":")" + std::string(250, 'x') + "\"}";
        if (std::string(r.label) == "token too long")
            payload = R"({"cmd":"status","token":")" + std::string(65, 't') + "\"}";
        fleet_command c;
        std::string why;
        EXPECT_EQ(parse_command(payload, &c, &why), r.ok) << why;
        if (r.ok) {
            // Asked only of accepted commands, as a refused one may be filled in part.
            EXPECT_EQ(pipe_line(c), r.pipe);
        }
    }
    // A refusal still knows its token and word, so that it can be answered.
    fleet_command c;
    std::string why;
    EXPECT_FALSE(parse_command(R"({"cmd":"sms","token":"t-9","to":"x;y","text":"z"})", &c, &why));
    EXPECT_EQ(c.token, "t-9");
    EXPECT_EQ(c.cmd, "sms");
    ASSERT_TRUE(parse_command(R"({"cmd":"status","ts":1767225600.75})", &c, &why)) << why;
    // The fraction is cut off, not rounded: .75 would otherwise give 1767225601.
    EXPECT_EQ(c.ts, 1767225600);
    ASSERT_TRUE(parse_command(R"({"cmd":"status"})", &c, &why));
    // The same c held a time from the parse before, so this also shows that parse_command clears
    // what an earlier command left. -1 cannot be mistaken for a time sent, since negative times
    // are refused.
    EXPECT_EQ(c.ts, -1);
}

TEST(fleet_event_read, the_daemons_events_read_back_whole) {
    ata::events::event e(ata::events::kind::sms);
    // The length 15 counts bytes: 10 up to the first blank, then 1a, the backslash, a blank and
    // the two bytes of the last letter.
    e.add("from", "+4917099").add("text", std::string("two\nlines \x1a\\ \xc3\xa9", 15));
    stream_event got;
    ASSERT_TRUE(read_event(e.bytes(), &got));
    EXPECT_EQ(got.kind, ata::events::kind::sms);
    // seq and boot are set by the writer and not by this test, so only their being above zero can
    // be checked.
    EXPECT_GT(got.seq, 0u);
    EXPECT_GT(got.boot, 0);
    ASSERT_NE(got.get("text"), nullptr);
    EXPECT_EQ(*got.get("text"), std::string("two\nlines \x1a\\ \xc3\xa9", 15));
    EXPECT_EQ(*got.get("from"), "+4917099");
    // An sms has no line field, so number() must hand back the default it was given; -7 is used
    // because no real line could have it.
    EXPECT_EQ(got.number("line", -7), -7);
}

TEST(fleet_event_read, anything_but_a_whole_event_is_refused) {
    // The least that is accepted: magic with type, seq and boot. dropped is missing, so the reader
    // does not insist on it.
    const std::string head = "ata-event/1 sms\nseq=1\nboot=5\n";
    struct row {
        const char* label;
        std::string d;
        bool ok;
    };
    // Refused rows that begin with head differ from an accepted event by what follows it, so "seq
    // twice" needs only one more seq line. The raw NUL is given with its length of 9, or the
    // string would end before it and the row would test a missing LF instead.
    const row rows[] = {
        {"whole", head + "text=a\n", true},
        {"without fields", head, true},
        {"other magic", "ata-event/2 sms\nseq=1\nboot=5\n", false},
        {"unknown type", "ata-event/1 dial\nseq=1\nboot=5\n", false},
        {"no seq", "ata-event/1 sms\nboot=5\n", false},
        {"no boot", "ata-event/1 sms\nseq=1\n", false},
        {"seq not a number", "ata-event/1 sms\nseq=x\nboot=5\n", false},
        {"seq twice", head + "seq=2\n", false},
        {"key twice", head + "text=a\ntext=b\n", false},
        {"upper-case key", head + "Text=a\n", false},
        {"line without =", head + "text\n", false},
        {"last line without LF", head + "text=a", false},
        {"bad escape", head + "text=a\\q\n", false},
        {"cut hex escape", head + "text=a\\x4\n", false},
        {"backslash at the end", head + "text=a\\\n", false},
        {"raw control byte", head + std::string("text=a\x01b\n"), false},
        {"raw NUL", head + std::string("text=a\0b\n", 9), false},
        {"empty", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        stream_event e;
        EXPECT_EQ(read_event(r.d, &e), r.ok);
    }
    std::string many = head;
    // The bound is included, which makes EVENT_FIELDS_MAX + 1 fields, one too many. Their names
    // all differ, so the refusal cannot come from a key given twice.
    for (std::size_t i = 0; i <= EVENT_FIELDS_MAX; ++i) many += "k" + std::to_string(i) + "=1\n";
    stream_event e;
    EXPECT_FALSE(read_event(many, &e));
}

}  // namespace
