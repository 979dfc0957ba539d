#include "link/ippmsg.hpp"

#include <cstring>

namespace ata::ipp {

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

char* chop(char* text) {
    while (is_space(*text)) ++text;
    // Measured after the leading blanks are skipped: "  ab \r" is then four characters long and is
    // cut to "ab".
    std::size_t n = std::strlen(text);
    while (n > 0 && is_space(text[n - 1])) text[--n] = '\0';
    return text;
}

// Each len is the full length of its prefix and has to change with it. No prefix here begins
// another; a longer one that did would have to stand before the shorter.
const command_row kCommands[16] = {
    {"dl", 2, event::DL_TONE},       {"wt", 2, event::WT_TONE},
    {"bz", 2, event::BZ_TONE},       {"rg", 2, event::RG},
    {"ss", 2, event::SS},            {"hd", 2, event::HD},
    {"hu", 2, event::HU},            {"ci", 2, event::CI},
    {"fw", 2, event::GATEWAY_FW},    {"SCRI", 4, event::SCRI},
    {"callstate", 9, event::CSTATE}, {"idle", 4, event::IDLE},
    {"FAIL", 4, event::RSIP},        {"music", 5, event::MUSIC},
    {"CONNECTED", 9, event::CNT},    {"dial", 4, event::DIAL},
};

const command_row* match_command(std::string_view line) {
    for (const command_row& row : kCommands)
        if (line.starts_with(std::string_view(row.prefix, row.len))) return &row;
    return nullptr;
}

special classify_special(std::string_view line) {
    if (line.starts_with("SVRD")) return special::svrd;
    if (line.starts_with("RSIP")) return special::rsip;
    if (line.starts_with("DTMF")) return special::dtmf;
    if (line.starts_with("PDIAL")) return special::pdial;
    if (line.starts_with("MSG")) return special::msg;
    if (line.starts_with("display")) return special::display;
    return special::none;
}

bool is_dtmf_key(char key) {
    return (key >= '0' && key <= '9') || key == '*' || key == '#' || (key >= 'A' && key <= 'D');
}

// In "DTMF 5" the key is at index 5, after the word and one separator.
char dtmf_line_key(std::string_view line) { return line.size() > 5 ? line[5] : '\0'; }

std::string_view pdial_number(std::string_view line) {
    return line.size() > 6 ? line.substr(6) : std::string_view();
}

bool is_vacant_display(std::string_view line) {
    return line.size() > 8 && line.substr(8).starts_with("VACANT NUMBER");
}

bool is_dialable(std::string_view number) {
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    if (number.empty()) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

// For "1 2 +49\r\nhi" the blanks are at 1 and 3 and the newline at 8, so the number is "+49" once
// its carriage return is cut, and the body is "hi". Only the first newline after the second blank
// separates; later ones stay in the body, which may also be empty.
msg_relay parse_msg_relay(std::string_view rest) {
    msg_relay r{false, {}, {}, nullptr};
    std::size_t b1 = rest.find(' ');
    if (b1 == std::string_view::npos) return r;
    std::size_t b2 = rest.find(' ', b1 + 1);
    if (b2 == std::string_view::npos) return r;
    std::size_t nl = rest.find('\n', b2 + 1);
    if (nl == std::string_view::npos) return r;
    std::string_view number = rest.substr(b2 + 1, nl - b2 - 1);
    if (!number.empty() && number.back() == '\r') number.remove_suffix(1);
    std::string_view body = rest.substr(nl + 1);
    if (!is_dialable(number)) {
        r.reason = "recipient is not a dialable number";
        return r;
    }
    // Ctrl-Z ends a message body and ESC cancels it: either would cut the message short and
    // let the rest reach the module as commands.
    if (body.find('\x1a') != std::string_view::npos || body.find('\x1b') != std::string_view::npos) {
        r.reason = "text holds Ctrl-Z or ESC";
        return r;
    }
    r.ok = true;
    r.number = number;
    r.body = body;
    return r;
}

}  // namespace ata::ipp
