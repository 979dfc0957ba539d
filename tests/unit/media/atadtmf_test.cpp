// The atadtmf tool on the committed recording (spandsp's generator keyed "2580#*A7", 70 ms on,
// 90 ms off): both detectors, both laws, standard input, and its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.hpp"

namespace {

const std::string kTool = std::string(ATA_BINARY_DIR) + "/atadtmf";
// Ends in a dot so that each test appends the law, "alaw" or "ulaw", to pick the encoding of the
// same recording.
const std::string kData = std::string(ATA_SOURCE_DIR) + "/tests/data/dtmf_keys.";

// Puts the tool's path in front as argv[0] and returns its exit status with both output streams
// kept apart.
ata::test::run_result tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return ata::test::run(argv);
}

// Each line holds seconds, key and milliseconds. Keys come 0.160 s apart, 70 ms of tone plus 90 ms
// of gap. The board detector reports them 13 to 15 ms later than the standard one and 77 to 79 ms
// long, so the two need separate expectations.
constexpr const char* kBoardKeys =
    "0.213 2 79\n0.374 5 78\n0.534 8 78\n0.694 0 78\n0.854 # 79\n1.014 * 78\n1.174 A 78\n1.335 7 77\n";
constexpr const char* kStandardKeys =
    "0.200 2 70\n0.360 5 70\n0.520 8 70\n0.680 0 70\n0.840 # 70\n1.000 * 70\n1.160 A 70\n1.320 7 70\n";

TEST(atadtmf, prints_each_key_of_the_recording_with_its_time) {
    // The first two rows give the same result, which pins board and A-law as the defaults. The
    // others cover a value after an equals sign, the short options, and options placed before the
    // file.
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{kData + "alaw"}, kBoardKeys},
        {{kData + "alaw", "--detector", "board", "--law", "a"}, kBoardKeys},
        {{kData + "alaw", "--detector=standard"}, kStandardKeys},
        {{"-d", "standard", "-l", "u", kData + "ulaw"}, kStandardKeys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // u-law read as A-law is no recording of keys.
    EXPECT_EQ(tool({kData + "ulaw", "--detector", "standard"}).out, "");
}

TEST(atadtmf, reads_standard_input) {
    // The tool inherits descriptor 0 from the test process, so the original is kept aside and put
    // back at the end for the tests that follow.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    for (const char* file_arg : {"-", ""}) {
        SCOPED_TRACE(file_arg);
        // Opened anew in each round, because the previous run has read the file to its end. The
        // copy made by dup2 does not inherit close-on-exec, so it reaches the tool while fd itself
        // would not.
        const int fd = open((kData + "alaw").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dup2(fd, 0), 0);
        close(fd);
        std::vector<std::string> args = {"--detector", "standard"};
        // The empty string stands for no file argument at all, which must mean standard input just
        // as "-" does.
        if (*file_arg != '\0') args.emplace_back(file_arg);
        const auto r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStandardKeys);
    }
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
}

TEST(atadtmf, command_line) {
    // Status 2 is a wrong command line and 1 a file that cannot be used. An empty substring
    // matches anything, so "" leaves that stream unchecked here. "/" can be opened but not read,
    // which reaches the second file error.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // substring of stdout
        const char* err;  // substring of stderr
    } cases[] = {
        {{"--help"}, 0, "Usage: atadtmf [FILE] [--detector board|standard] [--law a|u]", ""},
        {{"--version"}, 0, "atadtmf " ATA_VERSION "\n", ""},
        {{"--detector", "itu", "x"}, 2, "", "--detector wants board or standard, not \"itu\""},
        {{"--law", "mu", "x"}, 2, "", "--law wants a or u, not \"mu\""},
        {{"--frobnicate"}, 2, "", "atadtmf: unknown option --frobnicate\nUsage: atadtmf"},
        {{"--detector"}, 2, "", "atadtmf: option --detector (-d) needs a value (NAME)\nUsage: atadtmf"},
        {{"a", "b"}, 2, "", "one recording at a time"},
        {{"/nonexistent/rec.alaw"}, 1, "", "atadtmf: cannot open /nonexistent/rec.alaw: No such file"},
        {{"/"}, 1, "", "atadtmf: cannot read /: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto r = tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A failing run must keep its messages off stdout, where a caller expects only keys.
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
