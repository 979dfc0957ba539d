// Matchers, the per-key completion check and the plans built from settings.
#include "dialplan/dial_plan.hpp"

#include <climits>
#include <cstring>

#include "dialplan/rule_text.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

using namespace ata::dialplan;

namespace {

constexpr std::size_t kCopyMax = 127;  // rule and pattern copies, the channel's match fields

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// atoi without its undefined overflow: clamps to the int range.
int64_t read_decimal(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && is_space(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // 64-bit on every target, so the clamp itself cannot overflow on the 32-bit board.
    int64_t v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > INT_MAX) v = static_cast<int64_t>(INT_MAX) + 1;
    }
    return neg ? -v : v;
}

}  // namespace

int rule_pattern_match(std::string_view pattern, std::string_view digits) {
    std::size_t p = 0;
    std::size_t s = 0;
    if (!element_loop(pattern, digits, p, s)) return 0;
    if (p == pattern.size() && s == digits.size()) return 1;
    const std::string_view rest = pattern.substr(p);
    if (rest == "." || rest == ".T" || rest == "T") return 2;
    return 0;
}

int matched_prefix(std::string_view pattern, std::string_view digits) {
    const std::string_view pat = pattern.substr(0, kCopyMax);
    std::size_t p = 0;
    std::size_t s = 0;
    int on_wild = 0;
    while (s < digits.size() && p < pat.size()) {
        const char c = pat[p];
        if (c == '[') {
            // Here a set is read as one numeric range "[lo-hi]", in either order.
            const std::size_t close = pat.find(']', p + 1);
            if (close == std::string_view::npos) return 0;
            const std::size_t dash = pat.substr(0, close).find('-', p + 1);
            if (dash == std::string_view::npos) return 0;
            const int64_t a = read_decimal(pat.substr(p + 1, dash - p - 1));
            const int64_t b = read_decimal(pat.substr(dash + 1, close - dash - 1));
            const long v = static_cast<long>(static_cast<unsigned char>(digits[s])) - '0';
            if (v < (a < b ? a : b) || v > (a < b ? b : a)) return 0;
            on_wild = 0;
            p = close + 1;
        } else if (is_wild(c)) {
            on_wild = 1;
            p += 1;
        } else {
            if (c != digits[s]) return 0;
            on_wild = 0;
            p += 1;
        }
        s += 1;
    }
    if (on_wild) return 0;
    return p == pat.size() || is_wild(pat[p]) ? 1 : 0;
}

int rule_without_wildcard(std::string_view rule) {
    return has_wildcard(rule_pattern(rule)) ? 0 : 1;
}

namespace {

// One wildcard rule of the completion check; R is updated on a full match.
void examine_wildcard_rule(dial_match* ch, std::string_view rule, std::string_view digits,
                           int& result) {
    const std::string_view pattern = rule_pattern(rule);
    if (pattern.size() > kCopyMax) {
        // The prefix fields could not hold it, and a cut pattern accepts other numbers.
        ATA_LOG(FAILED,
            "FAILED: a wildcard pattern longer than %zu characters is skipped", kCopyMax);
        return;
    }
    if (matched_prefix(pattern, digits) == 1) ch->match_prefix.assign(pattern);
    const int k = rule_pattern_match(pattern, digits);
    if (k <= 0) return;
    result = k;
    ATA_LOG(INFO, "Matched success!");
    if (ch->match_prefix.view() != pattern) return;
    ch->match_rule.assign(pattern);
    if (rule.size() <= kCopyMax)
        ch->match_plan.assign(rule);
    else
        ch->match_plan.clear();  // dial with the whole plan rather than a cut rule
}

}  // namespace

int match_dial_plan_rules(dial_match* ch, std::string_view plan, std::string_view digits) {
    int result = 0;
    std::size_t at = 0;
    bool exact = false;
    while (!plan.empty()) {
        const std::size_t bar = plan.find('|', at);
        const bool last = bar == std::string_view::npos;
        const std::string_view rule = last ? plan.substr(at) : plan.substr(at, bar - at);
        // The last piece is only looked at while no number rule matched; an empty one never.
        if (last && (ch->match_exact != 0 || rule.empty())) break;
        if (rule_without_wildcard(rule)) {
            if (rule_pattern(rule) == digits) {
                ch->match_exact = 1;
                ch->match_prefix.clear();
                exact = true;
            }
        } else {
            examine_wildcard_rule(ch, rule, digits, result);
        }
        if (last || exact) break;
        at = bar + 1;
    }
    if (ch->match_rule.view() == ch->match_prefix.view()) {
        ch->match_rule.clear();
        ch->match_prefix.clear();
        return result;
    }
    return 0;
}

