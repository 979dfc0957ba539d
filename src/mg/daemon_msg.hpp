// Pure reading of what atamg takes from outside as text: the daemon's messages on a line's link,
// the number a SIP request names, short messages both ways, and the list of peers allowed to
// call in. No socket, no state:
// tests and fuzzers call these alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ata::mg {

// One datagram of the daemon: its text without the final newline.
enum class msg_kind : uint8_t {
    off_hook,  // "hd": take the line, answer the VoIP call
    on_hook,   // "hu": release the line, end or refuse the call
    caller,    // "RPID N": the GSM caller's number, for the next dial
    sender,    // "PNUM N": the sender of a message dial, for the next dial
    message,   // "MSG ...": a short message for the VoIP side
    digits,    // a number to dial, or keys during a call
    other,     // anything else (logged and ignored)
};
struct daemon_msg {
    msg_kind kind;
    std::string_view arg;  // the number (caller, sender, digits) or the message text
};
// Numbers are at most this long; a longer one is no number.
constexpr std::size_t kNumberMax = 64;
daemon_msg parse_daemon_msg(std::string_view datagram);
const char* msg_kind_name(msg_kind kind);

// "MSG <to>\n<sender>\n<text>" (arg: what follows "MSG "): a received short message the daemon
// relays to the VoIP side. ok when to is a number; the text may hold further lines.
struct sms_forward {
    bool ok = false;
    std::string_view to;      // SMS_FW_NUM
    std::string_view sender;  // as the module named it: a number, a name, or empty
    std::string_view text;
};
sms_forward parse_sms_forward(std::string_view arg);
// A message's sender as the user part of a SIP URI: anything but letters, digits and
// "-_.!~*'()+" percent-escaped.
std::string uri_user_of(std::string_view sender);
// The sender as a display name: itself when it is printable ASCII without '"' or '\\', else
// empty.
std::string display_name_of(std::string_view sender);

// A message from the VoIP side for number, from the SIP user from, as the datagram that has the
// daemon send it as an SMS: "MSG SIP <from> <number>\n<text>" (the daemon reads the number after
// two words; from is kept to letters, digits and "+-._", else "-"). Refused (no datagram) where
// the daemon would drop it, or where the text could end the module's command early.
enum class sms_refusal : uint8_t {
    none,
    not_a_number,  // the daemon sends only to digits with an optional '+' first
    empty,         // nothing but blanks: the daemon's trimming leaves no text line
    nul,           // the daemon reads the datagram as a C string
    control,       // Ctrl-Z ends a message body, ESC cancels it
    too_long,      // beyond the daemon's receive buffer
};
struct sms_relay {
    sms_refusal refusal = sms_refusal::none;
    std::string datagram;
};
sms_relay sms_relay_datagram(std::string_view number, std::string_view from, std::string_view text);
const char* sms_refusal_name(sms_refusal r);
// The daemon reads a datagram into 1024 bytes, the last kept a terminator.
constexpr std::size_t kDaemonDatagramMax = 1023;

// Dialable: 1 to kNumberMax characters of 0-9, '*', '#', '+' (a '+' only first) and, for a
// single key, 'A' to 'D'.
bool is_number(std::string_view text);
bool is_key(char c);  // 0-9 * # A-D

// The user part of a SIP request URI as a number the daemon may dial: the part before any ';'
// parameter, "%23" read as '#', '-' '.' ' ' '(' ')' visual separators dropped. Empty when it is
// not a number.
std::string number_of_user(std::string_view user);
// A number as the user part of a SIP URI: a final '#' (the dial-now key) dropped, any other '#'
// escaped as "%23".
std::string user_of_number(std::string_view number);

// Peers allowed to call in: IPv4 addresses and a.b.c.d/n ranges, separated by blanks or commas.
struct ipv4_range {
    uint32_t net;   // host byte order
    uint32_t mask;
};
struct allowed_list {
    std::vector<ipv4_range> ranges;
    std::vector<std::string> bad;  // words that are neither (reported, ignored)
};
allowed_list parse_allowed(std::string_view text);
// A dotted IPv4 address in host byte order; false when text is not one.
bool parse_ipv4(std::string_view text, uint32_t* out);
bool allowed(const allowed_list& list, uint32_t addr);

// "host[:port]" of SIP_SERVER. False for an empty host, a bad port or characters that do not
// belong in a host name.
struct host_port {
    std::string host;
    uint16_t port;  // 0: none given
};
bool parse_host_port(std::string_view text, host_port* out);

}  // namespace ata::mg
