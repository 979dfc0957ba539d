// The shared readers' helpers: case-blind only for letters, nothing read past the view, and
// each cut taking exactly its set from its end.
#include <gtest/gtest.h>

#include <string_view>

#include "util/text_view.hpp"

namespace {

using namespace std::string_view_literals;

TEST(text_view, prefix_and_word_ignore_the_case_of_letters_only) {
    struct row {
        const char* label;
        std::string_view s, p;
        bool starts, equal;
    };
    // '@' and '`', like '[' and '{', differ only in the bit 0x20 that separates upper from lower
    // case letters, so folding that bit without checking for a letter would make them equal. The
    // cut view has a D in memory just behind its end, which would match if it were read.
    const row rows[] = {
        {"same case", "+CMTI: \"SM\",3", "+CMTI:", true, false},
        {"other case", "+cmti: \"SM\",3", "+CMTI:", true, false},
        {"whole word", "No Carrier", "NO CARRIER", true, true},
        {"shorter than the prefix", "+CM", "+CMTI:", false, false},
        {"empty prefix", "OK", "", true, false},
        {"'@' is no upper '`'", "@", "`", false, false},
        {"'[' is no upper '{'", "[", "{", false, false},
        {"a NUL does not end the compare", "A\0X"sv, "A\0T"sv, false, false},
        {"view cut before the rest", std::string_view("ATD", 2), "ATD", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(ata::starts_nocase(r.s, r.p), r.starts);
        EXPECT_EQ(ata::equal_nocase(r.s, r.p), r.equal);
    }
}

TEST(text_view, cuts_take_their_set_from_their_end_only) {
    // Any run of CR and LF at the end goes, not just one pair. In the next case the final space
    // stops the cut at once.
    EXPECT_EQ(ata::without_line_end("OK\r\n\r"), "OK");
    EXPECT_EQ(ata::without_line_end("\r\nOK "), "\r\nOK ");
    EXPECT_EQ(ata::trim_end("356938035643809 \r\n", "\r\n "), "356938035643809");
    EXPECT_EQ(ata::trim_start("\t 5,1", " \t"), "5,1");
    EXPECT_EQ(ata::trim_space("\v\f SIM800 R14.18\r\n"), "SIM800 R14.18");
    EXPECT_EQ(ata::trim_space(" \t\r\n"), "");
    // Holds at compile time, so equal_nocase has to stay constexpr.
    static_assert(ata::equal_nocase("busy", "BUSY"));
}

}  // namespace
