// Rewriting a number at dial time: keep, strip and add actions, emptying, star commands.
#include <gtest/gtest.h>

#include <string>

#include "dialplan/dial_plan.hpp"
#include "sandbox.hpp"

namespace {

struct rewrite {
    std::string number;
    std::string plan;
    int result;
    std::string after;
};

void check(const rewrite& c, std::string_view preferred = "") {
    SCOPED_TRACE("'" + c.number + "' through '" + c.plan + "'");
    ata::text<128> number;
    number.assign(c.number);
    EXPECT_EQ(dial_plan_matching(number, c.plan, preferred), c.result);
    EXPECT_EQ(number.view(), c.after);
}

TEST(Rewrite, WorkedExamples) {
    const rewrite cases[] = {
        {"9075512345678", "*xx:star_cmd|9:-9|", 0, "075512345678"},
        {"*12", "*xx:star_cmd|9:-9|", 2, "*12"},
        {"12345", "0xxx:|", 0, "12345"},
        {"12345", "0xxx:", -1, "12345"},
        {"0234", "0[1-9]xx:+86|", 0, "860234"},
        {"110", "110:x|", 0, ""},
        {"9123", "9:-8|9x.:-9|", 0, "123"},
        {"07551", "0755", 0, "07551"},
    };
    for (const rewrite& c : cases) check(c);
}

TEST(Rewrite, ActionForms) {
    const rewrite cases[] = {
        // keep
        {"123", "12:12", 0, "123"},
        {"123", "12:13", -1, "123"},
        {"123", "1:", 0, "123"},
        // strip
        {"9123", "9:-9", 0, "123"},
        {"9123", "9:-8", -1, "9123"},
        {"9123", "9:-", 0, "9123"},
        {"9123", "9:-9123", 0, ""},
        // add
        {"123", "1:+86", 0, "86123"},
        {"0755", "0:-0+86", 0, "86755"},
        {"0755", "0:+86-0", 0, "86755"},
        {"0755", "0:-1+86", -1, "0755"},
        // keep with add and strip
        {"0755", "0:07+86", 0, "860755"},
        {"0755", "0:07-075", 0, "0755"},
        {"0712", "0:07-075", -1, "0712"},
        {"0755", "0:07+86-075", 0, "860755"},
        {"0712", "0:07+86-075", -1, "0712"},
        // "+" after a "-" that is not first belongs to the strip text
        {"145", "1:1-1+4", -1, "145"},
        {"1+45", "1:1-1+4", 0, "1+45"},
        {"55", "5:+0+1", 0, "0+155"},
        {"9123", "9:-9+0+1", 0, "0+1123"},
        // emptying and star commands, tried when the forms above reject
        {"110", "110:X", 0, ""},
        {"110", "110:x123", 0, ""},
        {"*12", "*xx:STAR_CMD", 2, "*12"},
        {"*12", "*xx:Star_Cmd_extra", 2, "*12"},
        {"*12", "*xx:star_cm", -1, "*12"},
        // a rule without ":" has no pattern test
        {"555", "+86", 0, "86555"},
        {"555", "x", 0, ""},
        {"555", "star_cmd", 2, "555"},
    };
    for (const rewrite& c : cases) check(c);
}

TEST(Rewrite, PatternKinds) {
    const rewrite cases[] = {
        // the star rule of every VoIP plan
        {"*12", "*xx:star_cmd|", 2, "*12"},
        {"*1", "*xx:star_cmd|", 0, "*1"},
        {"*123", "*xx:star_cmd|", 0, "*123"},
        {"12", "*xx:star_cmd|", 0, "12"},
        // sets without wildcards act as a prefix; with one the length must match
        {"0755", "0[1-9]:+9", 0, "90755"},
        {"0755", "0[1-9]x:+9", -1, "0755"},
        {"075", "0[1-9]x:+9", 0, "9075"},
        // "T" stops the number, "." lets it go on
        {"123", "12xT:-1", 0, "23"},
        {"1234", "12xT:-1", -1, "1234"},
        {"91", "9x.:-9", 0, "1"},
        {"91234", "9x.:-9", 0, "1234"},
        {"9", "9x.:-9", -1, "9"},
        // "." or "T" without "x", "X" or "[" is literal
        {"9123", "9.:-9", -1, "9123"},
        {"9.12", "9.:-9", 0, ".12"},
        // an empty pattern takes every number
        {"123", ":+0", 0, "0123"},
        // broken sets never match
        {"01", "0[12:+9", -1, "01"},
        {"-1", "[5-]x:+9", 0, "9-1"},
        {"61", "[5-]x:+9", -1, "61"},
        // the first rule that takes the number wins; later rules are not looked at
        {"0755", "0:+1|0:+2|", 0, "10755"},
        {"0755", "1:+1|0:+2|", 0, "20755"},
        // empty plans and empty rules
        {"123", "", -1, "123"},
        {"123", "|", 0, "123"},
        {"123", "1:-2|", 0, "123"},
        {"123", "1:-2", -1, "123"},
    };
    for (const rewrite& c : cases) check(c);
}

TEST(Rewrite, PreferredRuleIsTheOnlyOneTried) {
    // The whole plan would strip the 9; the preferred rule rejects the number.
    check({"9123", "9:-9|", -1, "9123"}, "0xxx:");
    check({"0123", "9:-9|", 0, "90123"}, "0xxx:+9");
    check({"9123", "9:-9|", 0, "123"}, "");
    check({"9123", "", 0, "123"}, "9:-9");
    check({"*12", "", 2, "*12"}, "*xx:star_cmd");
}

TEST(Rewrite, Logs) {
    ata::test::sandbox sb;
    ata::text<128> number;
    number.assign("*12");
    EXPECT_EQ(dial_plan_matching(number, "*xx:star_cmd|", ""), 2);
    EXPECT_TRUE(sb.logged("dial plan: *xx:star_cmd| input: *12"));
    // the star action is first refused as a keep text, then recognised
    EXPECT_EQ(sb.count_logged("CHECK POINT"), 1);
    EXPECT_TRUE(sb.logged("star cmd"));

    sb.logs.clear();
    EXPECT_EQ(dial_plan_matching(number, "", ""), -1);
    EXPECT_TRUE(sb.logs.empty());
    EXPECT_EQ(dial_plan_matching(number, "0xxx:|", ""), 0);  // rejected by its pattern: silent
    EXPECT_EQ(sb.count_logged("CHECK POINT"), 0);
}

TEST(Rewrite, ResultsThatWouldNotFitAreRefused) {
    ata::test::sandbox sb;
    // 125 digits with 2 put in front fill the 127 characters exactly; 126 would pass them.
    check({std::string(125, '5'), "5:+86", 0, "86" + std::string(125, '5')});
    check({std::string(126, '5'), "5:+86", -1, std::string(126, '5')});
    EXPECT_TRUE(sb.logged("FAILED"));
    // Refusal moves on to the next rule, here the empty one that dials the number unchanged.
    check({std::string(126, '5'), "5:+86|", 0, std::string(126, '5')});

    // A raw buffer smaller than the channel's: its own size is the limit.
    char small[8] = "12345";
    EXPECT_EQ(dial_plan_matching(small, sizeof small, "1:+999", ""), -1);
    EXPECT_STREQ(small, "12345");
    EXPECT_EQ(dial_plan_matching(small, sizeof small, "1:+99", ""), 0);
    EXPECT_STREQ(small, "9912345");
    EXPECT_EQ(dial_plan_matching(nullptr, 0, "1:+9", ""), -1);
}

TEST(Rewrite, OverlongActionsAndPatternsAreRefused) {
    ata::test::sandbox sb;
    // Actions up to 255 characters are applied; a longer one rejects the number.
    check({"110", "110:x" + std::string(254, 'y'), 0, ""});
    check({"110", "110:x" + std::string(255, 'y'), -1, "110"});
    check({"110", "x" + std::string(255, 'y'), -1, "110"});  // whole rule as action
    // Patterns up to 255 characters are matched; a longer one rejects the number.
    const std::string set253 = "[" + std::string(253, '1') + "]";
    check({"1", set253 + ":+9", 0, "91"});
    check({"1", "[" + std::string(254, '1') + "]:+9", -1, "1"});
    EXPECT_TRUE(sb.logged("FAILED"));
}

}  // namespace
