// SIM, USSD and PDU-mode replies as modules print them, and the commands that carry a PIN or a
// USSD code. Rows are labelled by the module family whose manual shows that reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/at_reply.hpp"

using namespace ata::gsm;

namespace {

// One module line with the parse expected from it. The state is filled from error lines as well as
// from +CPIN lines, so kind tells which of the two it came from.
struct cpin_row {
    const char* label;
    std::string line;
    cpin_kind kind;
    sim_state state;
    // -1 when the line carries no error code. Known verbose texts are turned into their number, so
    // "SIM not inserted" gives 10 just as the numeric form does; other texts give CME_UNKNOWN.
    int cme;
    const char* store;  // null: nothing to store
};

// An unknown or empty code after "+CPIN:" still has kind state, with state unknown, whereas "+CME
// ERROR:" with nothing behind it has kind none. PIN2 and PUK2 are states of their own but are
// stored as READY.
const cpin_row CPIN_ROWS[] = {
    {"SIM800 ready", "+CPIN: READY\r", cpin_kind::state, sim_state::ready, -1, "READY"},
    {"SIM800 PIN asked", "+CPIN: SIM PIN\r", cpin_kind::state, sim_state::pin, -1, "PIN"},
    {"SIM800 PUK asked", "+CPIN: SIM PUK\r", cpin_kind::state, sim_state::puk, -1, "PUK"},
    {"SIM800 no SIM, unsolicited", "+CPIN: NOT INSERTED\r", cpin_kind::state,
     sim_state::absent, -1, "ABSENT"},
    {"SIM800 SIM taken out, unsolicited", "+CPIN: NOT READY\r", cpin_kind::state,
     sim_state::busy, -1, nullptr},
    {"SIM800 no SIM, numeric errors", "+CME ERROR: 10\r", cpin_kind::cme_error,
     sim_state::absent, 10, "ABSENT"},
    {"SIM800 wrong PIN", "+CME ERROR: 16\r", cpin_kind::cme_error, sim_state::pin_refused, 16,
     "PIN REFUSED"},
    {"SIM900 PIN2 after a PIN2 operation", "+CPIN: SIM PIN2\r", cpin_kind::state,
     sim_state::pin2, -1, "READY"},
    {"SIM900 PUK2", "+CPIN: SIM PUK2\r", cpin_kind::state, sim_state::puk2, -1, "READY"},
    {"SIM900 phone lock, underscore spelling", "+CPIN: PH_SIM PIN\r", cpin_kind::state,
     sim_state::locked, -1, "LOCKED"},
    {"network lock, dash spelling", "+CPIN: PH-NET PIN\r", cpin_kind::state, sim_state::locked,
     -1, "LOCKED"},
    {"Huawei ready", "+CPIN: READY\r", cpin_kind::state, sim_state::ready, -1, "READY"},
    {"Huawei no SIM, verbose errors", "+CME ERROR: SIM not inserted\r", cpin_kind::cme_error,
     sim_state::absent, 10, "ABSENT"},
    {"Huawei PUK, verbose", "+CME ERROR: SIM PUK required\r", cpin_kind::cme_error,
     sim_state::puk, 12, "PUK"},
    {"Huawei wrong PIN, verbose", "+CME ERROR: incorrect password\r", cpin_kind::cme_error,
     sim_state::pin_refused, 16, "PIN REFUSED"},
    {"Quectel SIM busy at start", "+CME ERROR: 14\r", cpin_kind::cme_error, sim_state::busy, 14,
     nullptr},
    {"Quectel SIM failure", "+CME ERROR: 13\r", cpin_kind::cme_error, sim_state::failure, 13,
     "FAILURE"},
    {"Quectel wrong SIM", "+CME ERROR: 15\r", cpin_kind::cme_error, sim_state::failure, 15,
     "FAILURE"},
    {"Quectel PIN needed by another command", "+CME ERROR: 11\r", cpin_kind::cme_error,
     sim_state::pin, 11, "PIN"},
    {"no blank after the colon, lower case", "+cpin:ready\r", cpin_kind::state,
     sim_state::ready, -1, "READY"},
    {"operation not allowed (PIN given to a ready SIM)", "+CME ERROR: 3\r",
     cpin_kind::cme_error, sim_state::unknown, 3, nullptr},
    {"verbose text we do not know", "+CME ERROR: something odd\r", cpin_kind::cme_error,
     sim_state::unknown, CME_UNKNOWN, nullptr},
    {"errors switched off", "ERROR\r", cpin_kind::error, sim_state::unknown, -1, nullptr},
    // Not SIM answers.
    {"error line without a code", "+CME ERROR:\r", cpin_kind::none, sim_state::unknown, -1,
     nullptr},
    {"error line with blanks only", "+CME ERROR:   \r", cpin_kind::none, sim_state::unknown, -1,
     nullptr},
    {"an SMS error is not a SIM answer", "+CMS ERROR: 310\r", cpin_kind::none,
     sim_state::unknown, -1, nullptr},
    {"a code we do not know", "+CPIN: SOMETHING\r", cpin_kind::state, sim_state::unknown, -1,
     nullptr},
    {"empty code", "+CPIN:\r", cpin_kind::state, sim_state::unknown, -1, nullptr},
    {"OK", "OK\r", cpin_kind::none, sim_state::unknown, -1, nullptr},
    {"empty line", "", cpin_kind::none, sim_state::unknown, -1, nullptr},
};

}  // namespace

