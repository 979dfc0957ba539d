/*
 * Finds the table row for a setting's key and checks values against the row's type text.
 * settings_install must come first, since the lookups walk the rows it leaves in g_rows. A check
 * usually runs from match_setting, which picks the row, to setting_value_ok, which deals with
 * empty values and strips " or empty", and on to check_base, which chooses a parser by the type
 * text. warn_unusable_settings takes this path for the stored rows, while nearest_setting compares
 * simplified keys by edit distance to suggest a row for a mistyped one.
 */
#include "platform/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace ata {
namespace {

// A view and not a copy: the installed rows must outlive the lookups and the row pointers these
// return. While it is empty no key matches.
std::span<const setting_def> g_rows;

// The leading blank belongs to the suffix, so cutting it off leaves "ipv4" and not "ipv4 ", which
// check_base would not recognise.
constexpr std::string_view kOrEmpty = " or empty";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether key is an instance of the format: "%d" stands for one or more digits, "%s" for a name
// of letters, digits, '_', '.' or '-' (an interface name).
bool key_matches(std::string_view format, std::string_view key) {
    size_t f = 0, k = 0;
    while (f < format.size()) {
        if (format[f] == '%' && f + 1 < format.size() && (format[f + 1] == 'd' || format[f + 1] == 's')) {
            const bool digits = format[f + 1] == 'd';
            f += 2;
            const std::string_view rest = format.substr(f);
            // Try every length of the stand-in, shortest first; keys are short.
            size_t end = k;
            for (;;) {
                if (end >= key.size()) break;
                const char c = key[end];
                const bool ok = digits ? is_digit(c)
                                       : (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                          c == '.' || c == '-');
                if (!ok) break;
                ++end;
                if (key_matches(rest, key.substr(end))) return true;
            }
            return false;
        }
        if (k >= key.size() || key[k] != format[f]) return false;
        ++f;
        ++k;
    }
    // The format is used up here; a key with characters left over is no match.
    return k == key.size();
}

bool is_format(const char* key) { return std::strstr(key, "%d") != nullptr || std::strstr(key, "%s") != nullptr; }

// Reads "0..8" as 0 and 8, both ends included. Each side must be consumed whole by from_chars, so
// blanks, a '+' or a second ".." make it fail, as does a lower end above the upper.
bool parse_range(std::string_view text, long long* lo, long long* hi) {
    const size_t dots = text.find("..");
    if (dots == std::string_view::npos) return false;
    const std::string_view a = text.substr(0, dots), b = text.substr(dots + 2);
    auto conv = [](std::string_view s, long long* v) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
        return r.ec == std::errc{} && r.ptr == s.data() + s.size();
    };
    return conv(a, lo) && conv(b, hi) && *lo <= *hi;
}

// A decimal integer as atoi would read it, written plainly: optional sign, digits only.
bool decimal(std::string_view v, long long* out, bool* huge) {
    size_t i = v.size() > 0 && (v[0] == '-' || v[0] == '+') ? 1 : 0;
    // Refuses the empty text and a sign standing alone.
    if (i >= v.size()) return false;
    for (size_t j = i; j < v.size(); ++j)
        if (!is_digit(v[j])) return false;
    const std::string s(v[0] == '+' ? v.substr(1) : v);
    // Overflow shows only in errno, which a success does not clear. A well-formed but too large
    // number still returns true with *huge set: plain "number" accepts it, a range refuses it.
    errno = 0;
    *out = std::strtoll(s.c_str(), nullptr, 10);
    *huge = errno == ERANGE;
    return true;
}

