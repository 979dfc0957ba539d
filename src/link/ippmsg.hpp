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