TEST(at_reply, cpin_rows) {
    for (const cpin_row& r : CPIN_ROWS) {
        SCOPED_TRACE(r.label);
        const cpin_reply c = parse_cpin(r.line);
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.state, r.state);
        EXPECT_EQ(c.cme, r.cme);
        // The text is looked up from the parsed state, not from the row's, so each row checks the
        // parser and the mapping in one pass.
        const char* store = sim_state_text(c.state);
        if (r.store == nullptr) {
            EXPECT_EQ(store, nullptr);
        } else {
            // A null here leaves the whole test, so the rows after it are not run.
            ASSERT_NE(store, nullptr);
            EXPECT_STREQ(store, r.store);
        }
    }
}

TEST(at_reply, pin_and_ussd_checks_and_commands) {
    for (const char* ok : {"1234", "0000", "12345678"}) EXPECT_TRUE(sim_pin_valid(ok)) << ok;
    // A PIN is four to eight ASCII digits. Three and nine digits test the limits, and the last
    // entry shows that bytes outside ASCII do not count as digits.
    for (const char* bad : {"", "123", "123456789", "12a4", "1234\r", "12 34", "\"1234\"",
                            "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"})
        EXPECT_FALSE(sim_pin_valid(bad)) << bad;
    for (const char* ok : {"*100#", "*#06#", "#123*1#", "100", "*101*1*2#"})
        EXPECT_TRUE(ussd_code_valid(ok)) << ok;
    // Only digits, * and # pass. A quote or comma would end the code early inside the quoted
    // argument of AT+CUSD. A leading plus, which at_dialable accepts, is refused here.
    for (const char* bad : {"", "*100# ", "*100#\"\r\nATD123", "*1O0#", "+100#", "*100#,15"})
        EXPECT_FALSE(ussd_code_valid(bad)) << bad;
    // The limit itself is still accepted; one character more is not.
    EXPECT_TRUE(ussd_code_valid(std::string(USSD_CODE_MAX, '*')));
    EXPECT_FALSE(ussd_code_valid(std::string(USSD_CODE_MAX + 1, '*')));

    ata::text<32> pin;
    EXPECT_TRUE(cpin_command("1234", pin));
    EXPECT_EQ(pin.view(), "AT+CPIN=\"1234\"");
    // pin still holds the command built above, so the empty check that follows proves that a
    // refused PIN clears the output and does not leave the old command to be sent.
    EXPECT_FALSE(cpin_command("12\"34", pin));
    EXPECT_TRUE(pin.empty());

    ata::text<96> ussd;
    EXPECT_TRUE(ussd_command("*100#", false, ussd));
    EXPECT_EQ(ussd.view(), "AT+CUSD=1,\"*100#\",15");
    // Huawei sticks want the code packed; this is the published form of *100#.
    EXPECT_TRUE(ussd_command("*100#", true, ussd));
    // Five characters of 7 bits are 35 bits, which fill five bytes, hence ten hex digits. The
    // first byte is * (2A) with the lowest bit of 1 placed on top, which gives AA.
    EXPECT_EQ(ussd.view(), "AT+CUSD=1,\"AA180C3602\",15");
    // As with the PIN, ussd is full from the call before and must come back empty.
    EXPECT_FALSE(ussd_command("*100#\";ATH", false, ussd));
    EXPECT_TRUE(ussd.empty());

    struct log_row {
        const char* cmd;
        const char* shown;
    };
    // For CPIN, CLCK and CPWD everything after the equals sign is replaced by four stars, whatever
    // its length, and the command keeps its own case. A query has no equals sign and is shown as
    // it is, and so is a USSD code.
    for (const log_row& r : {log_row{"AT+CPIN=\"1234\"", "AT+CPIN=****"},
                             log_row{"AT+CPIN=\"12345678\",\"4321\"", "AT+CPIN=****"},
                             log_row{"at+cpin=1234", "at+cpin=****"},
                             log_row{"AT+CLCK=\"SC\",0,\"1234\"", "AT+CLCK=****"},
                             log_row{"AT+CPWD=\"SC\",\"1234\",\"5678\"", "AT+CPWD=****"},
                             log_row{"AT+CPIN?", "AT+CPIN?"},
                             log_row{"AT+CUSD=1,\"*100#\",15", "AT+CUSD=1,\"*100#\",15"}}) {
        ata::text<32> buf;
        EXPECT_EQ(at_log_form(r.cmd, buf), r.shown) << r.cmd;
    }
}

