/*
 * Checks that fixed-size text cuts what does not fit, stays terminated and returns the resulting
 * length.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace {

TEST(Text, CutsAtCapacityNeverOverruns) {
    // The canary follows the text, so a write past its end changes it.
    struct guarded {
        ata::text<8> t;
        char canary[4] = {'C', 'C', 'C', 'C'};
    } g{};
    g.t.assign("0123456789");
    EXPECT_EQ(g.t, "0123456");
    g.t.format("%s-%d", "abc", 12345);
    EXPECT_EQ(g.t, "abc-123");
    g.t.assign("ab");
    // 2 + 8 characters are cut to 7, leaving room for the terminator.
    EXPECT_EQ(g.t.append("cdefghij"), 7u);
    EXPECT_EQ(g.t, "abcdefg");
    g.t.assign("x");
    EXPECT_EQ(g.t.appendf("%05d", 42), 6u);
    EXPECT_EQ(g.t, "x00042");
    EXPECT_EQ(std::string(g.canary, 4), "CCCC");
}

TEST(Text, EmptyViewsAndClear) {
    ata::text<16> t;
    t.assign("abc");
    // A default view has a null data pointer, not just length zero.
    t.append(std::string_view{});
    EXPECT_EQ(t, "abc");
    t.assign(std::string_view{});
    EXPECT_TRUE(t.empty());
    t.assign("abc");
    t.clear();
    // clear wipes the whole buffer, not only its first character.
    for (char c : t.buf) EXPECT_EQ(c, '\0');
    char raw[4];
    EXPECT_EQ(ata::copy_cut(raw, sizeof raw, "abcdef"), 3u);
    EXPECT_STREQ(raw, "abc");
    EXPECT_EQ(ata::copy_cut(raw, sizeof raw, std::string_view{}), 0u);
    EXPECT_STREQ(raw, "");
}

}  // namespace
