// Pure parsing of what the media process and the control pipe send: line cutting, trimming,
// the command table and the special lines. No channel, no socket: tests and fuzzers call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ata::ipp {

constexpr std::size_t kDatagramMax = 1024;  // receive buffer; the last byte stays a terminator
constexpr std::size_t kLineMax = 256;       // line buffer; 255 characters without "\n" are dropped

// Cuts bytes into lines at "\n". A line that reaches kLineMax - 1 characters without a newline
// is dropped (on_overlong is called) and collecting starts afresh. A final unterminated line
// is handed over too. on_line gets a writable, terminated copy in the splitter's buffer.
struct line_splitter {
    char line[kLineMax];
    std::size_t len;
};
template <class OnLine, class OnOverlong>
void split_lines(std::string_view bytes, OnLine&& on_line, OnOverlong&& on_overlong) {
    line_splitter s{};
    for (char c : bytes) {
        if (c == '\n') {
            s.line[s.len] = '\0';
            on_line(s.line);
            s.len = 0;
            continue;
        }
        s.line[s.len++] = c;
        if (s.len == kLineMax - 1) {
            on_overlong();
            s.len = 0;
        }
    }
    if (s.len > 0) {
        s.line[s.len] = '\0';
        on_line(s.line);
    }
}

// Skips leading white space and cuts trailing white space in place; returns the first
// non-blank character (an all-blank text becomes empty).
char* chop(char* text);

// The events of the media process's lines, written once (the line's list of its events,
// channel/line_events.hpp, takes them from here).
namespace event {
inline constexpr char DL_TONE[] = "IPPINFO_DL_TONE";  // "dl": dial tone
inline constexpr char WT_TONE[] = "IPPINFO_WT_TONE";  // "wt": waiting tone
inline constexpr char BZ_TONE[] = "IPPINFO_BZ_TONE";  // "bz": busy
inline constexpr char RG[] = "IPPINFO_RG";            // "rg": a VoIP call rings
inline constexpr char SS[] = "IPPINFO_SS";            // "ss": stop sound
inline constexpr char HD[] = "IPPINFO_HD";
inline constexpr char HU[] = "IPPINFO_HU";
inline constexpr char CI[] = "IPPINFO_CI";
inline constexpr char GATEWAY_FW[] = "GateWayFW";     // "fw": a number to dial on GSM
inline constexpr char SCRI[] = "IPPINFO_SCRI";
inline constexpr char CSTATE[] = "IPPINFO_CSTATE";
inline constexpr char IDLE[] = "IPPINFO_IDLE";        // "idle": the VoIP call is gone
inline constexpr char RSIP[] = "IPPINFO_RSIP";
inline constexpr char MUSIC[] = "IPPINFO_MUSIC";
inline constexpr char CNT[] = "IPPINFO_CNT";          // "CONNECTED": the VoIP side answered
inline constexpr char DIAL[] = "IPPINFO_DIAL";
}  // namespace event

// One row of the command table: prefix, characters compared, event.
struct command_row {
    const char* prefix;
    std::size_t len;
    const char* event;
};
// The table, in matching order (first match wins), without terminator.
extern const command_row kCommands[16];
// The row whose prefix starts line, or null.
const command_row* match_command(std::string_view line);

enum class special : uint8_t { none, svrd, rsip, dtmf, pdial, msg, display };
special classify_special(std::string_view line);

// Keys the module can relay (AT+VTS) and the DSP knows: 0-9, *, #, A-D.
bool is_dtmf_key(char key);
// The key of a "DTMF" line (position 5), or '\0' when the line is too short.
char dtmf_line_key(std::string_view line);
// The number part of a "PDIAL" line (from position 6; empty when shorter).
std::string_view pdial_number(std::string_view line);
// True for "display" lines whose text from position 8 begins with "VACANT NUMBER".
bool is_vacant_display(std::string_view line);

// An SMS relay datagram: "MSG w1 w2 NUMBER\n" then the text.
struct msg_relay {
    bool ok;
    std::string_view number;  // digits with an optional leading '+'
    std::string_view body;
    const char* reason;       // why it was refused (ok false); null when it was just malformed
};
// rest: the datagram from position 4 (after "MSG" and one separator).
msg_relay parse_msg_relay(std::string_view rest);
// Digits only, with an optional leading '+', at least one digit.
bool is_dialable(std::string_view number);

}  // namespace ata::ipp
