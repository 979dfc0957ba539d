// Random digit maps, plans and numbers through conversion, the matchers, the per-key
// completion check and the rewriting. The input is split at its first two 0x00 bytes into
// digit-map file text, a plan and a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/fxo.hpp"
#include "dialplan/dial_plan.hpp"
#include "util/log.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_conversion(std::string_view in, const dial_plan_text& out, int n) {
    require(n >= 0 && static_cast<std::size_t>(n) == out.size());
    require(out.size() <= out.capacity());
    // Without comma lines the map is the file's lines joined, when they fit.
    const std::string_view text = in.substr(0, in.find('\0'));
    if (text.find(',') == std::string_view::npos && text.size() <= out.capacity()) {
        std::string lines;
        for (char c : text)
            if (c != '\n') lines.push_back(c);
        require(out.view() == lines);
    }
    // Converting the same text again gives the same result.
    dial_plan_text again;
    again.clear();
    require(parse_dial_plan(in, again) == n && again.view() == out.view());
}

void check_matchers(std::string_view pattern, std::string_view number) {
    const int k = rule_pattern_match(pattern, number);
    require(k >= 0 && k <= 2);
    const int p = matched_prefix(pattern, number);
    require(p == 0 || p == 1);
    const int g = get_matching_prefix(pattern, number);
    require(g >= 0 && g <= 2);
    // A full match of the element matcher is a match of the rewriting's pattern test.
    if (k == 1) require(g == 1);
    if (k == 2) require(g == 2);
}

void check_completion(std::string_view plan, std::string_view number) {
    fxo_channel ch{};
    for (std::size_t i = 1; i <= number.size(); ++i) {
        const int r = match_dial_plan_rules(&ch, plan, number.substr(0, i));
        require(r >= 0 && r <= 2);
        require(ch.match_exact == 0 || ch.match_exact == 1);
        // A recorded rule copy is a whole rule of the plan.
        if (!ch.match_plan.empty()) require(plan.find(ch.match_plan.view()) != std::string_view::npos);
        if (r != 0) require(ch.match_prefix.empty() && ch.match_rule.empty());
    }
}

void check_rewrite(std::string_view plan, std::string_view preferred, std::string_view number) {
    ata::text<128> num;
    num.assign(number);
    const std::string before(num.view());
    const int r = dial_plan_matching(num, plan, preferred);
    require(r == -1 || r == 0 || r == 2);
    require(num.size() <= 127);
    if (r != 0) require(num.view() == before);
    if (plan.empty() && preferred.empty()) require(r == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ata::log_set_level(0);
        return true;
    }();
    (void)quiet;
    // Copied so that every view below points into real storage, empty ones included.
    static std::string input;
    input.assign(reinterpret_cast<const char*>(data), size);
    const std::string_view all(input);
    const std::size_t a = all.find('\0');
    const std::string_view file = all.substr(0, a);
    const std::string_view rest = a == std::string_view::npos ? all.substr(size) : all.substr(a + 1);
    const std::size_t b = rest.find('\0');
    const std::string_view plan = rest.substr(0, b);
    const std::string_view number =
        (b == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(b + 1)).substr(0, 127);

    static dial_plan_text map;
    map.clear();
    const int n = parse_dial_plan(file, map);
    check_conversion(file, map, n);

    check_matchers(plan.substr(0, plan.find_first_of("|:")), number);
    check_matchers(file.substr(0, 300), number);

    // The plans as the daemon joins them: the line plan, then the converted map.
    static dial_plan_text joined;
    joined.assign(plan);
    joined.push_back('|');
    joined.append(map.view());
    check_completion(joined.view(), number);
    check_completion(map.view(), number);

    check_rewrite(joined.view(), "", number);
    check_rewrite(map.view(), plan.substr(0, 127), number);
    check_rewrite(plan, "", number);
    return 0;
}
