// The control commands' table: the help it writes is the help as it stands, each way of writing
// a command shows there once, and the dispatcher's refusals (no such word, no such stand-in).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim.hpp"

namespace {

std::string fixture(const char* name) {
    std::ifstream f(std::string(ATA_SOURCE_DIR) + "/tests/unit/sim/data/" + name);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Places where the row's usage stands in `help` as a whole usage: at a line's start (after its
// two blanks) or after " | ", and followed by what the row says comes next: " | " and the next
// usage, the line's end, or blanks and its summary.
size_t usage_count(const std::string& help, const sim::command_row& r) {
    const std::string usage(r.usage);
    size_t n = 0;
    for (size_t at = help.find(usage); at != std::string::npos; at = help.find(usage, at + 1)) {
        if (usage.back() == '\n') {  // a block of lines of its own
            n += at > 0 && help[at - 1] == '\n';
            continue;
        }
        const bool starts = at >= 3 && (help.compare(at - 3, 3, "\n  ") == 0 ||
                                        help.compare(at - 3, 3, " | ") == 0);
        const std::string after = help.substr(at + usage.size());
        bool ends = false;
        if (r.summary == nullptr) {
            ends = after.rfind(" | ", 0) == 0;
        } else if (*r.summary == '\0') {
            ends = after.rfind("\n", 0) == 0;
        } else {
            const std::string first_line = std::string(r.summary).substr(0, std::string(r.summary).find('\n'));
            const size_t text = after.find_first_not_of(' ');
            ends = text > 0 && text != std::string::npos && after.compare(text, first_line.size(), first_line) == 0;
        }
        n += starts && ends;
    }
    return n;
}

TEST(sim_commands, help_is_written_from_the_table_as_it_stands) {
    const std::string want = fixture("control_help.txt");
    ASSERT_FALSE(want.empty()) << "tests/unit/sim/data/control_help.txt not read";
    EXPECT_EQ(sim::simulator::help(), want);
    // The control socket's "help" answers the same text.
    sim::simulator s(sim::options{});
    const sim::reply r = s.command({"help"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, want);
}

TEST(sim_commands, every_row_has_a_usage_shown_once_and_one_handler_per_word) {
    const std::string help = sim::simulator::help();
    std::map<std::string_view, const sim::command_row*> first;
    for (const sim::command_row& r : sim::simulator::commands()) {
        const std::string usage(r.usage);
        SCOPED_TRACE(std::string(r.word) + ": " + usage);
        ASSERT_FALSE(r.word.empty());
        ASSERT_FALSE(usage.empty());
        if (usage.back() == '\n') {
            // A block of its unit's own help lines: each of them is one of the word's.
            std::istringstream lines(usage);
            for (std::string l; std::getline(lines, l);)
                EXPECT_EQ(l.rfind("  " + std::string(r.word), 0), 0u) << l;
        } else {
            EXPECT_TRUE(usage == r.word || usage.rfind(std::string(r.word) + " ", 0) == 0)
                << "a usage begins with its word";
        }
        EXPECT_EQ(usage_count(help, r), 1u) << help;
        EXPECT_NE(r.run, nullptr);
        auto [it, fresh] = first.emplace(r.word, &r);
        if (!fresh) {
            EXPECT_EQ(it->second->run, r.run) << "only the first row of a word runs";
            EXPECT_EQ(it->second->needs, r.needs);
        }
    }
    // Words that were commands before the table stay commands.
    for (const char* w : {"key", "dtmf", "gpio", "bank", "node", "ring", "answer", "hangup", "busy",
                          "noanswer", "waiting", "refusedial", "slow", "sms", "creg", "csq", "silent",
                          "autoanswer", "model", "clip", "errors", "modem", "sim", "ussd", "mg", "pipe",
                          "set", "unset", "get", "store", "flood", "mark", "voice", "status", "tone",
                          "detect", "prompt", "blocks", "pins", "last"})
        EXPECT_TRUE(first.count(w)) << w;
}

TEST(sim_commands, refusals_before_the_words_are_read) {
    sim::options o;
    o.pipe = false;
    sim::simulator s(o);  // not started: no stand-in runs
    struct row {
        std::vector<std::string> words;
        std::string reason;
    };
    const row rows[] = {
        {{}, "empty command"},
        {{"frobnicate", "1"}, "unknown command 'frobnicate' (try help)"},
        {{"Ring", "555"}, "unknown command 'Ring' (try help)"},
        {{"mg-stopp"}, "unknown command 'mg-stopp' (try help)"},
        {{"ring"}, "the modem stand-in is not running"},
        {{"sim", "ready"}, "the modem stand-in is not running"},
        {{"modem"}, "the modem stand-in is not running"},
        {{"key", "x"}, "the DSP stand-in is not running"},
        {{"tone", "0"}, "the DSP stand-in is not running"},
        {{"gpio"}, "the GPIO stand-in is not running"},
        {{"mg", "0", "SVRD"}, "the mg stand-in is not running"},
        {{"mg-stop", "0"}, "the mg stand-in is not running"},
        {{"voice", "seq"}, "the module is not running"},
        {{"set", "A"}, "the store is not open"},
        {{"get", "A"}, "the store is not open"},
        {{"pipe"}, "the control pipe is not made by atasim"},
        // Words read by the handler itself, whatever runs.
        {{"node", "stop"}, "usage: node stop PATH|all [gone] | node start PATH|all"},
        {{"node", "stop", "/dev/none"}, "no node /dev/none"},
        {{"last"}, "usage: last IFACE [N]"},
        {{"store", "lock", "0"}, "usage: store lock T (250ms, 2s)"},
        {{"flood", "pipe", "x"}, "the control pipe is not made by atasim"},
        {{"flood", "udp", "1", "x", "rate", "0"}, "bad rate 0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(sim::join_words(r.words));
        const sim::reply got = s.command(r.words);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, r.reason);
    }
}

}  // namespace
