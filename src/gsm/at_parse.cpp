#include "gsm/at_parse.hpp"

#include <strings.h>

#include <climits>
#include <cstring>

namespace ata::gsm {

namespace {

bool has_prefix(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() &&
           ::strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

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

namespace {

std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

at_final at_final_result(std::string_view line) {
    line = without_line_end(line);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (same_word(line, "OK")) return at_final::ok;
    if (same_word(line, "ERROR")) return at_final::error;
    if (has_prefix(line, "+CME ERROR")) return at_final::cme_error;
    if (has_prefix(line, "+CMS ERROR")) return at_final::cms_error;
    if (same_word(line, "NO CARRIER")) return at_final::no_carrier;
    if (same_word(line, "BUSY")) return at_final::busy;
    if (same_word(line, "NO ANSWER")) return at_final::no_answer;
    if (same_word(line, "NO DIALTONE")) return at_final::no_dialtone;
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
    blanks();
    if (i_ == s_.size()) return true;
    if (s_[i_] != ',') return false;
    ++i_;
    return true;
}

bool at_cursor::prefix(std::string_view p) {
    if (!has_prefix(s_.substr(i_), p)) return false;
    i_ += p.size();
    blanks();
    return true;
}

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
        if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;  // clamp, never overflow
    }
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

bool at_dialable(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s) {
        if ((c < '0' || c > '9') && c != '*' && c != '#') return false;
    }
    return true;
}

at_reply parse_at_line(std::string_view line) {
    at_reply r;
    if (has_prefix(line, "RING")) {
        r.kind = at_kind::ring;
        return r;
    }
    if (has_prefix(line, "GTM900") || has_prefix(line, "SIMCOM")) {
        r.kind = at_kind::model;
        return r;
    }
    if (has_prefix(line, "NO CARRIER") || has_prefix(line, "NO ANSWER") ||
        has_prefix(line, "BUSY")) {
        r.kind = at_kind::call_end;
        return r;
    }
    if (has_prefix(line, "+CREG")) {
        r.kind = at_kind::creg;
        std::size_t comma = line.find(',');
        if (comma != std::string_view::npos) {
            r.has_value = true;
            r.value = at_atoi(line.substr(comma + 1));
        }
        return r;
    }
    if (has_prefix(line, "+CSQ")) {
        r.kind = at_kind::csq;
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return r;
        std::string_view head = line.substr(0, comma);
        std::size_t colon = head.find(':');
        if (colon == std::string_view::npos) return r;
        r.has_field = true;
        r.field = head.substr(colon + 1);
        return r;
    }
    if (has_prefix(line, "+CPAS")) {
        r.kind = at_kind::cpas;
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            r.has_value = true;
            r.value = at_atoi(line.substr(colon + 1));
        }
        return r;
    }
    // Before "+CMT", which it begins with.
    if (has_prefix(line, "+CMTI")) {
        r.kind = at_kind::cmti;
        at_cursor c(line);
        std::string_view mem;
        int32_t index = 0;
        if (c.prefix("+CMTI:") && c.quoted(&mem) && c.number(&index) && index >= 0) {
            r.has_field = true;
            r.field = mem;
            r.has_value = true;
            r.value = index;
        }
        return r;
    }
    if (has_prefix(line, "+CDS")) {
        r.kind = at_kind::cds;
        at_cursor c(line);
        int32_t len = 0;
        if (c.prefix("+CDS:") && c.number(&len) && c.at_end()) {
            r.has_value = true;
            r.value = len;
        }
        return r;
    }
    if (has_prefix(line, "+CMT")) {
        r.kind = at_kind::cmt;
        std::size_t open = line.find('"');
        if (open == std::string_view::npos) return r;
        std::string_view cut = line;
        std::size_t close = line.find('"', open + 1);
        if (close != std::string_view::npos) cut = line.substr(0, close + 1);
        // The sender starts after "+CMT: " (prefix, colon, one blank).
        r.has_field = true;
        r.field = cut.size() > 6 ? cut.substr(6) : std::string_view{};
        return r;
    }
    if (has_prefix(line, "+CLIP")) {
        r.kind = at_kind::clip;
        if (line.size() <= 6) return r;
        std::size_t open = line.find('"', 6);
        if (open == std::string_view::npos) return r;
        std::string_view rest = line.substr(open + 1);
        std::size_t close = rest.find('"');
        r.has_field = true;
        r.field = close == std::string_view::npos ? rest : rest.substr(0, close);
        return r;
    }
    if (has_prefix(line, "AT+IP")) {
        r.kind = at_kind::ipr_echo;
        return r;
    }
    if (has_prefix(line, "AT+CBAND")) {
        r.kind = at_kind::cband_echo;
        r.has_field = true;
        r.field = line.size() > 10 ? line.substr(10) : std::string_view{};
        return r;
    }
    return r;
}

}  // namespace ata::gsm
