#include "gsm/at_parse.hpp"
#include "util/text_view.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ata::gsm {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void start_line(tty_splitter& s) {
    s.held.clear();
    s.pre_len = 0;
    s.overlong = false;
    s.hex = true;
    s.cr_seen = false;
}

// One character of the line held: kept while the line fits its limit.
void hold(tty_splitter& s, char c) {
    if (s.overlong) return;
    if (s.hex) {
        if (s.cr_seen || (!is_hex(c) && c != '\r')) s.hex = false;
        s.cr_seen = c == '\r';
    }
    const std::size_t limit = s.pdu_lines && s.hex ? TTY_PDU_LINE_MAX : TTY_LINE_MAX;
    const auto len = static_cast<std::size_t>(s.pre_len);
    if (len >= limit) {
        s.overlong = true;
        return;
    }
    s.held.buf[len] = c;
    s.held.buf[len + 1] = '\0';
    s.pre_len = static_cast<int32_t>(len + 1);
}

}  // namespace

int tty_feed(tty_splitter& s, std::string_view chunk, line_sink sink, void* ctx) {
    int lines = 0;
    for (char c : chunk) {
        if (c == '\0') continue;  // noise on the line: dropped alone
        if (c != '\n') {
            hold(s, c);
            continue;
        }
        if (s.overlong) {
            ++s.dropped;
        } else {
            sink(ctx, std::string_view(s.held.buf, static_cast<std::size_t>(s.pre_len)));
            ++lines;
        }
        start_line(s);
    }
    return lines;
}

at_final at_final_result(std::string_view line) {
    line = without_line_end(line);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (equal_nocase(line, "OK")) return at_final::ok;
    if (equal_nocase(line, "ERROR")) return at_final::error;
    if (starts_nocase(line, "+CME ERROR")) return at_final::cme_error;
    if (starts_nocase(line, "+CMS ERROR")) return at_final::cms_error;
    if (equal_nocase(line, "NO CARRIER")) return at_final::no_carrier;
    if (equal_nocase(line, "BUSY")) return at_final::busy;
    if (equal_nocase(line, "NO ANSWER")) return at_final::no_answer;
    if (equal_nocase(line, "NO DIALTONE")) return at_final::no_dialtone;
    return at_final::none;
}

const char* at_final_text(at_final f) {
    switch (f) {
        case at_final::none:
            return "";
        case at_final::ok:
            return "OK";
        case at_final::error:
            return "ERROR";
        case at_final::cme_error:
            return "+CME ERROR";
        case at_final::cms_error:
            return "+CMS ERROR";
        case at_final::no_carrier:
            return "NO CARRIER";
        case at_final::busy:
            return "BUSY";
        case at_final::no_answer:
            return "NO ANSWER";
        case at_final::no_dialtone:
            return "NO DIALTONE";
    }
    return "";
}

at_cursor::at_cursor(std::string_view line) : s_(without_line_end(line)) {}

void at_cursor::blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
}

// After a field: the comma that ends it (passed) or the end of the line.
bool at_cursor::comma_or_end() {
    // A comma at the very end is passed too, so "1," and "1" both leave the cursor at the end. On
    // false the blanks are already skipped, which is why callers restore their start.
    blanks();
    if (i_ == s_.size()) return true;
    if (s_[i_] != ',') return false;
    ++i_;
    return true;
}

bool at_cursor::prefix(std::string_view p) {
    if (!starts_nocase(s_.substr(i_), p)) return false;
    i_ += p.size();
    blanks();
    return true;
}

bool at_cursor::skip_prefix_word() {
    const std::size_t colon = s_.find(':', i_);
    if (colon == std::string_view::npos) return false;
    i_ = colon + 1;
    blanks();
    return true;
}

// The digits must run up to a comma or the end: "12,5" gives 12 and leaves "5", while "12a" fails
// with the position restored and *out untouched.
bool at_cursor::number(int32_t* out) {
    const std::size_t start = i_;
    blanks();
    std::size_t j = i_;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    const std::size_t digits = j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    if (j == digits) {
        i_ = start;
        return false;
    }
    const int32_t v = at_atoi(s_.substr(i_, j - i_));
    i_ = j;
    if (!comma_or_end()) {
        i_ = start;
        return false;
    }
    *out = v;
    return true;
}

bool at_cursor::quoted(std::string_view* out) {
    const std::size_t start = i_;
    blanks();
    if (i_ >= s_.size() || s_[i_] != '"') {
        i_ = start;
        return false;
    }
    // There is no escape character: the next quote closes the text, and "" is a valid empty one.
    const std::size_t close = s_.find('"', i_ + 1);
    if (close == std::string_view::npos) {
        i_ = start;
        return false;
    }
    std::string_view v = s_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    if (!comma_or_end()) {
        i_ = start;
        return false;
    }
    *out = v;
    return true;
}

