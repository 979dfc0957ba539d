// Passwords masked in texts that leave the daemon; compared in constant time.
#include "util/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

TEST(Secret, EveryOccurrenceIsMaskedLongestFirst) {
    struct row {
        const char* label;
        std::vector<std::string> secrets;
        const char* text;
        const char* want;
    };
    // With "1234" tried before "12", a1234b12 gives a****b****; the other order would leave
    // a****34b****. In ababa the match at 0 is consumed and the search goes on at "ba". The mask
    // is four stars whatever the secret's length.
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
    // The length is given because a plain literal would end at the NUL; masking must carry on past
    // it.
    const std::string with_nul("a\0pw", 4);
    EXPECT_EQ(ata::mask_secrets(with_nul, std::vector<std::string>{"pw"}), std::string("a\0****", 6));
}

}  // namespace
