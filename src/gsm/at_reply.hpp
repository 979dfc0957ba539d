// Pure readers of the module's SIM, USSD and PDU-mode replies, the checks of the texts that go
// into those commands, and the commands themselves. Lines are taken as the console hands them
// (a final CR allowed); nothing is modified, logged or stored here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gsm/pdu.hpp"
#include "util/text.hpp"

namespace ata::gsm {

// ---- SIM ----

enum class sim_state : uint8_t {
    unknown,      // not a SIM answer, or a code we do not know
    ready,        // "+CPIN: READY"
    pin,          // the SIM waits for its PIN
    pin_refused,  // the PIN given was wrong ("+CME ERROR: 16")
    puk,          // the SIM is locked and waits for its PUK
    absent,       // no SIM ("+CME ERROR: 10", "+CPIN: NOT INSERTED")
    pin2,         // PIN2 / PUK2 asked after a PIN2 operation: the SIM itself works
    puk2,
    locked,       // the device or network personalisation lock ("PH-..." codes)
    busy,         // not ready yet, ask again ("+CME ERROR: 14", "+CPIN: NOT READY")
    failure,      // a SIM that does not work ("+CME ERROR: 13" failure, 15 wrong)
};

// The text kept in the store for a state: "READY" (pin2 and puk2 too), "PIN", "PIN REFUSED",
// "PUK", "ABSENT", "LOCKED", "FAILURE"; null for unknown and busy (nothing to store yet).
const char* sim_state_text(sim_state s);

enum class cpin_kind : uint8_t {
    none,       // a line of another kind
    state,      // "+CPIN: <code>"
    cme_error,  // "+CME ERROR: <n>" or its verbose form
    error,      // a plain "ERROR" (error codes switched off)
};

struct cpin_reply {
    cpin_kind kind = cpin_kind::none;
    sim_state state = sim_state::unknown;
    int cme = -1;  // the error code, -1 without one
};

// Reads the answer to "AT+CPIN?" or "AT+CPIN=...", and the SIM lines modules print by
// themselves.
cpin_reply parse_cpin(std::string_view line);

constexpr int CME_UNKNOWN = 100;  // "unknown": also the code of a verbose text we do not know
// The code of a "+CME ERROR:" line (numeric or verbose); -1 for any other line.
int parse_cme_error(std::string_view line);

// 4 to 8 digits.
bool sim_pin_valid(std::string_view pin);
// "AT+CPIN=\"<pin>\"". False (out empty) for a PIN that is not valid.
bool cpin_command(std::string_view pin, ata::text<32>& out);
// What a log may show of a command: the arguments of commands that carry a PIN or password
// ("AT+CPIN=", "AT+CPWD=", "AT+CLCK=") become "****"; any other command is returned as it is.
std::string_view at_log_form(std::string_view cmd, ata::text<32>& buf);

// ---- USSD ----

constexpr std::size_t USSD_CODE_MAX = 32;
constexpr std::size_t CUSD_TEXT_MAX = 560;  // UTF-8 bytes of an answer (182 characters x 3)

// 1 to 32 of 0-9, '*' and '#'.
bool ussd_code_valid(std::string_view code);
// "AT+CUSD=1,\"<code>\",15"; packed: the code as 7-bit packed hex, for modules that want it so.
// False (out empty) for a code that is not valid.
bool ussd_command(std::string_view code, bool packed, ata::text<96>& out);

// How a module shows the text of "+CUSD": as characters (its character set taken as
// UTF-8/ASCII; UCS-2 answers as hex), 7-bit answers as packed hex, or every answer as UCS-2
// hex (character set "UCS2").
enum class ussd_form : uint8_t { text, packed_hex, ucs2_hex };

struct cusd_reply {
    bool matched = false;   // a "+CUSD:" line with a status
    int status = -1;        // 0 done, 1 more wanted, 2 ended by the network, 3 answered by
                            // another client, 4 not supported, 5 network time-out
    bool has_text = false;
    bool open = false;      // the closing quote is missing (more lines of text follow)
    int dcs = -1;           // -1 when absent
    pdu_coding coding = pdu_coding::gsm7;
    bool from_hex = false;  // hex decoded as the coding says; false: the text as given
    bool cut = false;       // longer than CUSD_TEXT_MAX
    // UTF-8. Control characters other than line feed become blanks, bad UTF-8 '?'.
    ata::text<CUSD_TEXT_MAX + 1> text;
    cusd_reply() { text.clear(); }
};

cusd_reply parse_cusd(std::string_view line, ussd_form form);

// Modules print an answer with line breaks as several lines. This gathers a "+CUSD" line and
// the lines that follow it up to the closing quote (at most CUSD_LINES_MAX lines), joined by
// line feeds, final CRs removed. A final result, a line of a call ("RING", "+CLIP", "NO
// CARRIER", ...) or of another notice ends it where it stands: such a line is never text.
constexpr int CUSD_LINES_MAX = 12;
// True for a line that no answer text may swallow.
bool cusd_breaks(std::string_view line);

class cusd_joiner {
public:
    enum class step : uint8_t {
        none,  // not a "+CUSD" line and nothing open: the line is someone else's
        more,  // taken; the answer goes on
        done,  // reply() holds a whole answer (for parse_cusd)
        cut,   // reply() holds the answer so far; the line fed is not part of it
    };
    cusd_joiner() { reset(); }
    step feed(std::string_view line);
    std::string_view reply() const { return buf_.view(); }
    // True while an answer is open: the next line is fed to it, whatever it begins with.
    bool open() const { return open_; }
    void reset();

private:
    ata::text<1024> buf_;
    bool open_ = false;
    int lines_ = 0;
};

// ---- PDU mode ----

// The <length> of a PDU-mode "+CMT: [<alpha>],<length>" line; -1 for a text-mode header or
// any other line.
int cmt_pdu_length(std::string_view line);

}  // namespace ata::gsm
