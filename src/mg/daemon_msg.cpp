#include "mg/daemon_msg.hpp"

#include <cctype>

namespace ata::mg {
namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_key(char c) { return digit(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D'); }

bool is_number(std::string_view text) {
    if (text.empty() || text.size() > kNumberMax) return false;
    if (text.size() == 1) return is_key(text[0]) || text[0] == '+';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (digit(c) || c == '*' || c == '#' || (c == '+' && i == 0)) continue;
        return false;
    }
    return true;
}

daemon_msg parse_daemon_msg(std::string_view d) {
    if (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    if (d == "hd") return {msg_kind::off_hook, {}};
    if (d == "hu") return {msg_kind::on_hook, {}};
    if (starts(d, "MSG ")) return {msg_kind::message, d.substr(4)};
    // A caller's number travels into SIP headers: nothing but a number may pass.
    if (starts(d, "RPID ") && is_number(d.substr(5))) return {msg_kind::caller, d.substr(5)};
    if (starts(d, "PNUM ") && is_number(d.substr(5))) return {msg_kind::sender, d.substr(5)};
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
    return "?";
}

std::string number_of_user(std::string_view user) {
    user = user.substr(0, user.find(';'));
    std::string out;
    for (std::size_t i = 0; i < user.size(); ++i) {
        const char c = user[i];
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
    return is_number(out) ? out : std::string();
}

std::string user_of_number(std::string_view number) {
    if (!number.empty() && number.back() == '#') number.remove_suffix(1);
    std::string out;
    for (char c : number) {
        if (c == '#') out += "%23";
        else out += c;
    }
    return out;
}

bool parse_ipv4(std::string_view text, uint32_t* out) {
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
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
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        const std::size_t slash = word.find('/');
        uint32_t addr = 0;
        int bits = 32;
        bool ok = parse_ipv4(word.substr(0, slash), &addr);
        if (ok && slash != std::string_view::npos) {
            const std::string_view b = word.substr(slash + 1);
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

bool allowed(const allowed_list& list, uint32_t addr) {
    for (const ipv4_range& r : list.ranges)
        if ((addr & r.mask) == r.net) return true;
    return false;
}

bool parse_host_port(std::string_view text, host_port* out) {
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
