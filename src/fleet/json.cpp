/*
 * Reads one flat JSON object into a list of members and writes JSON text. json_parse_flat drives a
 * reader, a cursor over the text whose methods each take one piece and return false on the first
 * fault; nested values are checked for syntax but their contents are not kept. Numbers stay as
 * text for the caller to convert. On the writing side the json_writer methods append to out_, with
 * keys and strings going through json_quote. Both sides share utf8_length, so they agree on what
 * valid UTF-8 is.
 */
#include "fleet/json.hpp"

#include <cmath>
#include <cstdio>

namespace ata::fleet {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is none (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes, or leads that could only start
    // an overlong two-byte form.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // The second byte settles the remaining bad ranges: after E0 and F0 a low one is overlong,
    // after ED a high one is a surrogate, and after F4 a high one passes U+10FFFF. The length
    // check above has already made sure it exists.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return n;
}

// Expects a code point that is no surrogate and at most U+10FFFF, which the escape handling in
// string ensures. U+20AC takes the three-byte branch: E2 82 AC.
void put_utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// i only moves forward, and there is no way back after a failure: a method that returns false may
// have used up input, so the whole parse has to be given up.
struct reader {
    std::string_view s;
    std::size_t i = 0;
    std::string error;

    // Keeps the first reason, which comes from the innermost call and so is the most exact.
    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Skips blanks even when c is not found, and sets no error, so callers can try ',' and then
    // the closing bracket before they choose a message.
    bool take(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool hex4(uint32_t* v) {
        if (i + 4 > s.size()) return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }
    // Appends to *out, so the caller passes an empty string. On failure *out may hold the part
    // decoded so far.
    bool string(std::string* out) {
        blanks();
        if (i >= s.size() || s[i] != '"') return fail("a string was expected");
        ++i;
        for (;;) {
            if (i >= s.size()) return fail("unterminated string");
            const char c = s[i];
            if (c == '"') {
                ++i;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                // Whole sequences are copied, so a multi-byte character is checked once and i
                // lands on the next character's first byte.
                const std::size_t n = utf8_length(s, i);
                if (n == 0) return fail("not UTF-8");
                out->append(s.substr(i, n));
                i += n;
                continue;
            }
            if (++i >= s.size()) return fail("unterminated string");
            const char e = s[i++];
            // Here continue goes on with the outer loop; only 'u' leaves the switch for the code
            // below.
            switch (e) {
                case '"': out->push_back('"'); continue;
                case '\\': out->push_back('\\'); continue;
                case '/': out->push_back('/'); continue;
                case 'b': out->push_back('\b'); continue;
                case 'f': out->push_back('\f'); continue;
                case 'n': out->push_back('\n'); continue;
                case 'r': out->push_back('\r'); continue;
                case 't': out->push_back('\t'); continue;
                case 'u': break;
                default: return fail("bad escape in a string");
            }
            uint32_t cp = 0;
            if (!hex4(&cp)) return fail("bad \\u escape");
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t lo = 0;
                if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return fail("lone surrogate");
                i += 2;
                if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(cp, out);
        }
    }
    bool number(std::string* out) {
        const std::size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        const auto digits = [&] {
            const std::size_t d = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            return i - d;
        };
        const std::size_t lead = i;
        if (digits() == 0) return fail("bad number");
        // A leading zero may only stand alone: "0" and "0.5" pass, "01" does not.
        if (s[lead] == '0' && i - lead > 1) return fail("bad number");
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (digits() == 0) return fail("bad number");
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (digits() == 0) return fail("bad number");
        }
        // Counts the whole text with sign, point and exponent.
        if (i - b > 32) return fail("number too long");
        out->assign(s.substr(b, i - b));
        return true;
    }
    // Does not look at what follows the word. "truex" passes here and is refused by the caller,
    // which finds no ',' or closing bracket.
    bool word(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    // An object or array inside a member: read for its syntax only.
    bool skip_nested(int depth) {
        // value starts at depth 0 and each level adds 1, so JSON_DEPTH levels are accepted. This
        // also bounds the recursion, and with it the stack.
        if (depth >= JSON_DEPTH) return fail("nested too deep");
        const char open = s[i++];
        const char close = open == '{' ? '}' : ']';
        if (take(close)) return true;
        for (;;) {
            if (open == '{') {
                // Nested keys are read and thrown away, so repeats among them are not noticed.
                std::string k;
                if (!string(&k)) return false;
                if (!take(':')) return fail("':' was expected");
            }
            blanks();
            if (i >= s.size()) return fail("a value was expected");
            // Nested values must be caught here: value would call skip_nested(0), and the depth
            // count would start again at each level.
            if (s[i] == '{' || s[i] == '[') {
                if (!skip_nested(depth + 1)) return false;
            } else {
                json_member ignored;
                if (!value(&ignored)) return false;
            }
            // After a comma another item is required, so "[1,]" fails when value meets the ']'.
            if (take(',')) continue;
            if (take(close)) return true;
            return fail("',' or the end of a nested value was expected");
        }
    }
    // Sets the type before the content is read. For nested and null, m->text stays empty and the
    // type is all the caller learns.
    bool value(json_member* m) {
        blanks();
        if (i >= s.size()) return fail("a value was expected");
        const char c = s[i];
        if (c == '"') {
            m->type = json_type::string;
            return string(&m->text);
        }
        if (c == '{' || c == '[') {
            m->type = json_type::nested;
            return skip_nested(0);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            m->type = json_type::number;
            return number(&m->text);
        }
        if (word("true") || word("false")) {
            m->type = json_type::boolean;
            m->text = c == 't' ? "true" : "false";
            return true;
        }
        if (word("null")) {
            m->type = json_type::null;
            return true;
        }
        return fail("not a JSON value");
    }
};

}  // namespace

// Gives a valid JSON string for any bytes, so callers need not check their text first.
void json_quote(std::string_view s, std::string* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    out->push_back('"');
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
                default:
                    out->append("\\u00");
                    out->push_back(HEX[c >> 4]);
                    out->push_back(HEX[c & 15]);
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(s, i);
        // A bad byte becomes U+FFFD and only that byte is skipped, so good text right after it
        // survives: C3 followed by '(' gives U+FFFD and '('.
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

// The comma depends on the length of out_: up to one character counts as no member yet. Keys are
// not checked for repeats, which json_parse_flat would refuse.
void json_writer::key(std::string_view k) {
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
    // JSON has no form for NaN or infinity, so they are written as null.
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    char buf[32];
    // Keeps six significant digits, so 1234567 is written as 1.23457e+06. Use num where whole
    // numbers must stay exact.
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

// Goes in unquoted and unchecked: json must be one complete JSON value, or the whole output is
// broken.
json_writer& json_writer::raw(std::string_view k, std::string_view json) {
    key(k);
    out_ += json;
    return *this;
}

// The pointer leads into members and is good only until that list changes or the object goes away.
const json_member* json_object::find(std::string_view key) const {
    for (const json_member& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

// error may be null. Each refusal empties out->members, so a caller never sees half an object.
bool json_parse_flat(std::string_view text, json_object* out, std::string* error,
                     std::size_t max_members) {
    out->members.clear();
    auto refuse = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        out->members.clear();
        return false;
    };
    if (text.size() > JSON_MAX) return refuse("larger than " + std::to_string(JSON_MAX) + " bytes");
    reader r{text, 0, {}};
    if (!r.take('{')) return refuse("not an object");
    if (!r.take('}')) {
        for (;;) {
            json_member m;
            if (!r.string(&m.key)) return refuse(r.error);
            if (!r.take(':')) return refuse("':' was expected");
            if (!r.value(&m)) return refuse(r.error);
            // Refused because find returns the first match, and a second value under the same key
            // would be silently ignored.
            if (out->find(m.key) != nullptr) return refuse("duplicate key " + m.key);
            if (out->members.size() >= max_members) return refuse("too many members");
            out->members.push_back(std::move(m));
            if (r.take(',')) continue;
            if (r.take('}')) break;
            return refuse("',' or '}' was expected");
        }
    }
    // Blanks may follow the closing brace; anything else is refused, so two objects in a row do
    // not pass as one.
    r.blanks();
    if (r.i != text.size()) return refuse("text after the object");
    return true;
}

}  // namespace ata::fleet
