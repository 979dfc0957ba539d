// Pure parsing of media-process lines and the line cutter shared with the control pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "link/ippmsg.hpp"
#include "platform/process.hpp"

namespace {

using namespace ata::ipp;

// Blanks go from both ends only: "a  b" keeps its inner pair, and the vertical tab and form feed
// count as blanks too. Text made of blanks alone must come back as an empty string and not as
// null, which EXPECT_STREQ would tell apart.
TEST(IppParse, ChopTrimsInPlace) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"  CONNECTED  \r", "CONNECTED"}, Case{"hd", "hd"},
                          Case{"\t\v\f\r\n fw 555 \n", "fw 555"}, Case{"   ", ""},
                          Case{"", ""}, Case{"a  b", "a  b"}}) {
        SCOPED_TRACE(c.in);
        // The literal is copied first because chop works in place, and a string literal must not
        // be written to.
        std::string buf(c.in);
        EXPECT_STREQ(chop(buf.data()), c.out);
    }
}

// A row matches when the line begins with its prefix, so "hdx" gives the same event as a bare "hd"
// would, and "ci 5" matches with its argument still attached. A null event in the table means that
// no row may match.
TEST(IppParse, CommandTableFirstMatchWinsByPrefix) {
    struct Case { const char* line; const char* event; };
    const Case cases[] = {
        {"dl", "IPPINFO_DL_TONE"}, {"wt", "IPPINFO_WT_TONE"}, {"bz", "IPPINFO_BZ_TONE"},
        {"rg", "IPPINFO_RG"}, {"ss", "IPPINFO_SS"}, {"hdx", "IPPINFO_HD"},
        {"hu", "IPPINFO_HU"}, {"ci 5", "IPPINFO_CI"}, {"fw 555", "GateWayFW"},
        {"SCRI", "IPPINFO_SCRI"}, {"callstate 3", "IPPINFO_CSTATE"}, {"idle", "IPPINFO_IDLE"},
        {"FAIL", "IPPINFO_RSIP"}, {"music", "IPPINFO_MUSIC"}, {"CONNECTED", "IPPINFO_CNT"},
        {"dialing", "IPPINFO_DIAL"},
        // Case-sensitive, and shorter than the prefix does not match.
        {"HD", nullptr}, {"h", nullptr}, {"callstat", nullptr}, {"SVRD", nullptr},
        {"Connected", nullptr}, {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const command_row* row = match_command(c.line);
        if (c.event == nullptr) {
            EXPECT_EQ(row, nullptr);
        } else {
            // This one is an ASSERT because the next check dereferences the row.
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->event, c.event);
        }
    }
}

TEST(IppParse, SpecialLines) {
    EXPECT_EQ(classify_special("SVRD"), special::svrd);
    EXPECT_EQ(classify_special("RSIP 1"), special::rsip);
    EXPECT_EQ(classify_special("DTMF 5"), special::dtmf);
    EXPECT_EQ(classify_special("PDIAL 0123"), special::pdial);
    EXPECT_EQ(classify_special("MSG a b 1\nx"), special::msg);
    EXPECT_EQ(classify_special("display VACANT NUMBER"), special::display);
    EXPECT_EQ(classify_special("svrd"), special::none);

    // The key is the character at index 5, whatever separates it from the word: a blank in "DTMF
    // 7", a colon in "DTMF:#". Lines of four or five characters have nothing there and give the
    // NUL character.
    EXPECT_EQ(dtmf_line_key("DTMF 7"), '7');
    EXPECT_EQ(dtmf_line_key("DTMF:#"), '#');
    EXPECT_EQ(dtmf_line_key("DTMF"), '\0');
    EXPECT_EQ(dtmf_line_key("DTMF "), '\0');
    for (char k : std::string("0123456789*#ABCD")) EXPECT_TRUE(is_dtmf_key(k)) << k;
    // Lower-case letters, "E" and "+" are no keys, nor are line ends and control characters. The
    // failing character is shown as a number since several of these do not print.
    for (char k : std::string("abcdE+;\r\n\x1a ")) EXPECT_FALSE(is_dtmf_key(k)) << int(k);

    // Exactly one character after the word is dropped, so the second of two blanks stays in the
    // number.
    EXPECT_EQ(pdial_number("PDIAL  0123"), " 0123");
    EXPECT_EQ(pdial_number("PDIAL"), "");
    EXPECT_EQ(pdial_number("PDIAL "), "");

    // The text is compared as a prefix, which lets a trailing " 2" through, while a colon after
    // "display" already breaks the match.
    EXPECT_TRUE(is_vacant_display("display VACANT NUMBER"));
    EXPECT_TRUE(is_vacant_display("display VACANT NUMBER 2"));
    EXPECT_FALSE(is_vacant_display("display: VACANT NUMBER"));
    EXPECT_FALSE(is_vacant_display("display VACANT"));
    EXPECT_FALSE(is_vacant_display("display"));
}

