// The module's output as bytes: line cutting across reads, and the reading of each line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/at_parse.hpp"

using namespace ata::gsm;

namespace {

// Runs the chunks in order through one splitter, like successive reads of the same port, so a part
// held back from one chunk is completed by the next. Text still waiting for its line feed at the
// end is not in the result: {"RING\r", "+CLIP"} gives an empty list.
std::vector<std::string> feed_all(const std::vector<std::string>& chunks) {
    tty_splitter s;
    std::vector<std::string> lines;
    for (const std::string& c : chunks) {
        tty_feed(s, c, [](void* ctx, std::string_view line) {
            // The view is copied into a string of its own, so the collected lines do not depend on
            // how long the splitter's buffer or the chunk keeps its bytes.
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
        }, &lines);
    }
    return lines;
}

// One line and the reading expected of it. A reply can carry a number (value) or a piece of text
// (field), and each has a flag, because 0 and "" are also real readings: "+CPAS:" has the value 0
// while "+CPAS" has none, and a CLIP with empty quotes has an empty field while one without quotes
// has no field.
struct parse_row {
    const char* label;
    // Most rows end in "\r", which is what the splitter leaves once it has cut the line feed. Rows
    // ending in "\r\n", or in neither, check that the reading does not hang on the line ending.
    std::string line;
    at_kind kind;
    bool has_value;
    // Compared only when has_value is true; the 0 in the other rows is filler.
    int value;
    bool has_field;
    // The exact text, with nothing trimmed: the signal of "+CSQ: 23,99" is " 23" with its blank,
    // the CMT sender keeps its quotes while the CLIP number loses them, and a CMT without a
    // closing quote runs on through the "\r".
    std::string field;
};

}  // namespace