int match_dial_rule(dial_match* match, int32_t line, std::string_view digits, int is_voip) {
    line_plan_text plan_of_line;
    plan_of_line.clear();
    if (is_voip)
        get_voip_dial_plan(line, plan_of_line);
    else
        get_pstn_dial_plan(line, plan_of_line);
    if (!use_load_digit_map()) return match_dial_plan_rules(match, plan_of_line.view(), digits);
    static dial_plan_text plan;  // 8 KB: kept off the stack of the event loop
    plan.clear();
    plan.assign(plan_of_line.view());
    plan.push_back('|');
    if (!append_rules(plan, loaded_digit_map()))
        ATA_LOG(FAILED, "FAILED: the loaded digit map is cut: no room after the line's plan");
    return match_dial_plan_rules(match, plan.view(), digits);
}

// Plans from settings ----------------------------------------------------------------------

namespace {

bool is_value(const char* v) { return v != nullptr && v[0] != '\0'; }

// Adds the stripping rule of one value ("v:-v|"), unless an earlier one was already dropped.
void add_h323_rule(h323_rules_text& buf, const char* value, bool& full) {
    if (full || !is_value(value)) return;
    h323_rules_text rule;
    rule.format("%s:-%s|", value, value);
    const std::size_t want = 2 * std::strlen(value) + 3;
    if (want > rule.capacity() || !append_rules(buf, rule.view())) {
        ATA_LOG(FAILED, "FAILED: no room for the rule of %s and those after it", value);
        full = true;  // later rules would otherwise take the place of the dropped one
    }
}

}  // namespace

void get_default_dial_plan(int32_t id, h323_rules_text& buf) {
    const char* type = getsyscfg("ENDPOINT_TYPE");
    if (type == nullptr || std::strcmp(type, "H323") != 0) return;
    const std::size_t start = buf.size();
    ata::text<64> mode;
    mode.clear();
    if (const char* m = getsyscfg("H323_CONFIG_MODE")) mode.assign(m);
    bool full = false;
    // Each store text is used before the next store call, which may reuse it.
    if (mode == "SINGLE_MODE") {
        add_h323_rule(buf, getsyscfg("H323_PHONE_NUM"), full);
        add_h323_rule(buf, getsyscfg("H323_GW_PREFIX"), full);
    } else if (mode == "LINE_MODE") {
        add_h323_rule(buf, get_syscfg("H323_LINE%d_NUMBER", id + 1), full);
        add_h323_rule(buf, get_syscfg("H323_LINE%d_GW_PREFIX", id + 1), full);
    } else {
        for (int g = 1; g <= 8; ++g) {
            const char* in = get_syscfg("H323_L%d_IN_G%d", id + 1, g);
            if (in == nullptr || std::strcmp(in, "1") != 0) continue;
            add_h323_rule(buf, get_syscfg("H323_GROUP%d_NUMBER", g), full);
            add_h323_rule(buf, get_syscfg("H323_GROUP%d_GW_PREFIX", g), full);
        }
    }
    ATA_LOG(INFO, "prefix=%s", buf.c_str() + start);
}

void get_voip_dial_plan(int32_t id, line_plan_text& buf) {
    buf.assign("*xx:star_cmd|");
    const char* v = get_syscfg("L%d_V_DIGIT_MAP", id + 1);
    if (is_value(v) && !append_rules(buf, v))
        ATA_LOG(FAILED, "FAILED: L%d_V_DIGIT_MAP is cut: no room for all its rules", id + 1);
}

void get_pstn_dial_plan(int32_t id, line_plan_text& buf) {
    buf.clear();
    bool cut = false;
    const char* v = get_syscfg("L%d_P_DIGIT_MAP", id + 1);
    if (is_value(v)) cut = !append_rules(buf, v);
    h323_rules_text h323;
    h323.clear();
    get_default_dial_plan(id, h323);
    if (!h323.empty()) {
        if (!buf.empty() && buf.view().back() != '|') buf.push_back('|');
        if (!append_rules(buf, h323.view())) cut = true;
    }
    if (cut) ATA_LOG(FAILED, "FAILED: the dial plan is cut: no room for all its rules");
    ATA_LOG(INFO, "dial_plan=%s", buf.c_str());
}

void line_dial_plan(int32_t id, int is_voip, dial_plan_text& plan) {
    plan.clear();
    line_plan_text part;
    part.clear();
    if (is_voip != 0)
        get_voip_dial_plan(id, part);
    else
        get_pstn_dial_plan(id, part);
    if (use_load_digit_map() != 0) {
        get_digit_map(plan, part.view());
    } else {
        plan.assign(part.view());
    }
}
