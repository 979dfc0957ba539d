// Values and keys checked against the settings table: what syscfg refuses and what the daemon
// warns about at start-up.
#include <gtest/gtest.h>
#include <string>

#include "settings/table.hpp"
#include "platform/settings.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// The daemon's table, as its composition root installs it.
[[maybe_unused]] const bool kTableInstalled = (install_all_settings(), true);

// One value tried on one key. The key is a concrete one, looked up with match_setting, so
// STATUS_LINE7 stands here for the row STATUS_LINE%d.
struct value_case {
    const char* key;
    const char* value;
    const char* refused;  // null: taken; else the reason given
};

// Many cases sit on the edge of a range or of strtoul's habits. "011" is octal 9, one past the top
// of 0..8, and in "099" the 9 is no octal digit. strtoul itself would skip the blank in " 4" and
// wrap "-1" round to a huge number, yet both must be refused. Whether an empty value is taken
// depends on the row: GSM_ST takes it, TELPORT refuses it with a reason of its own. REBOOT_TIME
// takes 1440 as minutes, while 24:00 is judged as a time of day and refused.
const value_case kValues[] = {
    // unsigned MIN..MAX, as strtoul base 0 reads it
    {"TELPORT", "0", nullptr},
    {"TELPORT", "8", nullptr},
    {"TELPORT", "0x8", nullptr},
    {"TELPORT", "010", nullptr},  // octal 8
    {"TELPORT", "011", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "9", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "-1", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "4x", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", " 4", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "099", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "99999999999999999999999", "not a number from 0 to 8 (decimal, 0x hexadecimal or 0 octal)"},
    {"TELPORT", "", "empty"},
    {"O_L3_LED", "0xff", nullptr},
    {"O_L3_LED", "256", "not a number from 0 to 255 (decimal, 0x hexadecimal or 0 octal)"},
    // number MIN..MAX and number
    {"SMS_DIAL_ENABLE", "0", nullptr},
    {"SMS_DIAL_ENABLE", "+3", nullptr},
    {"SMS_DIAL_ENABLE", "-1", "not a number from 0 to 3"},
    {"SMS_DIAL_ENABLE", "3.0", "not a number from 0 to 3"},
    {"DTMF_MIN_T_GAP", "19", "not a number from 20 to 100"},
    {"L1_DISABLE_OUT", "-2147483649", nullptr},  // read saturating: any size is a number
    {"L1_DISABLE_OUT", "", nullptr},
    {"L1_DISABLE_OUT", "yes", "not a decimal number"},
    {"GSM_ST", "", nullptr},
    {"GSM_ST", "32", "not a number from 0 to 31"},
    // one of
    {"ENDPOINT_TYPE", "H323", nullptr},
    {"ENDPOINT_TYPE", "", nullptr},
    {"ENDPOINT_TYPE", "SIP ", "not one of SIP, H323"},
    {"STATUS_LINE0", "DOWN", nullptr},
    {"STATUS_LINE7", "UP", "not one of LOGIN, LOGOUT, DOWN"},
    // addresses
    {"@eth0_ip", "10.1.2.3", nullptr},
    {"@eth0_ip", "", nullptr},
    {"@wlan0_ip", "10.1.2.3", nullptr},
    {"@eth0_ip", "10.1.2", "not an IPv4 address a.b.c.d"},
    {"@eth0_ip", "10.1.2.3.4", "not an IPv4 address a.b.c.d"},
    {"@eth0_ip", "1.2.3.0400", "not an IPv4 address a.b.c.d"},
    {"GROUP_SVR", "192.168.0.9", nullptr},
    {"GROUP_SVR", "192.168.0.9:45001", nullptr},
    {"GROUP_SVR", "192.168.0.9:65536", "not an IPv4 address a.b.c.d or a.b.c.d:port"},
    {"GROUP_SVR", "server.local", "not an IPv4 address a.b.c.d or a.b.c.d:port"},
    // time of day or minutes
    {"REBOOT_TIME", "4:00", nullptr},
    {"REBOOT_TIME", "23:59", nullptr},
    {"REBOOT_TIME", "1440", nullptr},
    {"REBOOT_TIME", "", nullptr},
    {"SIM_PIN", "1234", nullptr},
    {"SIM_PIN", "12345678", nullptr},
    {"SIM_PIN", "", nullptr},
    {"SIM_PIN", "123", "4 to 8 digits wanted"},
    {"SIM_PIN", "123456789", "4 to 8 digits wanted"},
    {"SIM_PIN", "12 4", "4 to 8 digits wanted"},
    {"SIM_PIN", "1234\r\nATD1", "4 to 8 digits wanted"},
    {"REBOOT_TIME", "24:00", "not a time of day H:M (0..23:0..59)"},
    {"REBOOT_TIME", "4:000", "not a time of day H:M (0..23:0..59)"},
    {"REBOOT_TIME", "-5", "not a time of day H:M or a number of minutes"},
    // text
    {"L1_FW_TO_VOIP_PASSWD", "", nullptr},
    {"SMS_PREFIX", "any thing | at all", nullptr},
};

TEST(settings_check, values_against_their_types) {
    for (const value_case& c : kValues) {
        // All cases share the assertions below, so the trace is what tells which pair failed.
        SCOPED_TRACE(std::string(c.key) + "=\"" + c.value + "\"");
        const ata::setting_def* def = ata::match_setting(c.key);
        // The row is dereferenced below, so a key without one ends the whole test here and the
        // cases after it do not run.
        ASSERT_NE(def, nullptr);
        std::string why;
        const bool ok = ata::setting_value_ok(*def, c.value, &why);
        // A null reason means the value must be taken; if it is refused after all, the reason in
        // why is printed.
        if (c.refused == nullptr) {
            EXPECT_TRUE(ok) << why;
        } else {
            EXPECT_FALSE(ok);
            // The reason is compared whole, so a change of wording in the checker has to be made
            // in the table above too.
            EXPECT_EQ(why, c.refused);
        }
    }
}

// A %d in a row's key stands for one or more digits: L12 matches, while Lx and a bare STATUS_LINE
// do not. A %s needs at least one character, so "@_ip" has no row. Case counts, and a misspelt key
// gets no row here; finding the likely one is left to nearest_setting.
TEST(settings_check, concrete_keys_find_their_rows) {
    const struct {
        const char* key;
        const char* row;  // null: no row
    } cases[] = {
        {"TELPORT", "TELPORT"},
        {"L1_FW_NUM_TO_VOIP", "L%d_FW_NUM_TO_VOIP"},
        {"L12_FW_NUM_TO_VOIP", "L%d_FW_NUM_TO_VOIP"},
        {"H323_L2_IN_G10", "H323_L%d_IN_G%d"},
        {"STATUS_LINE0", "STATUS_LINE%d"},
        // A row of its own wins over a format that also matches it.
        {"L1_T_FW_NUM_TO_PSTN", "L1_T_FW_NUM_TO_PSTN"},
        {"@eth0_ip", "@eth0_ip"},
        {"@br-lan.1_ip", "@%s_ip"},
        {"L_FW_NUM_TO_VOIP", nullptr},
        {"Lx_FW_NUM_TO_VOIP", nullptr},
        {"STATUS_LINE", nullptr},
        {"@_ip", nullptr},
        {"TELPROT", nullptr},
        {"telport", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const ata::setting_def* def = ata::match_setting(c.key);
        if (c.row == nullptr) {
            // The streamed text is evaluated only when the expectation fails, and then def is not
            // null, so reading def->key does no harm.
            EXPECT_EQ(def, nullptr) << def->key;
            continue;
        }
        ASSERT_NE(def, nullptr) << "no row";
        // The row holds the format, not the concrete key: L12_FW_NUM_TO_VOIP must give
        // L%d_FW_NUM_TO_VOIP.
        EXPECT_STREQ(def->key, c.row);
    }
}

// Swapped letters (TELPROT), a missing letter (TELPRT) and wrong case (telport) still lead to the
// row. For a numbered key the answer is the row's format, so L2_FW_NUM_TO_VIOP gives
// L%d_FW_NUM_TO_VOIP. A key that resembles no row must give null rather than a far-fetched guess.
TEST(settings_check, a_typing_mistake_finds_the_meant_setting_and_a_stranger_none) {
    const struct {
        const char* typed;
        const char* meant;  // null: nothing close
    } cases[] = {
        {"TELPROT", "TELPORT"},
        {"TELPRT", "TELPORT"},
        {"telport", "TELPORT"},
        {"L2_FW_NUM_TO_VIOP", "L%d_FW_NUM_TO_VOIP"},
        {"GSM_BNAD", "GSM_BAND"},
        {"MY_OWN_SETTING", nullptr},
        {"WEB_ADMIN_PORT", nullptr},
        {"X", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const ata::setting_def* near = ata::nearest_setting(c.typed);
        if (c.meant == nullptr) {
            // As above, near->key is read only when a row was found against expectation.
            EXPECT_EQ(near, nullptr) << near->key;
            continue;
        }
        ASSERT_NE(near, nullptr);
        EXPECT_STREQ(near->key, c.meant);
    }
}

// The type is a text in the table's row, so a slip in it compiles; setting_type_known is what
// notices it.
TEST(settings_check, types_the_checker_does_not_understand_are_named) {
    for (const char* t : {"text", "number", "number 0..8 or empty", "unsigned 0..255", "one of A|B",
                          "ipv4", "ipv4[:port] or empty", "H:M or minutes or empty"})
        EXPECT_TRUE(ata::setting_type_known(t)) << t;
    // Refused are unknown words (integer, ipv6), an empty type, bounds in the wrong order (8..0),
    // a negative bound for unsigned, and a range without its upper end.
    for (const char* t : {"", "integer", "number 8..0", "unsigned -1..4", "number 0..", "ipv6"})
        EXPECT_FALSE(ata::setting_type_known(t)) << t;
}

// At start-up the daemon names each stored value it cannot use, once, and nothing else.
TEST(settings_check, start_up_warns_once_for_each_unusable_stored_value) {
    ata::test::sandbox box;
    ASSERT_EQ(setsyscfg("TELPORT", "abc"), 0);
    ASSERT_EQ(setsyscfg("GROUP_SVR", "10.0.0.1:99999"), 0);
    ASSERT_EQ(setsyscfg("L2_FW_NUM_TO_VOIP", "801"), 0);
    ASSERT_EQ(setsyscfg("SMS_DIAL_ENABLE", "2"), 0);
    ASSERT_EQ(setsyscfg("INTEGRATOR_OWN", "whatever"), 0);  // not the daemon's: not its business
    // Only lines logged from here on are looked at, so whatever the sandbox or the writes above
    // logged does not count.
    const size_t before = box.logs.size();
    // The result is the number of unusable values. Of the five stored, only TELPORT and GROUP_SVR
    // count: 801 and 2 suit their rows, and INTEGRATOR_OWN has no row.
    EXPECT_EQ(ata::warn_unusable_settings(), 2);
    std::vector<std::string> lines(box.logs.begin() + static_cast<long>(before), box.logs.end());
    // The lines are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(lines.size(), 2u);
    // GROUP_SVR is expected first although TELPORT was stored first: the warnings do not follow
    // the order of the writes.
    EXPECT_NE(lines[0].find(" fail "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("FAILED: stored setting GROUP_SVR=\"10.0.0.1:99999\" not usable: not an "
                            "IPv4 address a.b.c.d or a.b.c.d:port"),
              std::string::npos)
        << lines[0];
    // Only the beginning of the reason is looked for; its full wording is checked with kValues.
    EXPECT_NE(lines[1].find("FAILED: stored setting TELPORT=\"abc\" not usable: not a number from 0 to 8"),
              std::string::npos)
        << lines[1];
}

}  // namespace
