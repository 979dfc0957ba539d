// The VoIP and PSTN plans built from settings in the real store.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dialplan/dial_plan.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

struct Plans : ::testing::Test {
    ata::test::sandbox sb;

    void set(const std::vector<std::pair<const char*, std::string>>& rows) {
        for (const auto& [k, v] : rows) ASSERT_EQ(setsyscfg(k, v.c_str()), 0) << k;
    }
    static std::string voip(int32_t id) {
        line_plan_text b;
        b.assign("junk");
        get_voip_dial_plan(id, b);
        return std::string(b.view());
    }
    static std::string pstn(int32_t id) {
        line_plan_text b;
        b.assign("junk");
        get_pstn_dial_plan(id, b);
        return std::string(b.view());
    }
};

TEST_F(Plans, NoSettings) {
    EXPECT_EQ(voip(0), "*xx:star_cmd|");
    EXPECT_EQ(pstn(0), "");
    EXPECT_TRUE(sb.logged("dial_plan="));
    EXPECT_FALSE(sb.logged("prefix="));  // not an H.323 endpoint: no rules looked for
}

TEST_F(Plans, SingleModeExample) {
    set({{"ENDPOINT_TYPE", "H323"},
         {"H323_CONFIG_MODE", "SINGLE_MODE"},
         {"H323_PHONE_NUM", "8001"},
         {"H323_GW_PREFIX", "9"},
         {"L1_P_DIGIT_MAP", "0xxxxxxxxxx:"},
         {"L1_V_DIGIT_MAP", "0xxxxxxxxxx:|"}});
    EXPECT_EQ(pstn(0), "0xxxxxxxxxx:|8001:-8001|9:-9|");
    EXPECT_EQ(voip(0), "*xx:star_cmd|0xxxxxxxxxx:|");
    EXPECT_TRUE(sb.logged("prefix=8001:-8001|9:-9|"));
    EXPECT_TRUE(sb.logged("dial_plan=0xxxxxxxxxx:|8001:-8001|9:-9|"));
    // Another line has no maps of its own but the same single-mode rules.
    EXPECT_EQ(pstn(3), "8001:-8001|9:-9|");
    EXPECT_EQ(voip(3), "*xx:star_cmd|");

    // The plan rewrites as the stripping rules say.
    line_plan_text plan;
    get_pstn_dial_plan(0, plan);
    for (auto [in, out] : {std::pair{"98001234", "8001234"}, std::pair{"800155", "55"}}) {
        SCOPED_TRACE(in);
        ata::text<128> number;
        number.assign(in);
        EXPECT_EQ(dial_plan_matching(number, plan.view(), ""), 0);
        EXPECT_EQ(number.view(), out);
    }
}

TEST_F(Plans, ModesPickTheirOwnKeys) {
    set({{"ENDPOINT_TYPE", "H323"},
         {"H323_PHONE_NUM", "8001"},
         {"H323_GW_PREFIX", "9"},
         {"H323_LINE2_NUMBER", "2002"},
         {"H323_LINE2_GW_PREFIX", "7"},
         {"H323_L2_IN_G1", "1"},
         {"H323_GROUP1_NUMBER", "3003"},
         {"H323_GROUP1_GW_PREFIX", "6"}});
    struct row {
        const char* mode;  // null: missing
        const char* line1;
        const char* line2;
    };
    const row rows[] = {
        {"SINGLE_MODE", "8001:-8001|9:-9|", "8001:-8001|9:-9|"},
        {"LINE_MODE", "", "2002:-2002|7:-7|"},
        {"GROUP_MODE", "", "3003:-3003|6:-6|"},
        {"single_mode", "", "3003:-3003|6:-6|"},  // anything else is group mode
        {nullptr, "", "3003:-3003|6:-6|"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode ? r.mode : "(missing)");
        if (r.mode)
            ASSERT_EQ(setsyscfg("H323_CONFIG_MODE", r.mode), 0);
        else
            ASSERT_EQ(unsetsyscfg("H323_CONFIG_MODE"), 0);
        EXPECT_EQ(pstn(0), r.line1);
        EXPECT_EQ(pstn(1), r.line2);
    }
}

TEST_F(Plans, GroupOrderAndMembership) {
    set({{"ENDPOINT_TYPE", "H323"},
         // written out of order on purpose: the groups are taken 1 to 8
         {"H323_L1_IN_G5", "1"},
         {"H323_L1_IN_G2", "1"},
         {"H323_L1_IN_G3", "yes"},  // only "1" is membership
         {"H323_L1_IN_G4", "1"},    // a member group without values adds nothing
         {"H323_GROUP5_NUMBER", "555"},
         {"H323_GROUP5_GW_PREFIX", "5"},
         {"H323_GROUP3_NUMBER", "333"},
         {"H323_GROUP2_GW_PREFIX", "2"},
         {"H323_GROUP2_NUMBER", "222"},
         {"H323_GROUP4_NUMBER", ""}});
    EXPECT_EQ(pstn(0), "222:-222|2:-2|555:-555|5:-5|");
    EXPECT_EQ(pstn(1), "");  // line 2 is in no group
    EXPECT_TRUE(sb.logged("prefix="));
}

