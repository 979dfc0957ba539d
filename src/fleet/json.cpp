/*
 * Writes JSON objects as text piece by piece and reads one object back through jansson. In the
 * writer each member method goes through key(), which sets the comma and the quoted name, and
 * string values pass through json_quote, which replaces bytes that are no UTF-8. Reading runs the
 * other way: jansson builds the whole tree, json_parse_flat copies its top-level members out as
 * text, and the tree is freed on return. No state outlives a call except what the caller's own
 * objects hold.
 */
#include "fleet/json.hpp"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace ata::fleet {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is none (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes, or C0 and C1, which could only
    // begin an overlong form. The check of i + n against the size must come before the loop, which
    // reads the following bytes unchecked.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // The second byte has a narrower range after four lead bytes: E0 80 80 would be an overlong
    // U+0000, ED A0 80 the surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be
    // U+110000.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return n;
}

// How deep a value nests (0: plain).
int depth_of(const json_t* v) {
    // Each container adds one to its deepest member, so [] gives 1 and {"a":[1]} gives 2. The cast
    // only serves the iteration macro, and nothing is changed through it.
    int deepest = 0;
    if (json_is_object(v)) {
        const char* k = nullptr;
        json_t* m = nullptr;
        json_object_foreach(const_cast<json_t*>(v), k, m) deepest = std::max(deepest, depth_of(m));
        return deepest + 1;
    }
    if (json_is_array(v)) {
        std::size_t i = 0;
        json_t* m = nullptr;
        json_array_foreach(const_cast<json_t*>(v), i, m) deepest = std::max(deepest, depth_of(m));
        return deepest + 1;
    }
    return 0;
}

// The library's reason in the words of our replies, its own text after them.
std::string reason(const json_error_t& e) {
    const char* ours = nullptr;
    switch (static_cast<int>(json_error_code(&e))) {
        case json_error_duplicate_key: ours = "duplicate key"; break;
        case json_error_invalid_utf8: ours = "not UTF-8"; break;
        case json_error_end_of_input_expected: ours = "text after the object"; break;
        case json_error_premature_end_of_input: ours = "unterminated"; break;
        case json_error_null_character: ours = "control character"; break;
        case json_error_stack_overflow: ours = "nested too deep"; break;
        case json_error_numeric_overflow: ours = "number out of range"; break;
        default: break;
    }
    // A code without words of ours leaves the library's text standing alone, still followed by the
    // position.
    std::string out = ours != nullptr ? std::string(ours) + ": " : std::string();
    out += e.text;
    out += " (at byte " + std::to_string(e.position) + ")";
    return out;
}

}  // namespace

void json_quote(std::string_view s, std::string* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    out->push_back('"');
    // There is no increment in the loop header: each branch must advance i itself, by one byte, or
    // by the whole sequence when it is valid UTF-8.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            switch (c) {
                case '\n': out->append("\\n"); break;
                case '\r': out->append("\\r"); break;
                case '\t': out->append("\\t"); break;
                // A NUL would cut the text for most readers of a payload (ours refuses it):
                // it goes as the replacement character, as a byte that is no UTF-8 does.
                case '\0': out->append("\xEF\xBF\xBD"); break;
                default:
                    out->append("\\u00");
                    out->push_back(HEX[c >> 4]);
                    out->push_back(HEX[c & 15]);
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(s, i);
        // Only the one bad byte is replaced and the scan goes on at the next, so text after a
        // broken sequence survives: E2 28 becomes U+FFFD and "(".
        if (n == 0) {
            out->append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        out->append(s.substr(i, n));
        i += n;
    }
    out->push_back('"');
}

void json_writer::key(std::string_view k) {
    // out_ begins as "{", so a size of 1 means no member yet and no comma. Names are not compared
    // with earlier ones: adding a name twice writes it twice.
    if (out_.size() > 1) out_.push_back(',');
    json_quote(k, &out_);
    out_.push_back(':');
}

json_writer& json_writer::str(std::string_view k, std::string_view value) {
    key(k);
    json_quote(value, &out_);
    return *this;
}

json_writer& json_writer::num(std::string_view k, int64_t value) {
    key(k);
    out_ += std::to_string(value);
    return *this;
}

json_writer& json_writer::real(std::string_view k, double value) {
    key(k);
    // JSON has no form for NaN or infinity. The member is kept with null, so the text stays valid.
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    char buf[32];
    // Six significant digits are kept: 1234567.0 is written as 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%.6g", value);
    out_ += buf;
    return *this;
}

json_writer& json_writer::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

json_writer& json_writer::null(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

// The value is copied in unchecked, so it must be one complete JSON value, or the whole object
// becomes unreadable.
json_writer& json_writer::raw(std::string_view k, std::string_view json) {
    key(k);
    out_ += json;
    return *this;
}

// The pointer leads into members and holds only until that vector changes.
const json_member* json_object::find(std::string_view key) const {
    for (const json_member& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

bool json_parse_flat(std::string_view text, json_object* out, std::string* error,
                     std::size_t max_members) {
    // Cleared at the start and again by refuse, so a false return leaves no members behind, even
    // when the fault is found halfway through. *error is written only on refusal.
    out->members.clear();
    auto refuse = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        out->members.clear();
        return false;
    };
    // Bounded before the library sees a byte; duplicates refused by it while it reads.
    if (text.size() > JSON_MAX) return refuse("larger than " + std::to_string(JSON_MAX) + " bytes");
    json_error_t e{};
    std::unique_ptr<json_t, void (*)(json_t*)> root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &e),
                                                    json_decref);
    if (root == nullptr) return refuse(reason(e));
    if (!json_is_object(root.get())) return refuse("not an object");
    if (json_object_size(root.get()) > max_members) return refuse("too many members");
    // A plain C string holds the whole key, because jansson refuses U+0000 unless a flag allows
    // it, and none is passed.
    const char* key = nullptr;
    json_t* v = nullptr;
    json_object_foreach(root.get(), key, v) {
        json_member m;
        m.key = key;
        switch (json_typeof(v)) {
            case JSON_STRING:
                m.type = json_type::string;
                m.text.assign(json_string_value(v), json_string_length(v));
                break;
            case JSON_INTEGER:
                m.type = json_type::number;
                m.text = std::to_string(json_integer_value(v));
                break;
            case JSON_REAL: {
                char buf[40];
                // Seventeen significant digits bring a double back exactly, at the price of longer
                // text: 0.1 becomes 0.10000000000000001, while 1.5e3 becomes 1500.
                std::snprintf(buf, sizeof buf, "%.17g", json_real_value(v));
                m.type = json_type::number;
                m.text = buf;
                break;
            }
            case JSON_TRUE:
            case JSON_FALSE:
                m.type = json_type::boolean;
                m.text = json_is_true(v) ? "true" : "false";
                break;
            case JSON_NULL:
                m.type = json_type::null;
                break;
            case JSON_OBJECT:
            case JSON_ARRAY:
                // The depth is that of the value, without the outer object: eight arrays within
                // each other pass, nine are refused.
                if (depth_of(v) > JSON_DEPTH) return refuse("nested too deep");
                m.type = json_type::nested;
                break;
        }
        out->members.push_back(std::move(m));
    }
    return true;
}

}  // namespace ata::fleet