// strtoul base 0 written plainly: 0x hexadecimal, a leading 0 octal, else decimal; no sign.
bool unsigned_number(std::string_view v, unsigned long long* out, bool* huge) {
    if (v.empty()) return false;
    int base = 10;
    size_t i = 0;
    // A bare "0x" is too short for this branch; it goes on to the octal one and fails on the 'x'.
    // "0" alone stays decimal, and "08" is refused as octal.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (v.size() > 1 && v[0] == '0') {
        base = 8;
        i = 1;
    }
    for (size_t j = i; j < v.size(); ++j) {
        const char c = v[j];
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                        : base == 8 ? c >= '0' && c <= '7'
                                    : is_digit(c);
        if (!ok) return false;
    }
    // The prefix is kept, so strtoull with base 0 settles on the base checked above: "010" gives 8
    // and "0x10" gives 16.
    const std::string s(v);
    errno = 0;
    *out = std::strtoull(s.c_str(), nullptr, 0);
    *huge = errno == ERANGE;
    return true;
}

bool small_number(std::string_view s, long max, long* out) {
    // Five characters hold at most 99999, so v cannot overflow even a 32-bit long. Leading zeros
    // count towards the length.
    if (s.empty() || s.size() > 5) return false;
    long v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return v <= max;
}

bool ipv4(std::string_view v) {
    for (int n = 0; n < 4; ++n) {
        // The first three octets end at a dot and the fourth takes all that is left, so
        // "1.2.3.4.5" fails when "4.5" is read as a number. The dot > 3 test refuses octets such
        // as "0001", which small_number alone would take.
        const size_t dot = n < 3 ? v.find('.') : v.size();
        if (dot == std::string_view::npos) return false;
        long octet = 0;
        if (!small_number(v.substr(0, dot), 255, &octet) || dot > 3) return false;
        v.remove_prefix(n < 3 ? dot + 1 : dot);
    }
    return v.empty();
}

