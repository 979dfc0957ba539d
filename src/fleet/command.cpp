/*
 * Turns one JSON payload into a checked fleet_command, and a checked sms or ussd command into a
 * line for the daemon's pipe. parse_command reads the members common to the commands first, then
 * finds the kind from its word and checks that kind's own members; the first failed check ends it
 * with a reason. For an sms it builds the line with pipe_line, so the length limit is tested on
 * the finished line.
 */
#include "fleet/command.hpp"

#include <cstdlib>

#include "fleet/json.hpp"
#include "gsm/at_parse.hpp"

namespace ata::fleet {
namespace {

// No C0 or C1 control, DEL, nor the line and paragraph separators U+2028 and U+2029 (which
// end a line for some readers of the texts). The text is UTF-8 already (the reader checked it).
bool no_controls(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls are c2 and then 80 to 9f in UTF-8, so c2 a0 (a no-break space) passes. At
        // the last byte next is 0, which completes no pair.
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
        if (c == 0xe2 && next == 0x80 && i + 2 < s.size() &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            return false;
    }
    return true;
}

// "ts": seconds since the epoch, a fraction allowed.
bool read_ts(const std::string& text, int64_t* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range is negated so that NaN, which fails both comparisons, is refused too. The upper
    // bound keeps the cast within int64_t; the cast cuts the fraction, 1700000000.9 giving
    // 1700000000.
    if (end == text.c_str() || *end != '\0' || !(v >= 0 && v < 1e12)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

bool ussd_code(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
    return true;
}

// In the order of command_kind, as parse_command casts the index to the enum: "set" at 3 becomes
// command_kind::set. A new word also needs the loop's bound of 5 raised.
const char* WORDS[] = {"sms", "ussd", "reboot", "set", "status"};

}  // namespace

bool parse_command(std::string_view payload, fleet_command* out, std::string* error) {
    *out = fleet_command{};
    json_object o;
    if (!json_parse_flat(payload, &o, error)) return false;
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    // Read ahead of the other members, so that a refusal over one of them still carries the token.
    if (const json_member* t = o.find("token")) {
        if (t->type != json_type::string || t->text.size() > TOKEN_MAX || !no_controls(t->text))
            return fail("token must be a text of at most 64 characters");
        out->token = t->text;
        out->have_token = true;
    }
    const json_member* c = o.find("cmd");
    if (c == nullptr || c->type != json_type::string) return fail("no \"cmd\"");
    if (c->text.size() <= 16 && no_controls(c->text)) out->cmd = c->text;
    if (const json_member* id = o.find("id")) {
        if (id->type != json_type::string) return fail("id must be a text");
        out->id = id->text;
    }
    if (const json_member* ts = o.find("ts")) {
        if (ts->type != json_type::number || !read_ts(ts->text, &out->ts))
            return fail("\"ts\" must be the time sent, in seconds since the epoch");
    }
    int word = -1;
    for (int i = 0; i < 5; ++i)
        if (c->text == WORDS[i]) word = i;
    if (word < 0) return fail("unknown command");
    out->kind = static_cast<command_kind>(word);
    auto text_member = [&](const char* name, std::string* into) {
        const json_member* m = o.find(name);
        if (m == nullptr || m->type != json_type::string) return false;
        *into = m->text;
        return true;
    };
    switch (out->kind) {
        case command_kind::sms:
            if (!text_member("to", &out->to) || !ata::gsm::at_dialable(out->to) || out->to.size() > 20)
                return fail("\"to\" must be a dialable number");
            if (!text_member("text", &out->text) || out->text.empty())
                return fail("\"text\" must be a text");
            if (!no_controls(out->text)) return fail("\"text\" may not hold control characters");
            // Needs kind, to and text already set in out. The newline is not counted: "SMS ", a
            // 12-digit number and a space take 17 bytes, which leaves 237 for the text, in UTF-8
            // bytes and not characters.
            if (pipe_line(*out).size() - 1 > PIPE_LINE_MAX) return fail("\"text\" is too long");
            return true;
        case command_kind::ussd:
            if (!text_member("code", &out->code) || !ussd_code(out->code))
                return fail("\"code\" must be 1 to 32 of 0-9, * and #");
            return true;
        case command_kind::set:
            if (!text_member("key", &out->key) || out->key.empty() || out->key.size() > 64 ||
                !no_controls(out->key))
                return fail("\"key\" must be a setting's name");
            if (!text_member("value", &out->value) || out->value.size() > 1024 || !no_controls(out->value))
                return fail("\"value\" must be a text without control characters");
            return true;
        case command_kind::reboot:
        case command_kind::status:
            return true;
    }
    return fail("unknown command");
}

// Joins the members unchecked, so c must have passed parse_command: a newline in the text would
// end the line early. Kinds without a pipe line give an empty string.
std::string pipe_line(const fleet_command& c) {
    switch (c.kind) {
        case command_kind::sms: return "SMS " + c.to + " " + c.text + "\n";
        case command_kind::ussd: return "USSD " + c.code + "\n";
        case command_kind::reboot:
        case command_kind::set:
        case command_kind::status:
            return {};
    }
    return {};
}

}  // namespace ata::fleet
