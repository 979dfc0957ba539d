// Pure parsing of the module's serial output: cutting the byte stream into lines and reading
// one line as a reply or an unsolicited result. No descriptor, store or machine is touched here,
// so tests and fuzzers can call these alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/text.hpp"

namespace ata::gsm {

constexpr std::size_t TTY_READ_MAX = 512;   // bytes per read of the port
constexpr std::size_t TTY_LINE_MAX = 255;   // characters of one line (its CR included)
// With PDU lines on, a line of hex digits (and its CR) may be this long, so that a message
// PDU reaches the reader in one piece; every other line keeps TTY_LINE_MAX.
constexpr std::size_t TTY_PDU_LINE_MAX = 351;

// The characters of a line whose end has not arrived yet. Lines are cut at each line feed
// wherever a read begins or ends; a line longer than its limit is dropped whole.
struct tty_splitter {
    ata::text<TTY_PDU_LINE_MAX + 1> held;  // tty_buf
    int32_t pre_len = 0;
    bool pdu_lines = false;  // the module is in PDU mode: long hex lines come whole
    bool overlong = false;   // the line being held is past its limit: dropped at its end
    bool hex = true;         // so far the line is hex digits (a final CR allowed)
    bool cr_seen = false;
    uint32_t dropped = 0;    // overlong lines dropped so far
    tty_splitter() { held.clear(); }
};

using line_sink = void (*)(void* ctx, std::string_view line);

// Feeds the bytes of one read: every line that ends in it goes to sink (carriage returns
// kept, the line feed not), whatever the size or boundary of the read; what follows the last
// line feed is held for the next read. A line longer than TTY_LINE_MAX (with pdu_lines, a
// hex line longer than TTY_PDU_LINE_MAX) is dropped whole at its line feed and counted in
// dropped, never cut or merged with the next. A zero byte is line noise: it alone is dropped.
// Returns the number of lines handed on.
int tty_feed(tty_splitter& s, std::string_view chunk, line_sink sink, void* ctx);

enum class at_kind : uint8_t {
    none,        // no action ("OK", "ERROR", other echoes, empty lines)
    ring,        // "RING", "+CRING: <type>"
    model,       // "GTM900..." / "SIMCOM..." model reply
    call_end,    // "NO CARRIER", "NO ANSWER", "BUSY", "VOICE CALL: END...", "^CEND:..."
    creg,        // registration of a domain: "+CREG", "+CGREG", "+CEREG", "+C5GREG"
    csq,         // "+CSQ"
    cpas,        // "+CPAS"
    cmti,        // "+CMTI": a short message was stored (memory, index)
    cds,         // "+CDS": a status report; in PDU mode ("+CDS: <len>") its PDU follows
    cmt,         // "+CMT": a short message follows on the next line
    clip,        // "+CLIP": caller number
    ipr_echo,    // echo of "AT+IPR=9600"
    cband_echo,  // echo of "AT+CBAND=..."
    ccwa,        // "+CCWA": a second call waits (its number)
    cops,        // "+COPS": the operator and the access technology
    clcc,        // "+CLCC": one entry of the list of calls
};

// The network domain a registration line reports.
enum class at_domain : uint8_t {
    cs,     // "+CREG": circuit switched
    ps,     // "+CGREG": packet switched (2G/3G)
    eps,    // "+CEREG": LTE
    fiveg,  // "+C5GREG": 5G
};
constexpr int AT_DOMAINS = 4;

struct at_reply {
    at_kind kind = at_kind::none;
    bool has_value = false;    // creg: a status was there; cpas: a colon was there; cmti: an
                               // index was there; cds: a lone length (PDU mode); clcc: the
                               // entry read; cops: the access technology was there
    int32_t value = 0;         // creg: registration status; cpas: activity; cmti: index;
                               // cds: the PDU's length; clcc: the call's state; cops: AcT
    bool has_field = false;    // the text field below was found
    std::string_view field;    // csq: signal text; cmt: sender with quotes; clip, ccwa, clcc:
                               // number; cband_echo: the text after AT+CBAND="; cmti: memory;
                               // ring: the "+CRING" type
    at_domain domain = at_domain::cs;  // creg
    int32_t act = -1;          // creg, cops: the access technology (27.007 AcT), -1 unknown
    int32_t index = -1;        // clcc: the call's index
    int32_t dir = -1;          // clcc: 0 placed by us, 1 from the network
};

// Reads one line (as handed on by tty_feed, carriage return included). Each kind registers
// its prefixes in one table; prefixes compare ignoring case, in table order; the first match
// wins. The field views point into line.
at_reply parse_at_line(std::string_view line);

// The access technology of a 27.007 AcT value as the gateway names it: "2G", "3G", "4G",
// "5G"; "" for an unknown value.
const char* at_rat_name(int32_t act);

// The final result codes that end a command: the module is ready for the next one.
enum class at_final : uint8_t {
    none,         // not a final result (a reply line, an echo, an unsolicited result)
    ok,           // "OK"
    error,        // "ERROR" (error codes switched off)
    cme_error,    // "+CME ERROR: ..." (equipment error)
    cms_error,    // "+CMS ERROR: ..." (message service error)
    no_carrier,   // "NO CARRIER"
    busy,         // "BUSY"
    no_answer,    // "NO ANSWER"
    no_dialtone,  // "NO DIALTONE"
};
// Reads a line as a final result; a final CR is allowed, the words compare ignoring case and
// must stand alone ("OK" but not "OKAY").
at_final at_final_result(std::string_view line);
// Every final result but "OK".
constexpr bool at_failed(at_final f) { return f != at_final::ok && f != at_final::none; }
// "OK", "ERROR", ... as text; "" for none.
const char* at_final_text(at_final f);

// A reading position in one reply line, as the module prints its fields: a prefix with its
// colon, then fields separated by commas, numbers bare and texts in double quotes. Each step
// reads one field and moves past its comma; a step that does not find what it asks for returns
// false and leaves the position where it was, so a reader can return at its first miss.
class at_cursor {
public:
    // A final CR (and LF) is not part of the line.
    explicit at_cursor(std::string_view line);
    // The line begins with p (case ignored); blanks after it are skipped.
    bool prefix(std::string_view p);
    // Passes the line's prefix up to and including its colon; false (nothing passed) when
    // there is no colon.
    bool skip_prefix_word();
    // A decimal number (a sign allowed), up to the next comma.
    bool number(int32_t* out);
    // A text in double quotes, the quotes not included; the next comma is passed.
    bool quoted(std::string_view* out);
    // Any one field, quoted or bare (a comma inside quotes does not end it).
    bool skip();
    // The lenient readings of lines in no known form, where quotes are not special: passes up
    // to and including the next ch before any comma; false (nothing passed) when there is none.
    bool past(char ch);
    // The text up to the next comma as it stands, blanks and quotes included, the comma passed;
    // false (nothing passed) when no comma follows.
    bool until_comma(std::string_view* out);
    // What is left, blanks before it skipped.
    std::string_view rest() const;
    bool at_end() const { return rest().empty(); }

private:
    void blanks();
    bool comma_or_end();
    std::string_view s_;
    std::size_t i_ = 0;
};

// atoi over a view: leading blanks, an optional sign, then digits; 0 when none.
int32_t at_atoi(std::string_view s);

// True when s may be placed in a command as a phone number: an optional leading '+', then
// only digits, '*' and '#'. An empty text is not a number.
bool at_dialable(std::string_view s);

}  // namespace ata::gsm
