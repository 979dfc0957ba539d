/*
 * Reads one event datagram strictly: a head line of magic and kind, then key=value lines that each
 * end with LF. read_event splits the lines, checks the key, undoes the escapes in the value, and
 * sends seq, boot and dropped to their own members and the rest to fields. get and number then
 * look values up in fields. On false, *out may hold what was read before the bad line, so it must
 * not be used.
 */
#include "fleet/event_read.hpp"

#include <charconv>

namespace ata::fleet {
namespace {

bool key_ok(std::string_view k) {
    if (k.empty() || k.size() > 32) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes are decoded once, left to right, so an escaped backslash followed by n gives a backslash
// and an n, not a line feed. A decoded value may hold control bytes, even NUL; only raw ones are
// refused.
bool unescape(std::string_view v, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The writer escapes every control byte: a raw one is no event of ours.
        if (static_cast<unsigned char>(v[i]) < 0x20 || v[i] == 0x7f) return false;
        if (v[i] != '\\') {
            out->push_back(v[i]);
            continue;
        }
        if (++i >= v.size()) return false;
        switch (v[i]) {
            case '\\': out->push_back('\\'); continue;
            case 'n': out->push_back('\n'); continue;
            case 'r': out->push_back('\r'); continue;
            case 't': out->push_back('\t'); continue;
            case 'x': {
                // Here i is at the 'x', and both digits must lie inside v. For \x41 in a value of
                // 4 bytes, i is 1 and i + 2 is 3, which just fits; the digits give 4 * 16 + 1 =
                // 65, 'A'.
                if (i + 2 >= v.size()) return false;
                const int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            default:
                return false;
        }
    }
    return true;
}

// from_chars stops at the first character that is no digit, so the end pointer is compared too:
// "12a" is refused, not read as 12. A sign is refused, and a value too large for 64 bits sets
// r.ec.
bool to_u64(std::string_view s, uint64_t* v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

bool to_i64(std::string_view s, int64_t* v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

const std::string* stream_event::get(std::string_view key) const {
    for (const auto& f : fields)
        if (f.first == key) return &f.second;
    return nullptr;
}

// Works on fields only, so asking for "seq", "boot" or "dropped" gives the fallback.
int64_t stream_event::number(std::string_view key, int64_t fallback) const {
    const std::string* v = get(key);
    int64_t n = 0;
    return v != nullptr && to_i64(*v, &n) ? n : fallback;
}

bool read_event(std::string_view d, stream_event* out) {
    *out = stream_event{};
    std::size_t nl = d.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view head = d.substr(0, nl);
    // The size check asks for a space and at least one character of kind after the magic, and
    // comes before the index into head.
    if (!head.starts_with(ata::events::MAGIC) || head.size() < ata::events::MAGIC.size() + 2 ||
        head[ata::events::MAGIC.size()] != ' ')
        return false;
    if (!ata::events::kind_from_name(head.substr(ata::events::MAGIC.size() + 1), &out->kind))
        return false;
    bool have_seq = false, have_boot = false;
    std::string_view rest = d.substr(nl + 1);
    while (!rest.empty()) {
        nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;  // every line ends with its LF
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        // The first '=' splits the line, so "a=b=c" is key a with value b=c.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !key_ok(line.substr(0, eq))) return false;
        std::string key(line.substr(0, eq)), value;
        if (!unescape(line.substr(eq + 1), &value)) return false;
        if (key == "seq") {
            if (have_seq || !to_u64(value, &out->seq)) return false;
            have_seq = true;
            continue;
        }
        if (key == "boot") {
            if (have_boot || !to_i64(value, &out->boot)) return false;
            have_boot = true;
            continue;
        }
        if (key == "dropped") {
            if (!to_u64(value, &out->dropped)) return false;
            continue;
        }
        // The three keys handled above do not count towards EVENT_FIELDS_MAX. Refusing a repeat
        // keeps get unambiguous, as it returns the first match.
        if (out->get(key) != nullptr || out->fields.size() >= EVENT_FIELDS_MAX) return false;
        out->fields.emplace_back(std::move(key), std::move(value));
    }
    return have_seq && have_boot;
}

}  // namespace ata::fleet
