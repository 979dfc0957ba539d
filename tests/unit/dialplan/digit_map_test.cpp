// The digit-map file: conversion, loading under the root, and its use in plans.
#include <gtest/gtest.h>

#include <string>

#include "dialplan/dial_plan.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

std::string convert(std::string_view text) {
    dial_plan_text out;
    out.clear();
    const int n = parse_dial_plan(text, out);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return std::string(out.view());
}

TEST(DigitMapConversion, Table) {
    struct row {
        std::string_view file;
        const char* want;
    };
    const row rows[] = {
        {"755,8", "0755xxxxxxxx:|"},
        {"  0755 , 4", "0755xxxx:|"},
        {"13,0", "013:|"},
        {"9,0x3", "09xxx:|"},
        {"*xx:star_cmd|", "*xx:star_cmd|"},
        // a verbatim line without "|" runs into the next rule
        {"110\n755,8", "1100755xxxxxxxx:|"},
        // the last line converts with or without its newline
        {"755,8\n13,0", "0755xxxxxxxx:|013:|"},
        {"755,8\n13,0\n", "0755xxxxxxxx:|013:|"},
        {"\n\n755,2\n\n", "0755xx:|"},
        // counts: automatic base, zero, junk, out of range
        {"8,010", "08xxxxxxxx:|"},
        {"8,0X2", "08xx:|"},
        {"8,0x", "08:|"},
        {"8, \t3", "08xxx:|"},
        {"8,abc", "08:|"},
        {"8,", "08:|"},
        {"8,-1", "08:|"},
        {"8,+2", "08xx:|"},
        {"8,2147483648", "08:|"},
        {"8,99999999999999999999", "08:|"},
        {"8,3junk", "08xxx:|"},
        // the prefix: leading white space skipped, cut at a space, "0" put in front
        {",3", "0xxx:|"},
        {"\t 755,2", "0755xx:|"},
        {"0755 99,2", "0755xx:|"},
        {"   ,1", "0x:|"},
        {"5,1,2", "05x:|"},
        {"755,2\r\n13,1\r\n", "0755xx:|013x:|"},
        // the file is one C text: nothing after a NUL byte counts
        {std::string_view("755,2\n\0" "13,1\n", 12), "0755xx:|"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.file));
        EXPECT_EQ(convert(r.file), r.want);
    }
}

TEST(DigitMapConversion, OverflowStopsAtTheLastWholeRule) {
    // Each "1,1000" line is a rule of 1004 characters; eight fit into 8191, the ninth does
    // not, and nothing after it is taken even when it would fit.
    std::string file;
    for (int i = 0; i < 9; ++i) file += "1,1000\n";
    file += "2,1\n";
    const std::string out = convert(file);
    EXPECT_EQ(out.size(), 8u * 1004u);
    EXPECT_EQ(out.back(), '|');
    EXPECT_EQ(out.find("02x"), std::string::npos);

    // A count as large as 2^31-1 is refused without being spelt out.
    EXPECT_EQ(convert("755,2147483647\n13,1"), "");
    EXPECT_EQ(convert("13,1\n755,2147483647\n9,1"), "013x:|");

    // A verbatim piece in front of the rule that did not fit is dropped with it.
    EXPECT_EQ(convert("13,1\n110\n755,9000"), "013x:|");
    // A verbatim line that does not fit is cut back to the last complete rule.
    const std::string big = "13,8000\n" + std::string(150, '1') + ":|" + std::string(100, '2') + "|";
    const std::string cut = convert(big);
    EXPECT_EQ(cut.size(), 8005u + 152u);
    EXPECT_EQ(cut.back(), '|');
}

struct DigitMapFile : ::testing::Test {
    ata::test::sandbox sb;
    void SetUp() override { reset_digit_map(); }  // the map is process-wide
};

TEST_F(DigitMapFile, MissingFileLoadsNothingSilently) {
    load_digit_map();
    EXPECT_EQ(digit_map_is_loaded(), 0);
    EXPECT_TRUE(loaded_digit_map().empty());
    EXPECT_FALSE(sb.logged("No digit map loaded!"));
}