// The table fixes the odd readings as well as the regular ones, so a stricter parser fails here.
// For CREG the number is the one after the first comma: "+CREG: 2,1,..." gives 1, and "+CREG: 1"
// has no value at all, although its kind is still creg.
TEST(at_parse, real_module_lines) {
    const parse_row rows[] = {
        {"ring", "RING\r", at_kind::ring, false, 0, false, ""},
        {"ring lower case", "ring\r", at_kind::ring, false, 0, false, ""},
        {"SIMCOM model", "SIMCOM_SIM800L\r", at_kind::model, false, 0, false, ""},
        {"GTM900 model", "GTM900B\r", at_kind::model, false, 0, false, ""},
        {"model lower case still a model line", "simcom_sim900\r", at_kind::model, false, 0,
         false, ""},
        {"no carrier", "NO CARRIER\r", at_kind::call_end, false, 0, false, ""},
        {"no answer", "NO ANSWER\r", at_kind::call_end, false, 0, false, ""},
        {"busy", "BUSY\r", at_kind::call_end, false, 0, false, ""},
        {"no dialtone is no call end", "NO DIALTONE\r", at_kind::none, false, 0, false, ""},
        {"creg home", "+CREG: 0,1\r", at_kind::creg, true, 1, false, ""},
        {"creg roaming", "+CREG: 0,5\r", at_kind::creg, true, 5, false, ""},
        {"creg searching", "+CREG: 0,2\r", at_kind::creg, true, 2, false, ""},
        {"creg unsolicited, no comma", "+CREG: 1\r", at_kind::creg, false, 0, false, ""},
        {"creg with location fields", "+CREG: 2,1,\"00C3\",\"1A2B\"\r", at_kind::creg, true, 1,
         false, ""},
        {"csq", "+CSQ: 23,99\r", at_kind::csq, false, 0, true, " 23"},
        {"csq lower case", "+csq: 18,99\r", at_kind::csq, false, 0, true, " 18"},
        {"csq without comma", "+CSQ: 18\r", at_kind::csq, false, 0, false, ""},
        {"csq comma before any colon", "+CSQ 5,1:2\r", at_kind::csq, false, 0, false, ""},
        {"cpas idle", "+CPAS: 0\r", at_kind::cpas, true, 0, false, ""},
        {"cpas in call", "+CPAS: 4\r", at_kind::cpas, true, 4, false, ""},
        {"cpas ringing", "+CPAS: 3\r", at_kind::cpas, true, 3, false, ""},
        {"cpas without colon", "+CPAS\r", at_kind::cpas, false, 0, false, ""},
        {"cpas colon without number", "+CPAS:\r", at_kind::cpas, true, 0, false, ""},
        // The lenient readings, as modules have printed them: the registration status after
        // the first comma when the line is in neither form, the signal's text as it stands
        // between the colon and the first comma, the activity's leading number.
        {"creg fallback: no mode", "+CREG: ,2\r\n", at_kind::creg, true, 2, false, ""},
        {"creg fallback: a word for the mode", "+CREG: x,5\r\n", at_kind::creg, true, 5, false,
         ""},
        {"creg fallback: no status after the comma", "+CGREG: 1,\r\n", at_kind::creg, true, 0,
         false, ""},
        {"creg fallback: a word for the status", "+CREG: 0,x\r\n", at_kind::creg, true, 0,
         false, ""},
        {"creg fallback: the first comma inside quotes", "+CEREG: \"a,3\",7\r\n",
         at_kind::creg, true, 3, false, ""},
        {"creg fallback: no colon", "+CREG 0,1\r\n", at_kind::creg, true, 1, false, ""},
        {"creg fallback: a status with a tail", "+CREG: x, 4z\r\n", at_kind::creg, true, 4,
         false, ""},
        {"csq CR LF", "+CSQ: 31,99\r\n", at_kind::csq, false, 0, true, " 31"},
        {"csq unknown", "+CSQ: 99,99\r\n", at_kind::csq, false, 0, true, " 99"},
        {"csq without a blank", "+CSQ:7,0\r\n", at_kind::csq, false, 0, true, "7"},
        {"csq blanks kept", "+CSQ:  12 ,3\r\n", at_kind::csq, false, 0, true, "  12 "},
        {"csq empty signal", "+CSQ: ,99\r\n", at_kind::csq, false, 0, true, " "},
        {"csq the first comma inside quotes", "+CSQ: \"1,2\"\r\n", at_kind::csq, false, 0,
         true, " \"1"},
        {"csq second colon after the comma", "+CSQ: 5,1:2\r\n", at_kind::csq, false, 0, true,
         " 5"},
        {"csq without comma, CR LF", "+CSQ: 18\r\n", at_kind::csq, false, 0, false, ""},
        {"cpas CR LF", "+CPAS: 4\r\n", at_kind::cpas, true, 4, false, ""},
        {"cpas without a blank", "+CPAS:3\r\n", at_kind::cpas, true, 3, false, ""},
        {"cpas a number with a tail", "+CPAS: 4,0\r\n", at_kind::cpas, true, 4, false, ""},
        {"cpas a word", "+CPAS: x\r\n", at_kind::cpas, true, 0, false, ""},
        {"cpas a sign", "+CPAS: -1\r\n", at_kind::cpas, true, -1, false, ""},
        {"cpas without colon, CR LF", "+CPAS\r\n", at_kind::cpas, false, 0, false, ""},
        {"cmt", "+CMT: \"+447700900123\",,\"26/01/01,00:00:00+00\"\r", at_kind::cmt, false, 0,
         true, "\"+447700900123\""},
        {"cmt without closing quote", "+CMT: \"+4477\r", at_kind::cmt, false, 0, true,
         "\"+4477\r"},
        {"cmt without quotes", "+CMT: ,23\r", at_kind::cmt, false, 0, false, ""},
        {"cmt quote too early for a sender", "+CMT\"\"\r", at_kind::cmt, false, 0, true, ""},
        {"clip", "+CLIP: \"7654321\",129\r", at_kind::clip, false, 0, true, "7654321"},
        {"clip withheld", "+CLIP: \"\",128\r", at_kind::clip, false, 0, true, ""},
        {"clip without quotes", "+CLIP: 7654321,129\r", at_kind::clip, false, 0, false, ""},
        {"clip without closing quote", "+CLIP: \"7654", at_kind::clip, false, 0, true, "7654"},
        {"clip too short", "+CLIP\r", at_kind::clip, false, 0, false, ""},
        {"speed echo", "AT+IPR=9600\r", at_kind::ipr_echo, false, 0, false, ""},
        {"band echo", "AT+CBAND=\"EGSM_DCS_MODE\"\r", at_kind::cband_echo, false, 0, true,
         "EGSM_DCS_MODE\"\r"},
        {"band echo cut short", "AT+CBAND\r", at_kind::cband_echo, false, 0, true, ""},
        {"ok", "OK\r", at_kind::none, false, 0, false, ""},
        {"error", "ERROR\r", at_kind::none, false, 0, false, ""},
        {"cme error", "+CME ERROR: 10\r", at_kind::none, false, 0, false, ""},
        {"other echo", "AT+CSQ\r", at_kind::none, false, 0, false, ""},
        {"empty", "", at_kind::none, false, 0, false, ""},
        {"carriage return alone", "\r", at_kind::none, false, 0, false, ""},
    };
    for (const parse_row& row : rows) {
        SCOPED_TRACE(row.label);
        at_reply r = parse_at_line(row.line);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.has_value, row.has_value);
        // What the parser leaves in value when it reports none is deliberately not pinned down;
        // the same goes for field below.
        if (row.has_value) {
            EXPECT_EQ(r.value, row.value);
        }
        EXPECT_EQ(r.has_field, row.has_field);
        if (row.has_field) {
            EXPECT_EQ(std::string(r.field), row.field);
        }
    }
}

