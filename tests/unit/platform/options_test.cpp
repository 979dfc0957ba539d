// The one command-line parser of ata, syscfg and atasim: values given both ways, operands,
// "--", abbreviations and every kind of usage error.
#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "platform/options.hpp"

namespace {

// Checks parse_args and options_help against one small option table. Each table case gives the
// words and the operand mode, and render turns the result into a single string, so options, order,
// operands or the error are compared in one step. Separate tests cover what that string cannot
// show: lookups by name, repeated parses and the help layout. An entry with 0 has no short form,
// one with a null value name is a flag, and the two names starting with "no-" make "--no"
// ambiguous.
constexpr ata::option_def kDefs[] = {
    {"root", 0, "DIR", "the root"},
    {"lines", 'n', "N", "number of lines"},
    {"quiet", 'q', nullptr, "say nothing"},
    {"help", 'h', nullptr, "show this text"},
    {"no-dsp", 0, nullptr, "no DSP"},
    {"no-gpio", 0, nullptr, "no GPIO"},
};

// "name=value" for each option in order, then "| operand" for each operand; or "error: ...".
std::string render(const ata::parsed_args& p) {
    // A failed parse shows its error alone, so options read before the error do not appear in the
    // result.
    if (!p.ok()) return "error: " + p.error;
    std::string out;
    // The name comes from the table entry and not from the typed word, so "-n3" renders as
    // "lines=3" and "--ro R" as "root=R". An option that takes a value keeps its "=" even when the
    // value is empty, which sets "root=" apart from a flag.
    for (const ata::option_value& o : p.options)
        out += std::string(o.def->name) + (o.def->value != nullptr ? "=" + o.value : "") + " ";
    // Operands come after all options wherever they stood: "a.scn --quiet b" gives "quiet | a.scn
    // | b".
    for (const std::string& w : p.operands) out += "| " + w + " ";
    // Each item ends with a space, so the last one is cut. The check is needed because pop_back on
    // an empty string is undefined, and a parse of no words gives one.
    if (!out.empty()) out.pop_back();
    return out;
}

// The label also becomes part of the test name, so two labels must still differ after their
// punctuation and spaces have turned into underscores.
struct parse_case {
    const char* label;
    std::vector<std::string> args;
    ata::operand_mode mode;
    const char* want;
};

using ata::operand_mode;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case. Failures then show the label instead of raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.label; }

