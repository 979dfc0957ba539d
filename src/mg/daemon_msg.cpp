/*
 * Scans text by hand into small result types and builds the strings that go the other way. Most
 * number checks meet in is_number, so a change there shifts what the daemon's messages, a SIP user
 * part and a forwarded message accept all at once; the SMS relay has its own stricter test,
 * dialable. The results of parse_daemon_msg and parse_sms_forward are views into the caller's
 * buffer, which must outlive them. Input that does not fit comes back as a false, an empty string
 * or a refusal.
 */
#include "mg/daemon_msg.hpp"

#include <cctype>

namespace ata::mg {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_key(char c) { return digit(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D'); }

bool is_number(std::string_view text) {
    if (text.empty() || text.size() > kNumberMax) return false;
    // Decided apart from the loop because A to D count only when alone: "A" passes here, while
    // "1A" reaches the loop and fails.
    if (text.size() == 1) return is_key(text[0]) || text[0] == '+';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (digit(c) || c == '*' || c == '#' || (c == '+' && i == 0)) continue;
        return false;
    }
    return true;
}

// Fixed words and prefixes are tried before the bare number, and whatever matches nothing keeps
// its whole text as arg.
daemon_msg parse_daemon_msg(std::string_view d) {
    // Only one newline goes: "hd\n" is off hook, "hd\n\n" ends as other. Further newlines at the
    // end of a message stay in its text.
    if (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    if (d == "hd") return {msg_kind::off_hook, {}};
    if (d == "hu") return {msg_kind::on_hook, {}};
    if (d.starts_with("MSG ")) return {msg_kind::message, d.substr(4)};
    // A caller's number travels into SIP headers: nothing but a number may pass.
    if (d.starts_with("RPID ") && is_number(d.substr(5))) return {msg_kind::caller, d.substr(5)};
    // A failed check does not return but falls on; the letters of the prefix fail is_number below
    // too, so "PNUM x" ends as other.
    if (d.starts_with("PNUM ") && is_number(d.substr(5))) return {msg_kind::sender, d.substr(5)};
    // A single key such as "5" lands here as well; whether it is dialled or relayed as a key is
    // for the line's state to decide.
    if (is_number(d)) return {msg_kind::digits, d};
    return {msg_kind::other, d};
}

const char* msg_kind_name(msg_kind kind) {
    switch (kind) {
        case msg_kind::off_hook: return "off hook";
        case msg_kind::on_hook: return "on hook";
        case msg_kind::caller: return "caller";
        case msg_kind::sender: return "sender";
        case msg_kind::message: return "message";
        case msg_kind::digits: return "digits";
        case msg_kind::other: return "other";
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
    // when a new kind lacks its name.
    return "?";
}

std::string number_of_user(std::string_view user) {
    user = user.substr(0, user.find(';'));
    std::string out;
    for (std::size_t i = 0; i < user.size(); ++i) {
        const char c = user[i];
        // The one escape that is read. Any other '%' is copied and makes the final check refuse
        // the whole, so "%2B49" gives an empty string.
        if (c == '%' && user.substr(i, 3) == "%23") {
            out += '#';
            i += 2;
            continue;
        }
        if (c == '-' || c == '.' || c == ' ' || c == '(' || c == ')') continue;
        out += c;
    }
    // Keys A-D are keys, not numbers: a user part "A" is a name.
    if (out.size() == 1 && !digit(out[0])) return {};
    // Checked after the separators are gone, so the length limit counts only what is kept: "(030)
    // 12-34" becomes "0301234".
    return is_number(out) ? out : std::string();
}

// "*100#" becomes "*100", and "*1#2#" becomes "*1%232"; number_of_user reads the escape back.
std::string user_of_number(std::string_view number) {
    if (!number.empty() && number.back() == '#') number.remove_suffix(1);
    std::string out;
    for (char c : number) {
        if (c == '#') out += "%23";
        else out += c;
    }
    return out;
}

// The first two newlines are the only separators: "123\nBob\nhi\nyou" gives to "123", sender "Bob"
// and text "hi\nyou". With fewer than two, ok stays false. Only the recipient is checked; an empty
// sender or text passes.
sms_forward parse_sms_forward(std::string_view arg) {
    sms_forward f;
    const std::size_t nl1 = arg.find('\n');
    if (nl1 == std::string_view::npos) return f;
    const std::size_t nl2 = arg.find('\n', nl1 + 1);
    if (nl2 == std::string_view::npos) return f;
    f.to = arg.substr(0, nl1);
    f.sender = arg.substr(nl1 + 1, nl2 - nl1 - 1);
    f.text = arg.substr(nl2 + 1);
    f.ok = is_number(f.to);
    return f;
}

std::string uri_user_of(std::string_view sender) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : sender) {
        // The unsigned value is needed twice: isalnum is undefined for negative arguments, and u
        // >> 4 would be a negative index for a signed byte above 0x7f. Byte 0xE9 comes out as
        // "%E9".
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::string_view("-_.!~*'()+").find(c) != std::string_view::npos) {
            out += c;
            continue;
        }
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0x0f];
    }
    return out;
}

// Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
// unsigned they fail the upper one.
std::string display_name_of(std::string_view sender) {
    for (char c : sender)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return {};
    return std::string(sender);
}

namespace {

// Stricter than is_number: '*' and '#' fail, and so does a lone '+'. The leading '+' does not
// count towards the length.
bool dialable(std::string_view n) {
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    if (n.empty() || n.size() > kNumberMax) return false;
    for (char c : n)
        if (!digit(c)) return false;
    return true;
}

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '_';
}

}  // namespace

// The first check that fails names the refusal, and datagram is filled only once all have passed.
sms_relay sms_relay_datagram(std::string_view number, std::string_view from, std::string_view text) {
    sms_relay r;
    if (!dialable(number)) {
        r.refusal = sms_refusal::not_a_number;
        return r;
    }
    if (text.find('\0') != std::string_view::npos) {
        r.refusal = sms_refusal::nul;
        return r;
    }
    if (text.find('\x1a') != std::string_view::npos || text.find('\x1b') != std::string_view::npos) {
        r.refusal = sms_refusal::control;
        return r;
    }
    if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
        r.refusal = sms_refusal::empty;
        return r;
    }
    // The number is found by counting words, so a blank or newline inside from would shift it. An
    // unfit name is replaced by "-" and does not refuse the message.
    bool token = !from.empty() && from.size() <= kNumberMax;
    for (char c : from) token = token && token_char(c);
    std::string d = "MSG SIP ";
    d += token ? from : std::string_view("-");
    d += ' ';
    d += number;
    d += '\n';
    d += text;
    // The link's newline follows; the daemon drops it with the rest of the trailing blanks.
    if (d.size() > kDaemonDatagramMax) {
        r.refusal = sms_refusal::too_long;
        return r;
    }
    r.datagram = std::move(d);
    return r;
}

const char* sms_refusal_name(sms_refusal r) {
    switch (r) {
        case sms_refusal::none: return "none";
        case sms_refusal::not_a_number: return "not a number";
        case sms_refusal::empty: return "no text";
        case sms_refusal::nul: return "a NUL in the text";
        case sms_refusal::control: return "Ctrl-Z or ESC in the text";
        case sms_refusal::too_long: return "text too long";
    }
    return "?";
}

// Writes out only on success, so a caller's earlier value survives a bad text.
bool parse_ipv4(std::string_view text, uint32_t* out) {
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        // At most three digits are taken per part, which keeps octet small. In "1234.1.1.1" the
        // "4" is left over and fails the test for the dot.
        std::size_t n = 0;
        uint32_t octet = 0;
        while (n < text.size() && digit(text[n]) && n < 3) octet = octet * 10 + static_cast<uint32_t>(text[n++] - '0');
        if (n == 0 || octet > 255) return false;
        text.remove_prefix(n);
        v = (v << 8) | octet;
        if (part < 3) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return false;
    *out = v;
    return true;
}

allowed_list parse_allowed(std::string_view text) {
    allowed_list list;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \t,");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(" \t,");
        const std::string_view word = text.substr(0, end);
        // The word is taken off before it is judged, so the continue for a bad one still moves
        // forward.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        const std::size_t slash = word.find('/');
        uint32_t addr = 0;
        int bits = 32;
        bool ok = parse_ipv4(word.substr(0, slash), &addr);
        if (ok && slash != std::string_view::npos) {
            const std::string_view b = word.substr(slash + 1);
            // One or two digits are made sure of first, so std::stoi neither throws nor overflows.
            ok = !b.empty() && b.size() <= 2 && digit(b[0]) && (b.size() == 1 || digit(b[1]));
            if (ok) bits = std::stoi(std::string(b));
            ok = ok && bits <= 32;
        }
        if (!ok) {
            list.bad.emplace_back(word.substr(0, 64));
            continue;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        list.ranges.push_back({addr & mask, mask});
    }
    return list;
}

// An empty list admits nobody; a /0 range has net and mask 0 and matches every address.
bool allowed(const allowed_list& list, uint32_t addr) {
    for (const ipv4_range& r : list.ranges)
        if ((addr & r.mask) == r.net) return true;
    return false;
}

bool parse_host_port(std::string_view text, host_port* out) {
    // Without a colon, substr takes the whole text and port stays 0. An IPv6 address such as "::1"
    // is refused, as a colon remains in the host part.
    const std::size_t colon = text.rfind(':');
    std::string_view host = text.substr(0, colon);
    uint32_t port = 0;
    if (colon != std::string_view::npos) {
        const std::string_view p = text.substr(colon + 1);
        if (p.empty() || p.size() > 5) return false;
        for (char c : p) {
            if (!digit(c)) return false;
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        // An explicit ":0" is an error, because 0 in the result means that no port was given. Five
        // digits reach 99999 at most, so the sum above cannot wrap.
        if (port == 0 || port > 65535) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    out->host = std::string(host);
    out->port = static_cast<uint16_t>(port);
    return true;
}

}  // namespace ata::mg