namespace {

// One reply line and the form the module is said to use, with the parse expected from the pair.
// When matched is false, status and dcs are -1 and the text is empty.
struct cusd_row {
    const char* label;
    std::string line;
    // The form decides only where the coding does not: dcs 72 is read as UCS-2 hex even under form
    // text, while "00480069" with dcs 15 becomes "Hi" only because the form is ucs2_hex.
    ussd_form form;
    bool matched;
    int status;
    int dcs;
    // Expected as UTF-8 and after cleaning: control characters become blanks, a byte that is not
    // valid UTF-8 becomes a question mark, and a line feed stays because menus need it.
    std::string text;
    // True only if the text was really decoded. "D97" has an odd number of digits, so it is passed
    // on as it stands and the flag stays false.
    bool from_hex;
    // True when no closing quote was found, which means that the answer may go on in the next
    // line.
    bool open;
};

// With dcs 17 the language takes the first two bytes, so 12 hex digits leave four bytes, the two
// characters "Hi". Without a language all 24 digits are text and six characters must come out. In
// packed form seven characters use 49 of 56 bits; the spare seven hold a carriage return, which
// must not reach the text.
const cusd_row CUSD_ROWS[] = {
    {"SIM800 text answer, blanks after the commas",
     "+CUSD: 0, \"Your balance is 12.34\", 15\r", ussd_form::text, true, 0, 15,
     "Your balance is 12.34", false, false},
    {"SIM900 text answer", "+CUSD: 0,\"Your balance is 12.34\",15\r", ussd_form::text, true, 0,
     15, "Your balance is 12.34", false, false},
    {"Huawei 7-bit packed hex", "+CUSD: 0,\"D9775D0E1287D961F7B80C4ACF4131996B4603\",15\r",
     ussd_form::packed_hex, true, 0, 15, "Your balance is 12.34", true, false},
    {"Huawei packed hex with the CR that fills 7 spare bits",
     "+CUSD: 0,\"31D98C56B3DD1A\",15\r", ussd_form::packed_hex, true, 0, 15, "1234567", true,
     false},
    {"Quectel UCS-2 answer as hex (dcs 72)",
     "+CUSD: 0,\"04110430043B0430043D0441003A002000310032002E003300340020044004430431\",72\r",
     ussd_form::text, true, 0, 72,
     "\xD0\x91\xD0\xB0\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x81: 12.34 \xD1\x80\xD1\x83\xD0\xB1", true,
     false},
    {"SIM800 with character set UCS2, 7-bit answer", "+CUSD: 0,\"00480069\",15\r",
     ussd_form::ucs2_hex, true, 0, 15, "Hi", true, false},
    {"UCS-2 after a language indication (dcs 17)", "+CUSD: 0,\"656E00480069\",17\r",
     ussd_form::text, true, 0, 17, "Hi", true, false},
    {"UCS-2 with a packed language indication (dcs 17)", "+CUSD: 0,\"653700480069\",17\r",
     ussd_form::text, true, 0, 17, "Hi", true, false},
    // Networks send dcs 17 without the language, too: "Баланс" must not lose its "Б".
    {"dcs 17 without a language", "+CUSD: 0,\"04110430043B0430043D0441\",17\r",
     ussd_form::text, true, 0, 17, "\xD0\x91\xD0\xB0\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x81", true,
     false},
    {"7-bit packed after a language and CR (dcs 16)", "+CUSD: 0,\"6577035D66B3DF\",16\r",
     ussd_form::packed_hex, true, 0, 16, "hello", true, false},
    {"dcs 16 without a language", "+CUSD: 0,\"E8329BFD06\",16\r", ussd_form::packed_hex, true,
     0, 16, "hello", true, false},
    {"menu asking for more", "+CUSD: 1,\"1 Balance\n2 Bonus\",15\r", ussd_form::text, true, 1,
     15, "1 Balance\n2 Bonus", false, false},
    {"quotes inside the text", "+CUSD: 0,\"Say \"hi\" now\",15\r", ussd_form::text, true, 0, 15,
     "Say \"hi\" now", false, false},
    {"no coding given", "+CUSD: 0,\"Done\"\r", ussd_form::text, true, 0, -1, "Done", false,
     false},
    {"not supported, no text", "+CUSD: 4\r", ussd_form::text, true, 4, -1, "", false, false},
    {"ended by the network", "+CUSD: 2\r", ussd_form::text, true, 2, -1, "", false, false},
    {"text continues on the next line", "+CUSD: 0,\"Balance: 10\r", ussd_form::text, true, 0,
     -1, "Balance: 10", false, true},
    {"control characters become blanks", "+CUSD: 0,\"a\x1a" "b\x1b" "c\r\",15\r",
     ussd_form::text, true, 0, 15, "a b c ", false, false},
    {"UCS-2 hex that hides a Ctrl-Z", "+CUSD: 0,\"0041001A0042\",72\r", ussd_form::text, true,
     0, 72, "A B", true, false},
    {"bad UTF-8 as given", "+CUSD: 0,\"a\xFF" "b\",15\r", ussd_form::text, true, 0, 15, "a?b",
     false, false},
    // Failure rows.
    {"UCS-2 coding with text that is not hex", "+CUSD: 0,\"Hello\",72\r", ussd_form::text, true,
     0, 72, "Hello", false, false},
    {"odd hex digits in packed form", "+CUSD: 0,\"D97\",15\r", ussd_form::packed_hex, true, 0, 15,
     "D97", false, false},
    {"no status", "+CUSD:\r", ussd_form::text, false, -1, -1, "", false, false},
    {"status missing before the text", "+CUSD: ,\"x\",15\r", ussd_form::text, false, -1, -1, "",
     false, false},
    {"another reply", "+CUSDX: 0\r", ussd_form::text, false, -1, -1, "", false, false},
    {"OK", "OK\r", ussd_form::text, false, -1, -1, "", false, false},
};

}  // namespace

