// Passwords masked in texts that leave the daemon.
#include "util/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

TEST(Secret, EveryOccurrenceIsMaskedLongestFirst) {
    struct row {
        const char* label;
        std::vector<std::string> secrets;
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {"no secrets", {}, "REBOOT pw", "REBOOT pw"},
        {"empty secrets count for nothing", {"", ""}, "abc", "abc"},
        {"every occurrence", {"pw"}, "pw xpwx pwpw", "**** x****x ********"},
        {"longest first", {"12", "1234"}, "a1234b12", "a****b****"},
        {"overlap taken from the left", {"aba"}, "ababa", "****ba"},
        {"whole text", {"s3cret"}, "s3cret", "****"},
        {"case counts", {"Pw"}, "pw PW Pw", "pw PW ****"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(ata::mask_secrets(r.text, r.secrets), r.want);
    }
    const std::string with_nul("a\0pw", 4);
    EXPECT_EQ(ata::mask_secrets(with_nul, std::vector<std::string>{"pw"}), std::string("a\0****", 6));
}

TEST(Secret, TheStoredPasswordsAreTheSecrets) {
    ata::test::sandbox sb;
    EXPECT_EQ(ata::mask_stored_secrets("s3cret 4711 0815"), "s3cret 4711 0815");
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "s3cret"), 0);
    ASSERT_EQ(setsyscfg("L1_FW_TO_PSTN_PASSWD", "4711"), 0);
    ASSERT_EQ(setsyscfg("L1_FW_TO_VOIP_PASSWD", "0815"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("s3cret 4711 0815 1234"), "**** **** **** 1234");
    // A line password counts by its first 31 characters: those alone are masked too.
    const std::string long_pw(40, '9');
    ASSERT_EQ(setsyscfg("L1_FW_TO_VOIP_PASSWD", long_pw.c_str()), 0);
    EXPECT_EQ(ata::mask_stored_secrets("x" + long_pw + "x"), "x****x");
    EXPECT_EQ(ata::mask_stored_secrets("x" + long_pw.substr(0, 31) + "x"), "x****x");
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", ""), 0);
    EXPECT_EQ(ata::mask_stored_secrets("s3cret"), "s3cret");
}

}  // namespace