// False only when nothing is left. An empty field counts as one, so ",5" leaves "5"; an unclosed
// quote takes the rest of the line.
bool at_cursor::skip() {
    blanks();
    if (i_ >= s_.size()) return false;
    bool quote = false;
    while (i_ < s_.size() && (quote || s_[i_] != ',')) {
        if (s_[i_] == '"') quote = !quote;
        ++i_;
    }
    if (i_ < s_.size()) ++i_;  // the comma
    return true;
}

bool at_cursor::past(char ch) {
    const std::size_t end = std::min(s_.find(',', i_), s_.size());
    const std::size_t at = s_.substr(0, end).find(ch, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + 1;
    return true;
}

bool at_cursor::until_comma(std::string_view* out) {
    const std::size_t comma = s_.find(',', i_);
    if (comma == std::string_view::npos) return false;
    *out = s_.substr(i_, comma - i_);
    i_ = comma + 1;
    return true;
}

std::string_view at_cursor::rest() const {
    std::size_t j = i_;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    return s_.substr(j);
}

int32_t at_atoi(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Further digits start again from 2147483648, and ten times that fits easily in 64 bits.
        // The clamp is one past INT32_MAX so that "-2147483648" still comes out exact.
        if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;  // clamp, never overflow
    }
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

bool at_dialable(std::string_view s) {
    // Only one '+' is taken off, so "+" alone and "++1" are both refused.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s) {
        if ((c < '0' || c > '9') && c != '*' && c != '#') return false;
    }
    return true;
}

