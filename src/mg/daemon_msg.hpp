// Pure reading of what atamg takes from outside as text: the daemon's messages on a line's link,
// the number a SIP request names, and the list of peers allowed to call in. No socket, no state:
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
