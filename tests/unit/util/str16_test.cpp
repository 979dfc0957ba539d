/*
 * Checks the 16-bit string helpers, which store a character as two bytes, low byte first, along
 * with a length-aware compare and a hash.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "util/str16.hpp"

namespace {

TEST(Str16, WidenCopyCompareDuplicate) {
    unsigned char buf[16];
    // The filler makes a missing terminator or high byte visible.
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(strto16bit(buf, "AB"), 2);
    const unsigned char want[] = {65, 0, 66, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(strlen16bit(buf), 2);

    unsigned char a[8], b[8], odd[9];
    strto16bit(a, "A");
    strto16bit(b, "AB");
    // The strings differ at the second unit: the terminator 0 minus 'B' (66).
    EXPECT_EQ(strcmp16bit(a, b), -66);
    EXPECT_EQ(strcmp16bit(b, b), 0);
    strcpy16bit(odd + 1, b);  // any alignment
    EXPECT_EQ(strcmp16bit(odd + 1, b), 0);
    void* dup = strdup16bit(b);
    EXPECT_EQ(strcmp16bit(dup, b), 0);
    std::free(dup);

    const unsigned char high[] = {0x00, 0xFF, 0, 0};  // 0xFF00 compares unsigned
    EXPECT_GT(strcmp16bit(high, b), 0);
}

TEST(Str16, QuickCompare) {
    // Two empty strings count as not equal, unlike with strcmp. The last row has equal lengths and
    // equal end characters, so only the middle tells them apart.
    struct row { const char* a; int al; const char* b; int bl; bool equal; };
    const row cases[] = {
        {"abc", 3, "abd", 3, false}, {"abc", 3, "abcd", 4, false}, {"abc", 3, "abc", 3, true},
        {"", 0, "", 0, false},       {"ab", 2, "ab", 2, true},     {"axxxb", 5, "ayxxb", 5, false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        EXPECT_EQ(qnstrcmp(c.a, c.al, c.b, c.bl) == 0, c.equal);
    }
    EXPECT_EQ(qnstrcmp("abc", 3, "abcd", 4), -1);
}

TEST(Str16, R5Hash) {
    // 'a' is 97: (97 * 16 + 97 / 16) * 11 = (1552 + 6) * 11 = 17138. The hash stops at the
    // terminator although 10 is allowed.
    EXPECT_EQ(r5_hash("a", 10), 17138);
    EXPECT_EQ(r5_hash("", 10), 0);
    EXPECT_EQ(r5_hash("abc", 0), 0);
    // A negative length means up to the terminator.
    EXPECT_EQ(r5_hash("ab", 1), r5_hash("a", -1));
    // Bytes above 127 count as negative values.
    EXPECT_EQ(r5_hash("\xff", -1), (0 - 16 - 1) * 11);
}

}  // namespace