TEST_F(DigitMapFile, EmptyFileIsLoggedAndNotLoaded) {
    sb.write_file("/tmp/digit_map", "");
    load_digit_map();
    EXPECT_EQ(digit_map_is_loaded(), 0);
    EXPECT_TRUE(sb.logged("No digit map loaded!"));
    ASSERT_EQ(setsyscfg("USE_LOADED_DIGIT_MAP", "1"), 0);
    EXPECT_EQ(use_load_digit_map(), 0);
}

TEST_F(DigitMapFile, FailedReadCountsAsAnEmptyMap) {
    sb.mkdirs("/tmp/digit_map");  // opens, but reading a folder fails
    load_digit_map();
    EXPECT_EQ(digit_map_is_loaded(), 1);
    EXPECT_TRUE(loaded_digit_map().empty());
    EXPECT_TRUE(sb.logged("SYS ERROR"));
    EXPECT_FALSE(sb.logged("No digit map loaded!"));
}

TEST_F(DigitMapFile, LoadsTheFileUnderTheRoot) {
    sb.write_file("/tmp/digit_map", "*xx:star_cmd|\n755,8\n13,0");
    load_digit_map();
    EXPECT_EQ(digit_map_is_loaded(), 1);
    EXPECT_EQ(loaded_digit_map(), "*xx:star_cmd|0755xxxxxxxx:|013:|");
}

TEST_F(DigitMapFile, ReadsOnlyTheFirst4096Bytes) {
    // The verbatim line and its newline take 4095 bytes; of "13,2" only the "1" is read.
    const std::string line = std::string(4093, '5') + "|";
    sb.write_file("/tmp/digit_map", line + "\n13,2\n");
    load_digit_map();
    EXPECT_EQ(loaded_digit_map(), line + "1");
}

TEST_F(DigitMapFile, UseFollowsTheSettingAtEveryCall) {
    sb.write_file("/tmp/digit_map", "755,2\n");
    EXPECT_EQ(use_load_digit_map(), 0);
    ASSERT_EQ(setsyscfg("USE_LOADED_DIGIT_MAP", "1"), 0);
    EXPECT_EQ(use_load_digit_map(), 0);  // set, but nothing loaded yet
    load_digit_map();
    EXPECT_EQ(use_load_digit_map(), 1);
    for (const char* v : {"0", "11", " 1", "1 ", "yes", ""}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(setsyscfg("USE_LOADED_DIGIT_MAP", v), 0);
        EXPECT_EQ(use_load_digit_map(), 0);
    }
    ASSERT_EQ(unsetsyscfg("USE_LOADED_DIGIT_MAP"), 0);
    EXPECT_EQ(use_load_digit_map(), 0);
}

TEST_F(DigitMapFile, GetDigitMapPutsTheMapInFront) {
    dial_plan_text buf;
    buf.clear();
    EXPECT_EQ(get_digit_map(buf, "*xx:star_cmd|"), 13);
    EXPECT_EQ(buf.view(), "*xx:star_cmd|");  // no map: the plan alone

    sb.write_file("/tmp/digit_map", "755,2\n110");
    load_digit_map();
    EXPECT_EQ(get_digit_map(buf, "*xx:star_cmd|"), 24);
    EXPECT_EQ(buf.view(), "0755xx:|110*xx:star_cmd|");  // no separator is added
}

TEST_F(DigitMapFile, GetDigitMapCutsAtARuleBoundary) {
    // 8 rules of 1004 characters: 8032. Of a line plan of 203 more, two rules fit and the
    // third is dropped whole.
    std::string file;
    for (int i = 0; i < 8; ++i) file += "1,1000\n";
    sb.write_file("/tmp/digit_map", file);
    load_digit_map();
    ASSERT_EQ(loaded_digit_map().size(), 8032u);
    const std::string plan = std::string(100, '7') + "|" + std::string(40, '8') + "|" +
                             std::string(60, '9') + "|";
    dial_plan_text buf;
    buf.clear();
    const int n = get_digit_map(buf, plan);
    EXPECT_EQ(n, 8032 + 101 + 41);
    EXPECT_EQ(buf.view().substr(8032), plan.substr(0, 142));
    EXPECT_TRUE(sb.logged("FAILED"));
}

}  // namespace