std::string range_words(long long lo, long long hi) {
    return "from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// The check proper, on the type without " or empty". Empty type text: not understood.
bool check_base(std::string_view type, std::string_view v, std::string* why) {
    // Stores the reason when the caller wants one and returns false, so a check can end in "||
    // no(...)". On success *why is left as it was.
    auto no = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    if (type == "text") return true;
    if (type == "number") {
        long long n = 0;
        bool huge = false;
        return decimal(v, &n, &huge) || no("not a decimal number");
    }
    // The blank is part of the prefix, and the substr offset is the prefix's length: 7 here, 9 for
    // "unsigned ". With "number 0..8", "8" passes and "-1" is read but falls below lo.
    if (type.starts_with("number ")) {
        long long lo = 0, hi = 0, n = 0;
        bool huge = false;
        // The range is parsed before the value is looked at, so a bad table row is reported as
        // such whatever the value; setting_type_known depends on this order.
        if (!parse_range(type.substr(7), &lo, &hi)) return no("the table's type is not understood");
        if (!decimal(v, &n, &huge) || huge || n < lo || n > hi)
            return no("not a number " + range_words(lo, hi));
        return true;
    }
    if (type.starts_with("unsigned ")) {
        long long lo = 0, hi = 0;
        unsigned long long n = 0;
        bool huge = false;
        // A negative lower end would become a huge number in the casts below, so it counts as a
        // table error.
        if (!parse_range(type.substr(9), &lo, &hi) || lo < 0)
            return no("the table's type is not understood");
        if (!unsigned_number(v, &n, &huge) || huge || n < static_cast<unsigned long long>(lo) ||
            n > static_cast<unsigned long long>(hi))
            return no("not a number " + range_words(lo, hi) + " (decimal, 0x hexadecimal or 0 octal)");
        return true;
    }
    if (type.starts_with("one of ")) {
        std::string_view choices = type.substr(7);
        std::string listed;
        // Takes the choices off one by one at each '|', comparing them exactly, case included.
        // Those passed over are collected for the message: "A|B" gives "not one of A, B".
        while (!choices.empty()) {
            const size_t bar = choices.find('|');
            const std::string_view c = choices.substr(0, bar);
            if (c == v) return true;
            listed += (listed.empty() ? "" : ", ") + std::string(c);
            choices.remove_prefix(bar == std::string_view::npos ? choices.size() : bar + 1);
        }
        return no("not one of " + listed);
    }
    if (type.starts_with("digits ")) {
        long long lo = 0, hi = 0;
        if (!parse_range(type.substr(7), &lo, &hi) || lo < 0) return no("the table's type is not understood");
        // The range bounds the number of characters, not the value: "digits 3..4" takes "007" and
        // refuses "12".
        bool all = !v.empty();
        for (char c : v) all = all && is_digit(c);
        if (!all || static_cast<long long>(v.size()) < lo || static_cast<long long>(v.size()) > hi)
            return no(std::to_string(lo) + " to " + std::to_string(hi) + " digits wanted");
        return true;
    }
    if (type == "ipv4") return ipv4(v) || no("not an IPv4 address a.b.c.d");
    if (type == "ipv4[:port]") {
        const size_t colon = v.find(':');
        long port = 0;
        if (!ipv4(v.substr(0, colon)) ||
            (colon != std::string_view::npos && !small_number(v.substr(colon + 1), 65535, &port)))
            return no("not an IPv4 address a.b.c.d or a.b.c.d:port");
        return true;
    }
    if (type == "H:M or minutes") {
        const size_t colon = v.find(':');
        long h = 0, m = 0;
        long long minutes = 0;
        bool huge = false;
        if (colon != std::string_view::npos) {
            // small_number takes up to five digits, so the length test is what keeps the minutes
            // to two: "7:05" and "7:5" pass, "7:005" does not.
            if (small_number(v.substr(0, colon), 23, &h) && small_number(v.substr(colon + 1), 59, &m) &&
                v.size() - colon - 1 <= 2)
                return true;
            return no("not a time of day H:M (0..23:0..59)");
        }
        // decimal has refused the empty text by the time v[0] is read. It allows a sign, which a
        // count of minutes may not have.
        if (decimal(v, &minutes, &huge) && v[0] != '-' && v[0] != '+') return true;
        return no("not a time of day H:M or a number of minutes");
    }
    return no("the table's type is not understood");
}

// The result is a view into type, so it lives no longer than that text. "ipv4 or empty" gives
// "ipv4" with *empty_ok true.
std::string_view base_of(std::string_view type, bool* empty_ok) {
    *empty_ok = type.ends_with(kOrEmpty);
    return *empty_ok ? type.substr(0, type.size() - kOrEmpty.size()) : type;
}

// The key with every run of digits, "%d" and "%s" made one '#', so that "L2_FW_NUM_TO_VIOP"
// lines up with "L%d_FW_NUM_TO_VOIP".
std::string shape(std::string_view key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '%' && i + 1 < key.size() && (key[i + 1] == 'd' || key[i + 1] == 's')) {
            out += '#';
            ++i;
        } else if (is_digit(key[i])) {
            // A digit following a '#' adds nothing, so "L12_A" and "L%d_A" both become "L#_A".
            // Upper case below makes a slip of case cost nothing either.
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(key[i])));
        }
    }
    return out;
}

// Edit distance with transpositions (optimal string alignment).
size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
    // column 0 are pure insertions and deletions, and every other cell needs only cells filled
    // before it.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost 1 instead of two replacements. For "VIOP" and "VOIP" at
            // i = j = 3, the "IO" and "OI" cross over, so the cell becomes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

void settings_install(std::span<const setting_def> rows) { g_rows = rows; }

std::span<const setting_def> settings_table() { return g_rows; }

// Compares with the key as the table writes it: "L%d_X" finds a format row, but "L2_X" does not.
// match_setting is the one for real keys.
const setting_def* find_setting(const char* key) {
    for (const setting_def& s : settings_table())
        if (std::strcmp(s.key, key) == 0) return &s;
    return nullptr;
}

const setting_def* match_setting(std::string_view key) {
    // An exact row wins wherever it stands, so the search goes on after a format has matched.
    // Among several matching formats the first in the table is kept.
    const setting_def* pattern = nullptr;
    for (const setting_def& s : settings_table()) {
        if (!is_format(s.key)) {
            if (key == s.key) return &s;
        } else if (pattern == nullptr && key_matches(s.key, key)) {
            pattern = &s;
        }
    }
    return pattern;
}