TEST_F(Plans, JoiningAndOtherEndpoints) {
    set({{"ENDPOINT_TYPE", "SIP"}, {"H323_CONFIG_MODE", "SINGLE_MODE"},
         {"H323_PHONE_NUM", "8001"}, {"L1_P_DIGIT_MAP", "0xxxxxxxxxx:"}});
    EXPECT_EQ(pstn(0), "0xxxxxxxxxx:");  // not H.323: the P map alone, as written
    set({{"ENDPOINT_TYPE", "H323"}, {"L1_P_DIGIT_MAP", "0xxxxxxxxxx:|"}});
    EXPECT_EQ(pstn(0), "0xxxxxxxxxx:|8001:-8001|");  // no doubled "|"
    // empty values count as missing
    set({{"L1_P_DIGIT_MAP", ""}, {"L1_V_DIGIT_MAP", ""}, {"H323_GW_PREFIX", ""}});
    EXPECT_EQ(pstn(0), "8001:-8001|");
    EXPECT_EQ(voip(0), "*xx:star_cmd|");
    // V maps are added as written, without a closing "|"
    set({{"L1_V_DIGIT_MAP", "0xxx:"}});
    EXPECT_EQ(voip(0), "*xx:star_cmd|0xxx:");
}

TEST_F(Plans, OverlongPlansAreCutAtRuleBoundaries) {
    std::string map;
    for (int i = 0; i < 25; ++i) map += "0123456789:|";  // 12 characters a rule
    set({{"L1_V_DIGIT_MAP", map}, {"L1_P_DIGIT_MAP", map}});
    // 13 + 20 rules = 253 characters; the 21st rule would pass 255.
    EXPECT_EQ(voip(0), "*xx:star_cmd|" + map.substr(0, 240));
    EXPECT_EQ(pstn(0), map.substr(0, 252));
    EXPECT_TRUE(sb.logged("FAILED"));

    // A P map that fills the plan leaves no room for the H.323 rules: both are whole or absent.
    set({{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"},
         {"H323_PHONE_NUM", "1"}, {"L1_P_DIGIT_MAP", map.substr(0, 240) + "0123:"}});
    EXPECT_EQ(pstn(0), map.substr(0, 240) + "0123:|1:-1|");
    set({{"L1_P_DIGIT_MAP", map.substr(0, 240) + "0123456789:"}});
    EXPECT_EQ(pstn(0), map.substr(0, 240) + "0123456789:|");
    // One long rule with no "|" at all is dropped entirely rather than cut.
    set({{"ENDPOINT_TYPE", "SIP"}, {"L1_P_DIGIT_MAP", std::string(300, '5')}});
    EXPECT_EQ(pstn(0), "");
}

TEST_F(Plans, OverlongH323RulesStopAtTheFirstThatDoesNotFit) {
    set({{"ENDPOINT_TYPE", "H323"}});
    for (int g = 1; g <= 8; ++g) {
        const std::string in = "H323_L1_IN_G" + std::to_string(g);
        const std::string num = "H323_GROUP" + std::to_string(g) + "_NUMBER";
        ASSERT_EQ(setsyscfg(in.c_str(), "1"), 0);
        // 25-character rules for groups 1 to 6; group 7 is short but comes after the cut.
        ASSERT_EQ(setsyscfg(num.c_str(), g <= 6 ? ("1234567890" + std::to_string(g)).c_str() : "7"),
                  0);
    }
    std::string want;
    for (int g = 1; g <= 5; ++g) {
        const std::string v = "1234567890" + std::to_string(g);
        want += v + ":-" + v + "|";
    }
    ASSERT_EQ(want.size(), 125u);
    EXPECT_EQ(pstn(0), want);

    h323_rules_text rules;
    rules.clear();
    get_default_dial_plan(0, rules);
    EXPECT_EQ(rules.view(), want);

    // A single value whose rule alone passes 127 characters adds nothing.
    set({{"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", std::string(63, '8')},
         {"H323_GW_PREFIX", "9"}});
    EXPECT_EQ(pstn(0), "");
    set({{"H323_PHONE_NUM", std::string(62, '8')}});
    EXPECT_EQ(pstn(0), std::string(62, '8') + ":-" + std::string(62, '8') + "|");
}

}  // namespace
