// Rewriting of a number at dial time: the first rule that accepts it decides.

#include <cstring>

#include "dialplan/dial_plan.hpp"
#include "dialplan/rule_text.hpp"
#include "util/log.hpp"
#include "util/text_view.hpp"

using namespace ata::dialplan;

namespace {

constexpr std::size_t kActionMax = 255;
constexpr std::size_t kPatternMax = 255;

// The keep, strip and add parts of an action; a part that is absent has its flag false.
struct action_parts {
    bool has_keep = false, has_strip = false;
    std::string_view keep, strip, add;
};

// "-9+0" strips 9 and adds 0; "0+86" keeps 0 and adds 86. Without a leading "-", everything after
// the first "-" is the strip part, even a "+". An empty action gives an empty keep part, which
// every number passes.
action_parts split_action(std::string_view a) {
    constexpr auto npos = std::string_view::npos;
    action_parts r;
    const std::size_t minus = a.find('-');
    if (!a.empty() && a[0] == '-') {
        r.has_strip = true;
        r.strip = a.substr(1);
        const std::size_t plus = r.strip.find('+');
        if (plus != npos) {
            r.add = r.strip.substr(plus + 1);
            r.strip = r.strip.substr(0, plus);
        }
        return r;
    }
    if (minus != npos) {
        r.has_strip = true;
        r.strip = a.substr(minus + 1);
    }
    const std::string_view head = a.substr(0, minus);  // a "+" counts only before the first "-"
    const std::size_t plus = head.find('+');
    if (plus != npos) r.add = head.substr(plus + 1);
    if (a.empty() || a[0] != '+') {
        r.has_keep = true;
        r.keep = head.substr(0, plus);
    }
    return r;
}

int digits_normal_process(char* number, std::size_t size, std::string_view action) {
    const std::string_view num(number, ::strnlen(number, size));
    const action_parts a = split_action(action);
    if (a.has_keep && !num.starts_with(a.keep)) {
        ATA_LOG(TRACE, "CHECK POINT");
        return -1;
    }
    if (a.has_strip && !num.starts_with(a.strip)) {
        ATA_LOG(TRACE, "CHECK POINT");
        return -1;
    }
    const std::string_view tail = !a.has_keep && a.has_strip ? num.substr(a.strip.size()) : num;
    if (a.add.size() + tail.size() > size - 1) {
        // A cut number would dial somebody else: the rule does not take it.
        ATA_LOG(FAILED, "FAILED: the rewritten number would not fit its %zu characters", size - 1);
        return -1;
    }
    std::memmove(number + a.add.size(), tail.data(), tail.size());
    if (!a.add.empty()) std::memcpy(number, a.add.data(), a.add.size());
    number[a.add.size() + tail.size()] = '\0';
    return 0;
}

// An action that starts with a wildcard empties the number and still counts as accepted.
int digits_clear_process(char* number, std::size_t size, std::string_view action) {
    if (action.empty() || !is_wild(action[0])) return -1;
    std::memset(number, 0, size);
    return 0;
}

int star_cmd(std::string_view action) {
    if (!ata::starts_nocase(action, "star_cmd")) return -1;
    ATA_LOG(INFO, "star cmd");
    return 2;
}

int apply_dial_rule(char* number, std::size_t size, std::string_view rule) {
    std::string_view action = rule;
    const std::size_t colon = rule.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view pattern = rule.substr(0, colon);
        action = rule.substr(colon + 1);
        if (pattern.size() > kPatternMax) {
            ATA_LOG(FAILED, "FAILED: a rule's pattern is longer than %zu characters", kPatternMax);
            return -1;
        }
        const std::string_view num(number, ::strnlen(number, size));
        if (is_literal_rule(pattern)) {
            if (!num.starts_with(pattern)) return -1;
        } else {
            const int k = get_matching_prefix(pattern, num);
            if (k != 1 && k != 2) return -1;
        }
    }
    if (action.size() > kActionMax) {
        ATA_LOG(FAILED, "FAILED: a rule's action is longer than %zu characters", kActionMax);
        return -1;
    }
    if (digits_normal_process(number, size, action) == 0) return 0;
    if (digits_clear_process(number, size, action) == 0) return 0;
    return star_cmd(action);
}

}  // namespace

int is_literal_rule(std::string_view pattern) {
    return pattern.find_first_of("xX[") == std::string_view::npos ? 1 : 0;
}

int get_matching_prefix(std::string_view pattern, std::string_view number) {
    std::size_t p = 0;
    std::size_t s = 0;
    if (!element_loop(pattern, number, p, s)) return 0;
    if (p == pattern.size() && s == number.size()) return 1;
    // A pattern of "[" sets without wildcards works as a prefix.
    if (p == pattern.size() && !has_wildcard(pattern)) return 1;
    const std::string_view rest = pattern.substr(p);
    if (rest == "." || rest == ".T" || rest == "T") return 2;
    return 0;
}

int dial_plan_matching(char* number, std::size_t number_size, std::string_view plan,
                       std::string_view preferred) {
    if (number == nullptr || number_size == 0) return -1;
    const std::string_view text = preferred.empty() ? plan : preferred;
    if (text.empty()) return -1;
    ATA_LOG(INFO, "dial plan: %.*s input: %.*s", static_cast<int>(text.size()), text.data(),
            static_cast<int>(::strnlen(number, number_size)), number);
    std::size_t at = 0;
    for (;;) {
        const std::size_t bar = text.find('|', at);
        const std::string_view rule =
            bar == std::string_view::npos ? text.substr(at) : text.substr(at, bar - at);
        const int r = apply_dial_rule(number, number_size, rule);
        if (r == 0 || r == 2) return r;
        if (bar == std::string_view::npos) return -1;
        at = bar + 1;
    }
}

int dial_plan_matching(ata::text<128>& number, std::string_view plan, std::string_view preferred) {
    return dial_plan_matching(number.data(), sizeof number.buf, plan, preferred);
}