bool setting_value_ok(const setting_def& def, std::string_view value, std::string* why) {
    bool empty_ok = false;
    const std::string_view base = base_of(def.type != nullptr ? def.type : "", &empty_ok);
    // "text" is left to check_base, which takes an empty value too; other types take one only with
    // " or empty". A null type reads as an empty one, which no value satisfies.
    if (value.empty() && base != "text") {
        if (empty_ok) return true;
        if (why != nullptr) *why = "empty";
        return false;
    }
    return check_base(base, value, why);
}

bool setting_type_known(std::string_view type) {
    bool empty_ok = false;
    const std::string_view base = base_of(type, &empty_ok);
    std::string why;
    // The verdict is ignored, as most types refuse an empty value; only the reason tells whether
    // the type was understood. The comparison below needs the exact words check_base uses, so both
    // must change together.
    check_base(base, "", &why);
    return why != "the table's type is not understood";
}

const setting_def* nearest_setting(std::string_view key) {
    // The limits at the end count this shape's length, not the key's: 5 characters allow a
    // distance of 1 (3 <= 5) but not 2 (6 > 5), which needs at least 6. On a tie the earlier row
    // wins.
    const std::string want = shape(key);
    const setting_def* best = nullptr;
    size_t best_d = SIZE_MAX;
    for (const setting_def& s : settings_table()) {
        const size_t d = distance(want, shape(s.key));
        if (d < best_d) {
            best_d = d;
            best = &s;
        }
    }
    // Close enough to be a slip of the keyboard, not merely another short key.
    if (best == nullptr || best_d > 2 || best_d * 3 > want.size()) return nullptr;
    return best;
}

// These type descriptions mirror the branches of check_base, so a new type needs a change in both
// places.
std::string_view settings_doc_header() {
    return "# Settings\n\n"
           "Every setting the daemon reads or writes, generated from the settings table "
           "(src/*/settings.def). \"%d\" in a key stands for a line or group number, \"%s\" for "
           "a name. `syscfg set` refuses a value that the type does not take and a key that is "
           "not listed here (unless `--force`); the daemon logs a warning at start-up for each "
           "stored value its type does not take.\n\n"
           "Types: `text` any value; `number` a decimal integer, `number MIN..MAX` one in that "
           "range; `unsigned MIN..MAX` decimal, 0x hexadecimal or 0 octal; `one of A|B` exactly "
           "one of the texts; `digits MIN..MAX` that many digits 0-9; `ipv4` a dotted address, `ipv4[:port]` with an optional port; "
           "`H:M or minutes` a time of day or a number of minutes; \"or empty\": an empty value "
           "is taken too; \"(secret)\": a password, masked wherever it would stand in a text "
           "the daemon logs, relays or sends back; \"(remote)\": the fleet bridge's `set` "
           "command may change it (no other setting can be changed over MQTT).\n";
}

int warn_unusable_settings() {
    struct row {
        std::string key, value;
    };
    // The callback only copies each row, and the checks and log lines follow once syscfg_list has
    // returned. The lambda captures nothing, so the vector reaches it through ctx.
    std::vector<row> rows;
    syscfg_list(
        [](void* ctx, const char* key, const char* value) {
            static_cast<std::vector<row>*>(ctx)->push_back({key, value});
        },
        &rows);
    int warnings = 0;
    for (const row& r : rows) {
        const setting_def* def = match_setting(r.key);
        std::string why;
        // A stored key without a row in the table is passed over silently and not counted. The
        // reasons are made from the type text and never quote the value, so one can be logged
        // beside "(hidden)".
        if (def == nullptr || setting_value_ok(*def, r.value, &why)) continue;
        // A secret stays out of the log even when its row ever gets a type of its own.
        ATA_LOG(FAILED, "FAILED: stored setting %s=\"%s\" not usable: %s", r.key.c_str(),
                def->secret ? "(hidden)" : r.value.c_str(), why.c_str());
        ++warnings;
    }
    return warnings;
}

}  // namespace ata
