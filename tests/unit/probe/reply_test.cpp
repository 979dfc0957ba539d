// The probe's readers over real answers of modules, CR LF as they come, failure rows beside
// success rows.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "probe/reply.hpp"

namespace {

using ata::probe::reply;

// The reply as the console's splitter hands the lines on (each with its CR).
reply fed(std::string_view cmd, std::string_view bytes, bool* complete = nullptr) {
    // Cuts the bytes at each LF and feeds the lines one by one: "AT\r\nOK\r\n" becomes "AT\r" and
    // "OK\r". done holds the answer to the last line only, and with no bytes at all it stays false
    // and the reply stays as it was made.
    reply r;
    bool done = false;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view line = bytes.substr(0, nl);
        // Without an LF the rest was the last line, so the view is emptied to end the loop. npos +
        // 1 would wrap to 0 and feed the same bytes for ever.
        bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
        done = ata::probe::reply_add(r, cmd, line);
    }
    if (complete != nullptr) *complete = done;
    return r;
}

struct modem_row {
    const char* label;
    const char* bytes;
    bool modem;
};

TEST(ProbeReply, OnlyAPlainOkAnswersLikeAModem) {
    // An OK alone is not enough: the echo and blank lines may come before it, but any other line,
    // such as the GPS sentence, makes the answer false.
    const modem_row rows[] = {
        {"SIMCOM, echo on", "AT\r\n\r\nOK\r\n", true},
        {"Quectel, echo off", "\r\nOK\r\n", true},
        {"lower case ok", "AT\r\nok\r\n", true},
        {"an error", "AT\r\n\r\nERROR\r\n", false},
        {"a GPS port's sentence before OK", "$GPGGA,,,,,,0,,,,,,,,*66\r\nOK\r\n", false},
        {"an echo and nothing more", "AT\r\n", false},
        {"OKAY is no OK", "OKAY\r\n", false},
        {"a CME error", "+CME ERROR: 100\r\n", false},
        {"silence", "", false},
    };
    for (const modem_row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ata::probe::answered_like_modem(fed("AT", row.bytes)), row.modem);
    }
}

TEST(ProbeReply, AReplyEndsAtItsFinalResultAndKeepsIt) {
    bool complete = false;
    // The bytes go on after the final result on purpose. reply_add has to leave the late +CREG
    // line out and still report the reply as complete.
    const reply r = fed("AT+CPIN?", "AT+CPIN?\r\n\r\n+CME ERROR: 10\r\n+CREG: 1\r\n", &complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(r.lines.empty());  // the line after the final result is not this reply's
    EXPECT_EQ(r.final_line, "+CME ERROR: 10");
    // The number 10 has to be read like the spelled-out "SIM not inserted" in the SIM table below.
    EXPECT_EQ(ata::probe::sim_of(r), "ABSENT");
    // complete is still true from the call above, so the false below also shows that fed writes it
    // every time. A data line without a final result leaves the reply open.
    fed("AT+CSQ", "AT+CSQ\r\n+CSQ: 20,99\r\n", &complete);
    EXPECT_FALSE(complete);
}

// cmd is the command the bytes answer, which reply_add is given with every line; an empty want
// means that the reader found nothing it could use.
struct text_row {
    const char* label;
    const char* cmd;
    const char* bytes;
    const char* want;
};

TEST(ProbeReply, IdentitySerialNumberAndSim) {
    // The last row does bring a name, but without a final result it must not be taken.
    const text_row identity[] = {
        {"SIMCOM model", "AT+CGMM", "AT+CGMM\r\n\r\nSIMCOM_SIM7600E-H\r\n\r\nOK\r\n", "SIMCOM_SIM7600E-H"},
        {"Quectel maker", "AT+CGMI", "\r\nQuectel\r\n\r\nOK\r\n", "Quectel"},
        {"not known", "AT+CGMI", "AT+CGMI\r\n\r\nERROR\r\n", ""},
        {"no final result", "AT+CGMM", "AT+CGMM\r\nEC25\r\n", ""},
    };
    for (const text_row& row : identity) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ata::probe::identity_of(fed(row.cmd, row.bytes)), row.want);
    }
    // Accepted are 15 digits, with or without the prefix and the quotes; a letter in the last
    // place or a shorter number gives an empty text instead of a part of it.
    const text_row imei[] = {
        {"bare", "AT+CGSN", "AT+CGSN\r\n\r\n356938035643809\r\n\r\nOK\r\n", "356938035643809"},
        {"with prefix and quotes", "AT+CGSN", "+CGSN: \"866758042205398\"\r\nOK\r\n", "866758042205398"},
        {"too short", "AT+CGSN", "12345\r\nOK\r\n", ""},
        {"not digits", "AT+CGSN", "35693803564380X\r\nOK\r\n", ""},
        {"error", "AT+CGSN", "+CME ERROR: 3\r\n", ""},
    };
    for (const text_row& row : imei) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ata::probe::imei_of(fed(row.cmd, row.bytes)), row.want);
    }
    // Errors are told apart: a missing card is ABSENT, code 14 is a card that may answer later and
    // gives "not ready", and a bare ERROR says nothing about the card.
    const text_row sim[] = {
        {"ready", "AT+CPIN?", "AT+CPIN?\r\n\r\n+CPIN: READY\r\n\r\nOK\r\n", "READY"},
        {"waits for its PIN", "AT+CPIN?", "+CPIN: SIM PIN\r\nOK\r\n", "PIN"},
        {"locked, PUK", "AT+CPIN?", "+CPIN: SIM PUK\r\nOK\r\n", "PUK"},
        {"not inserted", "AT+CPIN?", "+CME ERROR: SIM not inserted\r\n", "ABSENT"},
        {"busy", "AT+CPIN?", "+CME ERROR: 14\r\n", "not ready"},
        {"plain error", "AT+CPIN?", "ERROR\r\n", "unknown"},
    };
    for (const text_row& row : sim) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ata::probe::sim_of(fed(row.cmd, row.bytes)), row.want);
    }
}