// Two words, each ended by a blank, are skipped; the number then runs to the newline and the rest
// is the body. There are three outcomes: accepted, refused for its shape with no reason given, and
// refused for its content with a reason, such as a bad number or a control character in the body.
TEST(IppParse, MsgRelay) {
    struct Case {
        const char* label;
        std::string rest;
        bool ok;
        const char* number;
        const char* body;
        bool reason;
    };
    // In the ctrl-z row the literal is split in two because a hex escape would otherwise swallow
    // the "A" that follows it.
    const Case cases[] = {
        {"plain", "a b 555\r\nHello", true, "555", "Hello", false},
        {"no carriage return", "a b +8613800\nHi there\nline 2", true, "+8613800",
         "Hi there\nline 2", false},
        {"empty body", "a b 555\n", true, "555", "", false},
        {"one blank", "a 555\nHello", false, "", "", false},
        {"no newline", "a b 555", false, "", "", false},
        {"no blank", "ab", false, "", "", false},
        {"letters in number", "a b 555;ATD1\nHello", false, "", "", true},
        {"quote in number", "a b 55\"5\nHello", false, "", "", true},
        {"plus alone", "a b +\nHello", false, "", "", true},
        {"empty number", "a b \nHello", false, "", "", true},
        {"inner plus", "a b 5+5\nHello", false, "", "", true},
        {"ctrl-z in body", "a b 555\nHi\x1a" "AT+CFUN=0", false, "", "", true},
        {"esc in body", "a b 555\nHi\x1b", false, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        msg_relay m = parse_msg_relay(c.rest);
        EXPECT_EQ(m.ok, c.ok);
        EXPECT_EQ(m.reason != nullptr, c.reason);
        // Number and body are compared for accepted lines only; the empty strings in the other
        // rows are never looked at.
        if (c.ok) {
            EXPECT_EQ(m.number, c.number);
            EXPECT_EQ(m.body, c.body);
        }
    }
}

// Each time 255 characters gather without a newline they are dropped and counted once, and what
// follows is read as a fresh line. So 300 characters leave 300 - 255 = 45, 600 leave 600 - 510 =
// 90 with two drops, and exactly 255 leave an empty line before the newline.
TEST(IppParse, LinesAreCutAtNewlinesAndOverlongOnesDropped) {
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::string> lines;
        int overlong;
    };
    const Case cases[] = {
        {"two lines", "dl\nbz\n", {"dl", "bz"}, 0},
        {"last unterminated", "dl\nbz", {"dl", "bz"}, 0},
        {"empty lines kept", "\n\nhd", {"", "", "hd"}, 0},
        {"254 characters fit", std::string(254, 'a') + "\n", {std::string(254, 'a')}, 0},
        {"255 are dropped", std::string(255, 'a') + "\nhd", {"", "hd"}, 1},
        {"300 then a line", std::string(300, 'a') + "\nhd\n", {std::string(45, 'a'), "hd"}, 1},
        {"600 unterminated", std::string(600, 'b'), {std::string(90, 'b')}, 2},
        {"nul inside", std::string("h\0d\nhu", 6), {"h", "hu"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> got;
        int overlong = 0;
        // The callback gets a C string, so the copy ends at an embedded NUL: "h\0d" arrives as
        // "h".
        split_lines(c.bytes, [&](char* line) { got.emplace_back(line); }, [&] { ++overlong; });
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(overlong, c.overlong);
    }
}

// An entry counts as a process id only if it is a positive decimal number without leading zeros
// that fits an int; everything else gives -1. The program name is the last path component of the
// first NUL-ended argument, so a later "mg" argument does not make "sh" or "xmg" match.
TEST(ProcScan, EntryNamesAndProgramNames) {
    struct PidCase { const char* name; int pid; };
    for (const PidCase& c : {PidCase{"1", 1}, PidCase{"4242", 4242}, PidCase{"0", -1},
                             PidCase{"00", -1}, PidCase{"012", -1}, PidCase{"12a", -1},
                             PidCase{"-1", -1}, PidCase{"self", -1}, PidCase{"", -1},
                             PidCase{"9999999999", -1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ata::proc::entry_pid(c.name), c.pid);
    }
    using std::string_view;
    struct NameCase { string_view cmdline; string_view name; };
    // The lengths are spelled out because a view built from a bare literal would end at the first
    // NUL.
    for (const NameCase& c : {NameCase{string_view("/usr/bin/mg\0-f\0", 15), "mg"},
                              NameCase{string_view("mg\0", 3), "mg"},
                              NameCase{"mg", "mg"},
                              NameCase{string_view("mgr\0", 4), "mgr"},
                              NameCase{string_view("/bin/xmg\0mg", 11), "xmg"},
                              NameCase{string_view("sh\0/usr/bin/mg", 14), "sh"},
                              NameCase{"/opt/", ""}}) {
        SCOPED_TRACE(std::string(c.cmdline));
        EXPECT_EQ(ata::proc::program_name(c.cmdline), c.name);
    }
}

}  // namespace