// Each row feeds a list of reads to a new splitter and expects exactly these lines, so a lost,
// extra or merged line fails. Lines come without the line feed but with their "\r".
TEST(at_parse, lines_across_reads) {
    struct row {
        const char* label;
        // One element is one read. Reads with zero bytes are built with an explicit length, since
        // a plain literal would end at the first zero: "OK\0junk\r\n" is 9 bytes.
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The longest line that is kept; the rows add characters to it to cross the limit.
    const std::string l255(255, 'a');
    std::string csq20;
    std::vector<std::string> csq20_lines;
    // 20 replies of 13 bytes make 260, so with "RI" the read is 262 bytes long, although no line
    // in it is over 15. It shows that the limit of 255 applies to a line and not to a read.
    for (int i = 0; i < 20; ++i) {
        csq20 += "+CSQ: 18,99\r\n";
        csq20_lines.push_back("+CSQ: 18,99\r");
    }
    // The last line is made of the "RI" that ends the first read and the "NG\r\n" of the second.
    csq20_lines.push_back("RING\r");
    const row rows[] = {
        {"one line", {"RING\r\n"}, {"RING\r"}},
        {"split inside a word", {"RI", "NG\r\n"}, {"RING\r"}},
        {"split between CR and LF", {"+CSQ: 18,99\r", "\n"}, {"+CSQ: 18,99\r"}},
        {"reply in three reads", {"\r\n+CR", "EG: 0,", "1\r\n\r\nOK\r\n"},
         {"\r", "+CREG: 0,1\r", "\r", "OK\r"}},
        {"nothing without a line feed", {"RING\r", "+CLIP"}, {}},
        {"empty lines are handed on", {"\n\n"}, {"", ""}},
        // Line noise: a zero byte drops alone, never the line or the read after it.
        {"a zero byte drops alone", {std::string("OK\0junk\r\n", 9)}, {"OKjunk\r"}},
        {"a zero byte before a ring", {std::string("\0RING\r\n+CLIP: \"1\",129\r\n", 23)},
         {"RING\r", "+CLIP: \"1\",129\r"}},
        {"zero bytes in a held part", {std::string("RI\0\0", 4), std::string("N\0G\r\n", 5)},
         {"RING\r"}},
        {"a read of zero bytes only", {std::string("\0\0\n", 3)}, {""}},
        {"255 characters kept whole", {l255 + "\n"}, {l255}},
        {"a line past 255 is dropped whole", {l255 + "xyz\n"}, {}},
        {"the line after an overlong one is kept", {l255 + "xyz\r\nRING\r\n"}, {"RING\r"}},
        {"a held line past 255 is dropped whole", {std::string(300, 'b'), "c\r\n"}, {}},
        {"an overlong line never merges with the next",
         {std::string(200, 'b'), std::string(100, 'b'), "\r\n+CLIP: \"1\",129\r\n"},
         {"+CLIP: \"1\",129\r"}},
        {"a read that ends inside a line, past 255 bytes",
         {csq20 + "RI", "NG\r\n"}, csq20_lines},
        {"held part and the completing read make one line",
         {std::string(200, 'b'), std::string(10, 'd') + "\r\nOK\r\n"},
         {std::string(200, 'b') + std::string(10, 'd') + "\r", "OK\r"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(feed_all(r.chunks), r.lines);
    }
}

TEST(at_parse, burst_of_600_bytes_read_as_512_and_88) {
    // 46 replies of 13 bytes, then a ring and its caller: the first read stops inside a line.
    // Every line comes whole, the ring and "+CLIP" among them.
    std::string burst;
    for (int i = 0; i < 46; ++i) burst += "+CSQ: 18,99\r\n";
    // The replies take 598 bytes, and the ring and its caller 28 more, 626 in all.
    burst += "RING\r\n+CLIP: \"5551234\",129\r\n";
    ASSERT_GT(burst.size(), 600u);
    // 39 replies fill 507 bytes, so the cut at 512 falls after "+CSQ:" in the 40th. The splitter
    // has to hold those 5 bytes and join them to the remaining 114.
    std::vector<std::string> lines = feed_all({burst.substr(0, 512), burst.substr(512)});
    // An ASSERT, because the checks below index up to 47 and would read past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 48u);
    for (int i = 0; i < 46; ++i) EXPECT_EQ(lines[i], "+CSQ: 18,99\r");
    EXPECT_EQ(lines[46], "RING\r");
    EXPECT_EQ(lines[47], "+CLIP: \"5551234\",129\r");
}

TEST(at_parse, the_same_lines_whatever_the_reads) {
    // Real output of a module waking up, its ring and a status burst, cut at every boundary
    // into two reads and into reads of every size: always the same lines.
    std::string out = "\r\nRDY\r\n\r\n+CPIN: READY\r\n\r\nSMS DONE\r\n";
    for (int i = 0; i < 20; ++i) out += "+CEREG: 1,\"1A2B\",\"01A2B3C\",7\r\n";
    out += "\r\n+CRING: VOICE\r\n\r\n+CLIP: \"+447700900123\",145,,,,0\r\n";
    // The output in a single read is the reference for all the cuts below.
    const std::vector<std::string> want = feed_all({out});
    // 6 lines of start-up, 20 of status and 4 for the ring, with the blank ones counted. Without
    // this fixed number, a splitter that lost the same lines on every run would still agree with
    // itself.
    ASSERT_EQ(want.size(), 30u);
    // Both ends are included, so an empty read before or after the whole output must change
    // nothing.
    for (std::size_t cut = 0; cut <= out.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(feed_all({out.substr(0, cut), out.substr(cut)}), want);
    }
    // Steps of 7 from 1 reach 512 exactly. The last read of a round is usually shorter, as substr
    // stops at the end of the text.
    for (std::size_t size = 1; size <= 512; size += 7) {
        SCOPED_TRACE(size);
        std::vector<std::string> reads;
        for (std::size_t i = 0; i < out.size(); i += size) reads.push_back(out.substr(i, size));
        ASSERT_EQ(feed_all(reads), want);
    }
}

// Uses the splitter directly instead of feed_all, because the checks need its state: pre_len, the
// length of the part held between reads, and dropped, the number of overlong lines.
TEST(at_parse, overlong_lines_are_counted_once_each) {
    tty_splitter s;
    std::vector<std::string> lines;
    auto sink = [](void* ctx, std::string_view line) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
    };
    tty_feed(s, std::string(200, 'h'), sink, &lines);  // held
    ASSERT_TRUE(lines.empty());
    EXPECT_EQ(s.pre_len, 200);
    // The first line feed completes the held part to 210 characters, which is kept. The 388 that
    // follow are over the limit and make the first drop.
    std::string chunk = std::string(10, 'x') + "\n" + std::string(388, 'y') + "\n";
    tty_feed(s, chunk, sink, &lines);
    // No line feed here, so the overlong line is still open when the read ends. The "\r\n" of the
    // next read closes it: it must count as one drop, not two, and must not swallow the "OK" after
    // it.
    tty_feed(s, std::string(600, 'z'), sink, &lines);
    tty_feed(s, "\r\nOK\r\n", sink, &lines);
    // The first line has no "\r", since the chunk ended it with a bare line feed.
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(200, 'h') + std::string(10, 'x'),
                                               "OK\r"}));
    EXPECT_EQ(s.dropped, 2u);
    // Nothing is left over from the dropped line that could be put in front of the next read.
    EXPECT_EQ(s.pre_len, 0);
}