struct number_row {
    const char* label;
    const char* cmd;
    const char* prefix;
    const char* bytes;
    int want;
};

TEST(ProbeReply, RegistrationOfEveryDomainAndSignal) {
    // The state is the second number of the line, so "+CREG: 2,5," followed by the cell gives 5.
    // An error gives -1, and so does a line with another domain's prefix, which must not be
    // mistaken for the one asked for.
    const number_row rows[] = {
        {"CS home", "AT+CREG?", "+CREG:", "AT+CREG?\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n", 1},
        {"CS roaming, with cell", "AT+CREG?", "+CREG:", "+CREG: 2,5,\"1A2B\",\"01C3\"\r\nOK\r\n", 5},
        {"PS searching", "AT+CGREG?", "+CGREG:", "+CGREG: 0,2\r\nOK\r\n", 2},
        {"EPS denied", "AT+CEREG?", "+CEREG:", "+CEREG: 0,3\r\nOK\r\n", 3},
        {"domain not known", "AT+CEREG?", "+CEREG:", "AT+CEREG?\r\n\r\nERROR\r\n", -1},
        {"another domain's line", "AT+CGREG?", "+CGREG:", "+CREG: 0,1\r\nOK\r\n", -1},
    };
    for (const number_row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ata::probe::registration_of(fed(row.cmd, row.bytes), row.prefix), row.want);
    }
    EXPECT_EQ(ata::probe::registration_text(5), "registered (roaming)");
    EXPECT_EQ(ata::probe::registration_text(-1), "not supported");
    // The signal is the first number of the pair, 20 and not 99.
    EXPECT_EQ(ata::probe::signal_of(fed("AT+CSQ", "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n")), 20);
    // 99 is handed on as a value of its own, "unknown", and stays distinct from -1, which stands
    // for no usable answer.
    EXPECT_EQ(ata::probe::signal_of(fed("AT+CSQ", "+CSQ: 99,99\r\nOK\r\n")), 99);
    EXPECT_EQ(ata::probe::signal_of(fed("AT+CSQ", "ERROR\r\n")), -1);
    // Each step is 2 dBm up from -113, so 20 gives -113 + 2 * 20 = -73.
    EXPECT_EQ(ata::probe::signal_text(20), "20 (-73 dBm)");
    EXPECT_EQ(ata::probe::signal_text(99), "99 (unknown)");
    EXPECT_EQ(ata::probe::signal_text(-1), "none");
}

TEST(ProbeReply, SoundCardsOfProcAsound) {
    // A card takes two lines, and only the one with number and bracket opens an entry. The
    // indented lines, the "no soundcards" line and the one whose number is an x must add none.
    const char* cards =
        " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
        "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
        " 1 [Android        ]: USB-Audio - SimTech SIM7600\n"
        "                      SimTech, Incorporated SimTech SIM7600 at usb-0000:00:14.0-2, high speed\n"
        "--- no soundcards ---\n"
        "x [broken]: nothing\n";
    const std::vector<ata::probe::sound_card> c = ata::probe::parse_sound_cards(cards);
    // Has to stop the test when it fails, as the lines below index both entries.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].number, 0);
    EXPECT_EQ(c[0].id, "PCH");
    // The driver ends at the dash with spaces around it, so the dash inside "HDA-Intel" stays; the
    // id above has lost the blanks that pad it in the brackets.
    EXPECT_EQ(c[0].driver, "HDA-Intel");
    EXPECT_EQ(c[1].number, 1);
    EXPECT_EQ(c[1].id, "Android");
    EXPECT_EQ(c[1].driver, "USB-Audio");
    EXPECT_EQ(c[1].name, "SimTech SIM7600");
    EXPECT_TRUE(ata::probe::parse_sound_cards("--- no soundcards ---\n").empty());
}

}  // namespace
