// The per-key completion check: which key ends the dialling, and what it leaves in the channel.
#include <gtest/gtest.h>

#include <string>

#include "channel/fxo.hpp"
#include "dialplan/dial_plan.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

constexpr const char* kWorkedPlan = "*xx:star_cmd|0xxxxxxxxxx:|0755xxxxxxxx:|110|";

// Keys the number one by one as a call state does and returns the 1-based key at which the
// check first said "dial now" (0: never), with its result in *kind.
int key_in(fxo_channel& ch, std::string_view plan, std::string_view number, int* kind) {
    for (std::size_t i = 1; i <= number.size(); ++i) {
        const int r = match_dial_plan_rules(&ch, plan, number.substr(0, i));
        if (r != 0) {
            *kind = r;
            return static_cast<int>(i);
        }
    }
    *kind = 0;
    return 0;
}

struct dialling {
    const char* plan;
    const char* number;
    int key;            // key that completes the number, 0 = none
    int kind;           // result at that key
    const char* plan_after;    // match_plan after the last key
    const char* prefix_after;  // match_prefix after the last key
    int exact_after;
};

TEST(Completion, FreshDiallings) {
    const dialling cases[] = {
        // the worked example
        {kWorkedPlan, "075512345678", 12, 1, "0755xxxxxxxx:", "", 0},
        {kWorkedPlan, "08123456789", 11, 1, "0xxxxxxxxxx:", "", 0},
        {kWorkedPlan, "07551234567", 0, 0, "", "0755xxxxxxxx", 0},
        {kWorkedPlan, "110", 0, 0, "", "", 1},
        {kWorkedPlan, "*12", 3, 1, "*xx:star_cmd", "", 0},
        {kWorkedPlan, "0755", 0, 0, "", "0755xxxxxxxx", 0},
        // the same digits end the dialling when no longer literal prefix competes
        {"0xxxxxxxxxx:|", "07551234567", 11, 1, "0xxxxxxxxxx:", "", 0},
        // open matches
        {"9xx.:-9|", "912", 3, 2, "9xx.:-9", "", 0},
        {"12xT:|", "123", 3, 2, "12xT:", "", 0},
        // a rule beginning with "x" counts only while nothing is recorded
        {"xxx:|", "123", 3, 1, "", "", 0},
        {"0xxxxxxxxxx:|xxx:|", "012", 0, 0, "", "0xxxxxxxxxx", 0},
        // number rules stop the pass: "11x" is never reached at the third key
        {"110|11x:|", "110", 0, 0, "", "", 1},
        {"11x:|", "110", 3, 1, "11x:", "", 0},
        // a last rule without "|": a wildcard rule is examined, a number rule compared
        {"0xxx:", "0123", 4, 1, "0xxx:", "", 0},
        {"0xxx:|110", "110", 0, 0, "", "", 1},
        // sets in the pattern: '[5-2]' takes 2 as a prefix but not in the full match
        {"[5-2]xx:|", "211", 0, 0, "", "[5-2]xx", 0},
        {"[5-2]xx:|", "311", 3, 1, "[5-2]xx:", "", 0},
        // "*" and "#" are ordinary keys
        {"#xx:|", "#*1", 3, 1, "#xx:", "", 0},
        {"[0-9]x:|", "*1", 0, 0, "", "", 0},
        // empty plan, empty pieces
        {"", "123", 0, 0, "", "", 0},
        {"||0x:||", "01", 2, 1, "0x:", "", 0},
    };
    for (const dialling& c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " / " + c.number);
        fxo_channel ch{};
        int kind = -1;
        EXPECT_EQ(key_in(ch, c.plan, c.number, &kind), c.key);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(ch.match_plan.view(), c.plan_after);
        EXPECT_EQ(ch.match_prefix.view(), c.prefix_after);
        EXPECT_EQ(ch.match_exact, c.exact_after);
    }
}

TEST(Completion, WorkedExampleKeyByKey) {
    struct step {
        const char* digits;
        int result;
        const char* prefix;
    };
    const step steps[] = {
        {"0", 0, "0xxxxxxxxxx"},     {"07", 0, "0xxxxxxxxxx"},
        {"075", 0, "0xxxxxxxxxx"},   {"0755", 0, "0755xxxxxxxx"},
        {"07551234567", 0, "0755xxxxxxxx"},
        {"075512345678", 1, ""},
    };
    fxo_channel ch{};
    for (const step& s : steps) {
        SCOPED_TRACE(s.digits);
        EXPECT_EQ(match_dial_plan_rules(&ch, kWorkedPlan, s.digits), s.result);
        EXPECT_EQ(ch.match_prefix.view(), s.prefix);
    }
    EXPECT_EQ(ch.match_plan.view(), "0755xxxxxxxx:");
    EXPECT_TRUE(ch.match_rule.empty());
}

TEST(Completion, ExactFlagKeepsTheLastPieceUnexaminedUntilCleared) {
    const char* plan = "110|0xxx:";
    fxo_channel ch{};
    int kind = 0;
    EXPECT_EQ(key_in(ch, plan, "110", &kind), 0);
    EXPECT_EQ(ch.match_exact, 1);
    // Nobody cleared the flag: the last rule stays out of the check.
    EXPECT_EQ(key_in(ch, plan, "0123", &kind), 0);
    ch.match_exact = 0;
    EXPECT_EQ(key_in(ch, plan, "0123", &kind), 4);
    EXPECT_EQ(ch.match_plan.view(), "0xxx:");
}