TEST(at_reply, cusd_rows) {
    for (const cusd_row& r : CUSD_ROWS) {
        SCOPED_TRACE(r.label);
        // The text is compared below for unmatched rows too, so a parser that gave up halfway and
        // left part of an answer behind would fail.
        const cusd_reply c = parse_cusd(r.line, r.form);
        EXPECT_EQ(c.matched, r.matched);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.dcs, r.dcs);
        EXPECT_EQ(c.text.view(), r.text);
        EXPECT_EQ(c.from_hex, r.from_hex);
        EXPECT_EQ(c.open, r.open);
    }
}

TEST(at_reply, cusd_joiner_gathers_lines_up_to_the_closing_quote) {
    // One joiner serves the whole test, so each part also checks that the one before left it ready
    // for a new answer. An explicit reset comes only after a cut.
    cusd_joiner j;
    EXPECT_EQ(j.feed("OK\r"), cusd_joiner::step::none);
    // SIM800 prints an answer with line breaks as separate lines.
    EXPECT_EQ(j.feed("+CUSD: 0, \"Balance: 10.00\r"), cusd_joiner::step::more);
    EXPECT_EQ(j.feed("Bonus: 5.00\r"), cusd_joiner::step::more);
    ASSERT_EQ(j.feed("Valid to 31.12\", 15\r"), cusd_joiner::step::done);
    // Joining drops the carriage return of each inner line and puts a line feed in its place, so
    // the parser sees one long reply. The coding is found after the closing quote on the last
    // line.
    cusd_reply c = parse_cusd(j.reply(), ussd_form::text);
    EXPECT_EQ(c.text.view(), "Balance: 10.00\nBonus: 5.00\nValid to 31.12");
    EXPECT_EQ(c.dcs, 15);
    EXPECT_FALSE(c.open);

    // A reply without text has no quote to wait for, so it is done at once and replaces the joined
    // reply from before.
    EXPECT_EQ(j.feed("+CUSD: 2\r"), cusd_joiner::step::done);
    EXPECT_EQ(parse_cusd(j.reply(), ussd_form::text).status, 2);

    // An answer whose quote never closes ends after a bounded number of lines.
    ASSERT_EQ(j.feed("+CUSD: 0,\"never closed\r"), cusd_joiner::step::more);
    // Starts at 1 for the opening line and counts the lines answered with more. The feed that ends
    // the loop is not counted, which is why 1 is added in the comparison.
    int lines = 1;
    while (j.feed("more\r") == cusd_joiner::step::more) ++lines;
    EXPECT_EQ(lines + 1, CUSD_LINES_MAX);
    c = parse_cusd(j.reply(), ussd_form::text);
    EXPECT_TRUE(c.open);
    // Reaching the limit also ends the gathering: a joiner still waiting for the quote would
    // answer cut here, as it does for OK below.
    EXPECT_EQ(j.feed("OK\r"), cusd_joiner::step::none);

    // An answer that quotes one word leaves a quote open: the lines of a call, final results
    // and other notices are never taken as its text.
    for (const char* breaker : {"NO CARRIER\r", "RING\r", "+CLIP: \"5551234\",129\r", "BUSY\r",
                                "OK\r", "ERROR\r", "+CME ERROR: 30\r", "+CMT: ,23\r",
                                "+CMTI: \"SM\",1\r", "+CUSD: 0,\"next\",15\r"}) {
        SCOPED_TRACE(breaker);
        // The quotes around bonus are followed by more text, not by a comma or the end of the
        // line, so the answer is still open and the next line is taken as part of it.
        ASSERT_EQ(j.feed("+CUSD: 0,\"Your \"bonus\" is 5\r"), cusd_joiner::step::more);
        ASSERT_EQ(j.feed("valid today\r"), cusd_joiner::step::more);
        // A new +CUSD reply cuts the open answer as well. The joiner answers cut, not more or
        // done, so the caller can tell a broken answer from a complete one.
        EXPECT_EQ(j.feed(breaker), cusd_joiner::step::cut);
        // What was gathered before the cut can still be read; the breaking line is not in it, and
        // no line feed is left at the end.
        EXPECT_EQ(std::string(j.reply()), "+CUSD: 0,\"Your \"bonus\" is 5\nvalid today");
        // Gives the next breaker the same empty start.
        j.reset();
    }
}

