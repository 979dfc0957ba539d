// Small pieces shared by the dial-plan code: the element loop of the matchers and the
// whole-rule append used wherever a plan is assembled into a fixed buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/text.hpp"

namespace ata::dialplan {

inline bool is_wild(char c) { return c == 'x' || c == 'X'; }

inline bool has_wildcard(std::string_view pattern) {
    return pattern.find_first_of("xX") != std::string_view::npos;
}

// The pattern part of a rule: the text before its first ":" (the whole rule when none).
inline std::string_view rule_pattern(std::string_view rule) {
    return rule.substr(0, rule.find(':'));
}

// Walks pattern and digits element by element while both have characters left and the
// pattern is not at a ".". Sets p and s to where it stopped; false when an element rejected
// its character (or a "[" has no "]").
inline bool element_loop(std::string_view pat, std::string_view digits, std::size_t& p,
                         std::size_t& s) {
    p = 0;
    s = 0;
    while (s < digits.size() && p < pat.size() && pat[p] != '.') {
        const unsigned char d = static_cast<unsigned char>(digits[s]);
        const char c = pat[p];
        if (c == '[') {
            const std::size_t close = pat.find(']', p + 1);
            if (close == std::string_view::npos) return false;
            bool accepted = false;
            unsigned char last = 0;
            std::size_t q = p + 1;
            while (q < close && !accepted) {
                const unsigned char m = static_cast<unsigned char>(pat[q]);
                if (m == '-' && q + 1 < close) {
                    // A range compares from the previous set character, whichever way it runs.
                    const unsigned char h = static_cast<unsigned char>(pat[q + 1]);
                    const unsigned char lo = last < h ? last : h;
                    const unsigned char hi = last < h ? h : last;
                    accepted = d > lo && d <= hi;
                    last = h;
                    q += 2;
                } else {
                    accepted = d == m;
                    last = m;
                    q += 1;
                }
            }
            if (!accepted) return false;
            p = close + 1;
        } else if (is_wild(c)) {
            p += 1;
        } else {
            if (static_cast<unsigned char>(c) != d) return false;
            p += 1;
        }
        s += 1;
    }
    return true;
}

// Cuts t back to just after its last "|" (empty when it has none).
template <std::size_t N>
void cut_to_last_rule(ata::text<N>& t) {
    const std::size_t bar = t.view().rfind('|');
    t.buf[bar == std::string_view::npos ? 0 : bar + 1] = '\0';
}

// Appends rules to t. When they do not all fit, t is cut back to just after its last "|", so
// no rule is ever left half written. Returns false when something was dropped.
template <std::size_t N>
bool append_rules(ata::text<N>& t, std::string_view rules) {
    if (rules.empty()) return true;  // an empty view may carry no data pointer at all
    const std::size_t len = t.size();
    if (rules.size() <= N - 1 - len) {
        t.append(rules);
        return true;
    }
    t.append(rules);
    cut_to_last_rule(t);
    return false;
}

}  // namespace ata::dialplan
