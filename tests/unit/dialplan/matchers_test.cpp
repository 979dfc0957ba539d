// The element matcher, the prefix test and the pattern test of the rewriting.
#include <gtest/gtest.h>

#include <string>

#include "dialplan/dial_plan.hpp"

namespace {

struct match_case {
    const char* pattern;
    const char* digits;
    int want;
};

TEST(ElementMatcher, Table) {
    const match_case cases[] = {
        {"9xx.", "91", 0},        {"9xx.", "912", 2},       {"9xx.", "91234", 2},
        {"12xT", "123", 2},       {"12xT", "1234", 0},      {"12xT", "12", 0},
        {"[2-4]x", "31", 1},      {"[2-4]x", "51", 0},      {"[2-4]x", "21", 1},
        {"[2-4]x", "41", 1},      {"xx", "*1", 1},          {"xx", "#*", 1},
        {"XX", "12", 1},          {"9.5", "9", 0},          {"9.5", "95", 0},
        {"9.5", "9x5", 0},        {"9.T", "9", 2},          {"9.T", "912", 2},
        {"0755", "0755", 1},      {"0755", "075", 0},       {"0755", "07551", 0},
        {"[135]", "1", 1},        {"[135]", "3", 1},        {"[135]", "5", 1},
        {"[135]", "2", 0},        {"[*#]x", "#1", 1},       {"[0-9]", "*", 0},
        // a downward range takes its upper end singly but not its lower end
        {"[5-2]", "5", 1},        {"[5-2]", "4", 1},        {"[5-2]", "3", 1},
        {"[5-2]", "2", 0},        {"[5-2]", "6", 0},
        // unclosed set and a dash with nothing after it inside the set
        {"0[12", "01", 0},        {"0[12", "0", 0},         {"[", "1", 0},
        {"[5-]", "5", 1},         {"[5-]", "-", 1},         {"[5-]", "6", 0},
        {"[-]", "-", 1},
        // a leading dash ranges up from value 0
        {"[-3]", "1", 1},         {"[-3]", "*", 1},         {"[-3]", "4", 0},
        {"", "", 1},              {".", "", 2},             {"T", "", 2},
        {"x", "", 0},             {"", "1", 0},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.digits);
        EXPECT_EQ(rule_pattern_match(c.pattern, c.digits), c.want);
    }
}

TEST(PrefixTest, Table) {
    const match_case cases[] = {
        {"0755xxxx", "0755", 1},  {"0755xxxx", "075", 0},   {"0755xxxx", "07551", 0},
        {"123", "1234", 1},       {"123", "12", 0},         {"x12", "512", 1},
        {"[2-9]5xx", "5", 0},     {"[2-9]5xx", "55", 1},    {"[2-9]5xx", "15", 0},
        {"x12", "5", 0},          {"xxx", "123", 0},        {"0xxx", "0", 1},
        // in the prefix test a set is one numeric range, in either order
        {"[5-2]x", "2", 1},       {"[5-2]x", "5", 1},       {"[5-2]x", "6", 0},
        {"[5-5]x", "5", 1},       {"[5-5]x", "4", 0},       {"[10-12]x", "9", 0},
        // no "-" or no "]": never a prefix
        {"[135]x", "1", 0},       {"[2-5x", "3", 0},
        // "*" and "#" lie below "0": outside any digit range
        {"[0-9]x", "*", 0},
        // empty digits or pattern: only the next element decides
        {"", "", 1},              {"x1", "", 1},            {"1x", "", 0},
        {"", "5", 1},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.digits);
        EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.want);
    }
    // A pattern that begins with "x" never gives 1 for keyed digits.
    for (const char* d : {"1", "12", "*", "1234567"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(matched_prefix("x0755xxxx", d), 0);
    }
}

TEST(PrefixTest, LooksOnlyAtTheFirst127Characters) {
    // The literal part runs past the copy: the 127th character is the last one compared.
    std::string pattern(127, '1');
    pattern += "2xxx";
    EXPECT_EQ(matched_prefix(pattern, std::string(127, '1')), 1);
    EXPECT_EQ(matched_prefix(std::string(126, '1') + "2xxx", std::string(126, '1')), 0);
}

TEST(RuleKinds, WildcardAndLiteral) {
    EXPECT_EQ(rule_without_wildcard("110"), 1);
    EXPECT_EQ(rule_without_wildcard("9.:-9"), 1);
    EXPECT_EQ(rule_without_wildcard("[1-3]:+x"), 1);  // only the pattern counts
    EXPECT_EQ(rule_without_wildcard("0xxx:"), 0);
    EXPECT_EQ(rule_without_wildcard("0XXX"), 0);
    EXPECT_EQ(rule_without_wildcard(""), 1);
    EXPECT_EQ(is_literal_rule("9."), 1);
    EXPECT_EQ(is_literal_rule("0755T"), 1);
    EXPECT_EQ(is_literal_rule("0[1-9]"), 0);
    EXPECT_EQ(is_literal_rule("0x"), 0);
    EXPECT_EQ(is_literal_rule("0X"), 0);
}

TEST(RewritePatternTest, Table) {
    const match_case cases[] = {
        {"0[1-9]xx", "0234", 1},  {"0[1-9]xx", "02345", 0}, {"0[1-9]xx", "0034", 0},
        // sets without wildcards act as a prefix
        {"0[1-9]", "0755", 1},    {"[0-9]", "5", 1},        {"0[1-9]x", "0755", 0},
        {"9x.", "91", 2},         {"9x.", "9", 0},          {"9x.T", "912", 2},
        {"12xT", "123", 2},       {"12xT", "1234", 0},      {"0[12", "01", 0},
        {"x", "", 0},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.digits);
        EXPECT_EQ(get_matching_prefix(c.pattern, c.digits), c.want);
    }
}

}  // namespace