namespace {

// ---- the readers of each kind; the line's prefix matched already ----

void read_none(std::string_view, at_reply&) {}

// "+CRING: VOICE": the type of call; a bare "RING" has none.
void read_ring(std::string_view line, at_reply& r) {
    at_cursor c(line);
    if (c.prefix("+CRING:")) {
        r.has_field = true;
        r.field = c.rest();
    }
}

// The read form "<n>,<stat>[,<lac>,<ci>[,<AcT>]]" (5G: "<tac>,<ci>,<AcT>"), or the unsolicited
// form "<stat>,<lac>,<ci>[,<AcT>]": told apart by the second field, a number or a quoted
// text. A lone number is the unsolicited status without location: nothing is read of it.
void read_creg(std::string_view line, at_reply& r, at_domain d) {
    r.domain = d;
    at_cursor c(line);
    c.skip_prefix_word();
    int32_t first = 0, stat = 0;
    std::string_view lac;
    bool read_form = false;
    if (c.number(&first)) {
        at_cursor after = c;
        if (after.number(&stat)) {
            read_form = true;
            c = after;
        } else if (after.quoted(&lac)) {
            stat = first;
            read_form = true;
        }
    }
    if (read_form) {
        r.has_value = true;
        r.value = stat;
        // What follows the status: location fields, then the access technology.
        std::string_view skipped;
        int32_t act = -1;
        while (!c.at_end()) {
            if (c.number(&act)) {
                if (r.act < 0) r.act = act;  // causes may follow it
                continue;
            }
            if (!c.quoted(&skipped) && !c.skip()) break;
        }
        return;
    }
    // Anything else: the number after the first comma, as read always.
    at_cursor any(line);
    std::string_view before;
    if (any.until_comma(&before)) {
        r.has_value = true;
        r.value = at_atoi(any.rest());
    }
}
void read_cs(std::string_view line, at_reply& r) { read_creg(line, r, at_domain::cs); }
void read_ps(std::string_view line, at_reply& r) { read_creg(line, r, at_domain::ps); }
void read_eps(std::string_view line, at_reply& r) { read_creg(line, r, at_domain::eps); }
void read_5g(std::string_view line, at_reply& r) { read_creg(line, r, at_domain::fiveg); }

// "+CSQ: <rssi>,<ber>": the signal as the module wrote it, blanks included (it is stored and
// told so).
void read_csq(std::string_view line, at_reply& r) {
    at_cursor c(line);
    std::string_view rssi;
    if (!c.past(':') || !c.until_comma(&rssi)) return;
    r.has_field = true;
    r.field = rssi;
}

// "+CPAS: <pas>": its leading number, whatever follows it.
void read_cpas(std::string_view line, at_reply& r) {
    at_cursor c(line);
    if (!c.skip_prefix_word()) return;
    r.has_value = true;
    r.value = at_atoi(c.rest());
}

void read_cmti(std::string_view line, at_reply& r) {
    at_cursor c(line);
    std::string_view mem;
    int32_t index = 0;
    if (c.prefix("+CMTI:") && c.quoted(&mem) && c.number(&index) && index >= 0) {
        r.has_field = true;
        r.field = mem;
        r.has_value = true;
        r.value = index;
    }
}

void read_cds(std::string_view line, at_reply& r) {
    at_cursor c(line);
    int32_t len = 0;
    if (c.prefix("+CDS:") && c.number(&len) && c.at_end()) {
        r.has_value = true;
        r.value = len;
    }
}

void read_cmt(std::string_view line, at_reply& r) {
    std::size_t open = line.find('"');
    if (open == std::string_view::npos) return;
    std::string_view cut = line;
    std::size_t close = line.find('"', open + 1);
    if (close != std::string_view::npos) cut = line.substr(0, close + 1);
    // The sender starts after "+CMT: " (prefix, colon, one blank).
    r.has_field = true;
    r.field = cut.size() > 6 ? cut.substr(6) : std::string_view{};
}

// "+CLIP: "<number>",..." and "+CCWA: "<number>",...": the number in the first quotes.
void read_number(std::string_view line, at_reply& r) {
    if (line.size() <= 6) return;
    std::size_t open = line.find('"', 6);
    if (open == std::string_view::npos) return;
    std::string_view rest = line.substr(open + 1);
    std::size_t close = rest.find('"');
    r.has_field = true;
    r.field = close == std::string_view::npos ? rest : rest.substr(0, close);
}

void read_cband(std::string_view line, at_reply& r) {
    r.has_field = true;
    r.field = line.size() > 10 ? line.substr(10) : std::string_view{};
}

// "+COPS: <mode>[,<format>,<oper>[,<AcT>]]".
void read_cops(std::string_view line, at_reply& r) {
    at_cursor c(line);
    int32_t mode = 0, format = 0, act = 0;
    std::string_view oper;
    if (!c.prefix("+COPS:") || !c.number(&mode) || !c.number(&format) || !c.quoted(&oper))
        return;
    if (c.number(&act)) {
        r.has_value = true;
        r.value = act;
        r.act = act;
    }
}

// "+CLCC: <id>,<dir>,<stat>,<mode>,<mpty>[,<number>,<type>...]".
void read_clcc(std::string_view line, at_reply& r) {
    at_cursor c(line);
    int32_t id = 0, dir = 0, stat = 0, mode = 0, mpty = 0;
    if (!c.prefix("+CLCC:") || !c.number(&id) || !c.number(&dir) || !c.number(&stat) ||
        !c.number(&mode) || !c.number(&mpty))
        return;
    r.has_value = true;
    r.value = stat;
    r.index = id;
    r.dir = dir;
    std::string_view number;
    if (c.quoted(&number)) {
        r.has_field = true;
        r.field = number;
    }
}

struct prefix_row {
    std::string_view prefix;
    at_kind kind;
    void (*read)(std::string_view line, at_reply& r);
};

// Every kind with the prefixes it registers; a longer prefix stands before a shorter one it
// begins with ("+CMTI" before "+CMT").
constexpr prefix_row PREFIXES[] = {
    {"RING", at_kind::ring, read_none},
    {"+CRING", at_kind::ring, read_ring},
    // The board's module prints its model reply as a line of its own.
    {"GTM900", at_kind::model, read_none},
    {"SIMCOM", at_kind::model, read_none},
    {"NO CARRIER", at_kind::call_end, read_none},
    {"NO ANSWER", at_kind::call_end, read_none},
    {"BUSY", at_kind::call_end, read_none},
    {"VOICE CALL: END", at_kind::call_end, read_none},
    {"^CEND", at_kind::call_end, read_none},
    {"+CREG", at_kind::creg, read_cs},
    {"+CGREG", at_kind::creg, read_ps},
    {"+CEREG", at_kind::creg, read_eps},
    {"+C5GREG", at_kind::creg, read_5g},
    {"+CSQ", at_kind::csq, read_csq},
    {"+CPAS", at_kind::cpas, read_cpas},
    {"+CMTI", at_kind::cmti, read_cmti},
    {"+CDS", at_kind::cds, read_cds},
    {"+CMT", at_kind::cmt, read_cmt},
    {"+CLIP", at_kind::clip, read_number},
    {"+CCWA", at_kind::ccwa, read_number},
    {"+COPS", at_kind::cops, read_cops},
    {"+CLCC", at_kind::clcc, read_clcc},
    {"AT+IP", at_kind::ipr_echo, read_none},
    {"AT+CBAND", at_kind::cband_echo, read_cband},
};

}  // namespace

at_reply parse_at_line(std::string_view line) {
    at_reply r;
    for (const prefix_row& row : PREFIXES) {
        if (!starts_nocase(line, row.prefix)) continue;
        r.kind = row.kind;
        row.read(line, r);
        return r;
    }
    return r;
}

const char* at_rat_name(int32_t act) {
    switch (act) {
        case 0: case 1: case 3: case 8:  // GSM, GSM compact, EGPRS, EC-GSM-IoT
            return "2G";
        case 2: case 4: case 5: case 6:  // UTRAN, HSDPA, HSUPA, HSPA
            return "3G";
        case 7: case 9: case 10:         // E-UTRAN, NB-IoT, E-UTRA on a 5G core
            return "4G";
        case 11: case 12: case 13:       // NR on a 5G core, NG-RAN, dual connectivity
            return "5G";
        default:
            return "";
    }
}

}  // namespace ata::gsm