TEST(Completion, LeavesMatchPlanAndExactToTheCaller) {
    fxo_channel ch{};
    ch.match_plan.assign("9:-9");
    ch.match_exact = 1;
    EXPECT_EQ(match_dial_plan_rules(&ch, "0xxxx:|", "01"), 0);
    EXPECT_EQ(ch.match_plan.view(), "9:-9");
    EXPECT_EQ(ch.match_exact, 1);
}

TEST(Completion, OverlongRulesAndPatterns) {
    // A rule longer than 127 characters still completes the number, but its copy is not
    // kept: dialling then uses the whole plan rather than a cut rule.
    const std::string action(130, '5');
    const std::string long_rule = "0xx:" + action;
    fxo_channel ch{};
    ch.match_plan.assign("stale");
    int kind = 0;
    EXPECT_EQ(key_in(ch, long_rule + "|", "012", &kind), 3);
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(ch.match_plan.empty());
    const std::string rule_127 = "0xx:" + std::string(123, '5');
    fxo_channel ch2{};
    EXPECT_EQ(key_in(ch2, rule_127 + "|", "012", &kind), 3);
    EXPECT_EQ(ch2.match_plan.view(), rule_127);

    // A pattern longer than 127 characters is skipped: it could not be recorded whole.
    std::string pattern = "0";
    for (int i = 0; i < 11; ++i) pattern += "[0123456789]";
    ASSERT_GT(pattern.size(), 127u);
    fxo_channel ch3{};
    EXPECT_EQ(key_in(ch3, pattern + ":|", "012345678901", &kind), 0);
    EXPECT_TRUE(ch3.match_prefix.empty());
    // ...while a short pattern of the same meaning completes at the 12th key.
    EXPECT_EQ(key_in(ch3, "0xxxxxxxxxxx:|", "012345678901", &kind), 12);
}

struct CompletionFromSettings : ::testing::Test {
    ata::test::sandbox sb;
    void SetUp() override { reset_digit_map(); }  // the map is process-wide
    fxo_channel ch{};
};

TEST_F(CompletionFromSettings, UsesTheLinesPlans) {
    ch.id = 1;  // settings of line 2
    ASSERT_EQ(setsyscfg("L2_V_DIGIT_MAP", "0xxx:|"), 0);
    ASSERT_EQ(setsyscfg("L2_P_DIGIT_MAP", "13xxxxxxxxx:|"), 0);
    ASSERT_EQ(setsyscfg("L1_P_DIGIT_MAP", "0xxx:|"), 0);
    // VoIP plan: the star rule and line 2's own rules.
    EXPECT_EQ(match_dial_rule(&ch, ch.id, "*", 1), 0);
    EXPECT_EQ(match_dial_rule(&ch, ch.id, "*1", 1), 0);
    EXPECT_EQ(match_dial_rule(&ch, ch.id, "*12", 1), 1);
    EXPECT_EQ(ch.match_plan.view(), "*xx:star_cmd");
    for (const char* d : {"0", "01", "012"}) EXPECT_EQ(match_dial_rule(&ch, ch.id, d, 1), 0);
    EXPECT_EQ(match_dial_rule(&ch, ch.id, "0123", 1), 1);
    // PSTN plan of line 2 does not know "0xxx" (that is line 1's).
    fxo_channel other{};
    other.id = 1;
    for (const char* d : {"0", "01", "012", "0123"}) EXPECT_EQ(match_dial_rule(&other, other.id, d, 0), 0);
    EXPECT_EQ(match_dial_rule(&other, other.id, "1", 0), 0);
    EXPECT_EQ(match_dial_rule(&other, other.id, "13", 0), 0);
    EXPECT_EQ(match_dial_rule(&other, other.id, "13912345678", 0), 1);
    // A changed setting counts at the next key.
    ASSERT_EQ(setsyscfg("L2_V_DIGIT_MAP", "0xx:|"), 0);
    fxo_channel third{};
    third.id = 1;
    EXPECT_EQ(match_dial_rule(&third, third.id, "0", 1), 0);
    EXPECT_EQ(match_dial_rule(&third, third.id, "01", 1), 0);
    EXPECT_EQ(match_dial_rule(&third, third.id, "012", 1), 1);
}

TEST_F(CompletionFromSettings, LoadedDigitMapComesAfterTheLinePlan) {
    sb.write_file("/tmp/digit_map", "755,4\n");
    load_digit_map();
    ASSERT_EQ(loaded_digit_map(), "0755xxxx:|");
    const std::string number = "07551234";
    int kind = 0;
    auto dial = [&](fxo_channel& c) {
        for (std::size_t i = 1; i <= number.size(); ++i)
            if (int r = match_dial_rule(&c, c.id, number.substr(0, i), 0); r != 0) {
                kind = r;
                return static_cast<int>(i);
            }
        return 0;
    };
    fxo_channel off{};
    EXPECT_EQ(dial(off), 0);  // setting missing
    ASSERT_EQ(setsyscfg("USE_LOADED_DIGIT_MAP", "1"), 0);
    fxo_channel on{};
    EXPECT_EQ(dial(on), 8);
    EXPECT_EQ(on.match_plan.view(), "0755xxxx:");
    // The map comes after the line plan: of two rules with the same pattern, the later one's
    // copy is what dialling applies.
    ASSERT_EQ(setsyscfg("L1_P_DIGIT_MAP", "0755xxxx:+9|"), 0);
    fxo_channel both{};
    EXPECT_EQ(dial(both), 8);
    EXPECT_EQ(both.match_plan.view(), "0755xxxx:");
    ASSERT_EQ(setsyscfg("USE_LOADED_DIGIT_MAP", "0"), 0);
    ASSERT_EQ(unsetsyscfg("L1_P_DIGIT_MAP"), 0);
    fxo_channel unset{};
    EXPECT_EQ(dial(unset), 0);
}

}  // namespace