TEST(at_reply, cmt_pdu_length_rows) {
    struct row {
        const char* label;
        const char* line;
        int len;
    };
    // The length is the second and last field. A comma inside the quoted name does not count, so
    // "John, work",25 gives 25. A text mode header may end in a number too, but it has more fields
    // and gives -1. The field must be all digits, and 0 and 300 are out of range.
    const row rows[] = {
        {"SIM800 PDU mode", "+CMT: ,28\r", 28},
        {"Quectel PDU mode with an empty name", "+CMT: \"\",24\r", 24},
        {"phonebook name before the length", "+CMT: \"John, work\",25\r", 25},
        {"text mode header", "+CMT: \"+447700900123\",,\"26/01/01,00:00:00+00\"\r", -1},
        {"text mode with the header details",
         "+CMT: \"+4477\",,\"26/01/01,00:00:00+00\",145,4,0,0,\"+4477\",145,5\r", -1},
        {"stored-message notice", "+CMTI: \"SM\",3\r", -1},
        {"zero length", "+CMT: ,0\r", -1},
        {"too long", "+CMT: ,300\r", -1},
        {"not a number", "+CMT: ,2a\r", -1},
        {"no length", "+CMT: ,\r", -1},
    };
    for (const row& r : rows) EXPECT_EQ(cmt_pdu_length(r.line), r.len) << r.label;
}