// The mode decides how words after the first operand are read. With stop_at_first, "-1" and
// "--root" after "set" stay operands, and even "--bogus" after "get" is no error.
const parse_case kCases[] = {
    {"nothing", {}, operand_mode::anywhere, ""},
    {"value as the next word", {"--root", "/tmp/r"}, operand_mode::anywhere, "root=/tmp/r"},
    {"value after =", {"--root=/tmp/r"}, operand_mode::anywhere, "root=/tmp/r"},
    {"value after = holding =", {"--root=/a=b"}, operand_mode::anywhere, "root=/a=b"},
    {"empty value after =", {"--root="}, operand_mode::anywhere, "root="},
    {"value that begins with a dash", {"--root", "-x"}, operand_mode::anywhere, "root=-x"},
    {"short form with its value", {"-n", "3"}, operand_mode::anywhere, "lines=3"},
    {"short form glued to its value", {"-n3"}, operand_mode::anywhere, "lines=3"},
    {"short flags combined", {"-qh"}, operand_mode::anywhere, "quiet help"},
    {"unambiguous abbreviation", {"--ro", "R", "--qu"}, operand_mode::anywhere, "root=R quiet"},
    {"repeated option kept in order", {"--lines", "1", "--lines=2"}, operand_mode::anywhere,
     "lines=1 lines=2"},
    {"operands mixed with options", {"a.scn", "--quiet", "b"}, operand_mode::anywhere,
     "quiet | a.scn | b"},
    {"double dash ends the options", {"--quiet", "--", "--root", "-q"}, operand_mode::anywhere,
     "quiet | --root | -q"},
    {"lone dash is an operand", {"-"}, operand_mode::anywhere, "| -"},
    {"stop at the first operand", {"--quiet", "set", "KEY", "-1", "--root", "x"},
     operand_mode::stop_at_first, "quiet | set | KEY | -1 | --root | x"},
    {"stop mode still reads options first", {"--root=R", "-q", "get"}, operand_mode::stop_at_first,
     "root=R quiet | get"},
    // Usage errors: everything parsed so far is dropped, the message names the option.
    {"unknown long option", {"--verbose"}, operand_mode::anywhere, "error: unknown option --verbose"},
    {"unknown long option with a value", {"--colour=red"}, operand_mode::anywhere,
     "error: unknown option --colour"},
    {"unknown short option", {"-x"}, operand_mode::anywhere, "error: unknown option -x"},
    {"ambiguous abbreviation", {"--no"}, operand_mode::anywhere,
     "error: ambiguous option --no (--no-dsp, --no-gpio)"},
    {"missing value at the end", {"--quiet", "--root"}, operand_mode::anywhere,
     "error: option --root needs a value (DIR)"},
    {"missing value of a short form", {"-n"}, operand_mode::anywhere,
     "error: option --lines (-n) needs a value (N)"},
    {"value given to a flag", {"--help=yes"}, operand_mode::anywhere,
     "error: option --help takes no value"},
    {"error after an operand in stop mode is no error", {"get", "--bogus"},
     operand_mode::stop_at_first, "| get | --bogus"},
};

class options_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(options_parse, gives_the_options_and_operands_or_the_usage_error) {
    const parse_case& c = GetParam();
    EXPECT_EQ(render(ata::parse_args(c.args, kDefs, c.mode)), c.want);
}

INSTANTIATE_TEST_SUITE_P(table, options_parse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<parse_case>& i) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "value after =" becomes "value_after__".
                             std::string n = i.param.label;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(options, a_second_parse_starts_afresh_and_last_value_wins) {
    // getopt keeps its position in globals: a program parses a global and then a sub-command
    // line, and tests parse many; each parse must begin at its own first word.
    ata::parsed_args a = ata::parse_args({"--quiet", "--bogus"}, kDefs, operand_mode::anywhere);
    // This parse stops at "--bogus" after it has read "--quiet"; the check for "quiet" on the
    // second result shows that nothing carried over.
    EXPECT_FALSE(a.ok());
    ata::parsed_args b = ata::parse_args({"--root", "A", "--root", "B", "x"}, kDefs,
                                         operand_mode::anywhere);
    ASSERT_TRUE(b.ok()) << b.error;
    // Both uses of the option are kept and counted, while value gives the last one.
    EXPECT_EQ(b.count("root"), 2);
    ASSERT_NE(b.value("root"), nullptr);
    EXPECT_EQ(*b.value("root"), "B");
    // An option that was not given yields null, which differs from one given with an empty value.
    EXPECT_EQ(b.value("lines"), nullptr);
    EXPECT_FALSE(b.has("quiet"));
    EXPECT_EQ(b.operands, std::vector<std::string>{"x"});
}

TEST(options, help_lists_every_option_with_its_value_aligned) {
    const std::string help = ata::options_help(kDefs);
    // Takes the first line with its newline and compares it whole. The six leading spaces fill the
    // place of "  -n, ", as this option has no short form.
    EXPECT_EQ(help.substr(0, help.find('\n') + 1), "      --root DIR  the root\n");
    // The descriptions share one column, two spaces past the widest entry: "--root DIR" has 10
    // characters and 2 spaces, "--lines N" 9 and 3, "--help" 6 and 6.
    EXPECT_NE(help.find("  -n, --lines N   number of lines\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  -h, --help      show this text\n"), std::string::npos) << help;
}

}  // namespace