// Accepted are digits, "*" and "#", with one "+" allowed at the front if something follows it.
// Quotes, semicolons, "\r" and 0x1a (Ctrl-Z) are refused because they have a meaning of their own
// in AT input and could end the number or start another command.
TEST(at_parse, numbers_fit_for_commands) {
    struct row {
        const char* text;
        bool ok;
    };
    const row rows[] = {
        {"5551234", true},   {"+447700900123", true}, {"*31#", true},       {"#21#", true},
        {"", false},         {"+", false},            {"12+3", false},      {"555;ATH", false},
        {"555\r", false},    {"555\"", false},        {"12 34", false},     {"abc", false},
        {"555\x1a", false},  {"++1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(at_dialable(r.text), r.ok);
    }
}

// A leading blank is skipped and reading stops at the first character that is no digit. Text
// without a number gives 0, so a caller cannot tell "x" from "0".
TEST(at_parse, atoi_of_fields) {
    EXPECT_EQ(at_atoi(" 5\r"), 5);
    EXPECT_EQ(at_atoi("-3"), -3);
    EXPECT_EQ(at_atoi("x"), 0);
    // Out of range stops at the nearest 32-bit limit, where the result of the C library's atoi
    // would be undefined.
    EXPECT_EQ(at_atoi("99999999999999"), INT32_MAX);
    EXPECT_EQ(at_atoi("-99999999999999"), INT32_MIN);
}
