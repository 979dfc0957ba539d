// The subjects of `expect`: what each way of writing one reads into, the refusals word for word,
// and the table of subjects against the page that documents them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace {

using sim::expectation;

// Each row's error text is compared whole, so rewording a message in the parser means changing it
// here too.
TEST(sim_expect, refusals_name_what_is_wrong) {
    // `words` is what `sim::parse_expectation` takes: the line already split, without the leading
    // "expect", so a quoted text would be one element.
    struct row {
        std::vector<std::string> words;  // after "expect"
        std::string error;
    };
    // The time word depends on the form: a plain expectation takes `within T` and a `no` one must
    // have `for T`, so "mg 0 hu for 1s" and "no mg 0 hu within 1s" are both refused. `daemon cpu`
    // is the exception, taking `for T` without `no`. A time with no subject before it gets the
    // same "expect what?" as no words at all.
    const row rows[] = {
        {{}, "expect what?"},
        {{"nothing"}, "unknown subject 'nothing'"},
        {{"Mg", "0", "hu"}, "unknown subject 'Mg'"},
        {{"no", "mg", "0", "hu"}, "'expect no' needs 'for T'"},
        {{"mg", "0", "hu", "for", "1s"}, "write 'expect ... within T'"},
        {{"no", "mg", "0", "hu", "within", "1s"}, "write 'expect no ... for T'"},
        {{"mg", "0", "hu", "within", "soon"}, "bad time 'soon'"},
        {{"within", "1s"}, "expect what?"},
        {{"mg", "0"}, "usage: expect mg LINE TEXT"},
        {{"mg", "9", "x"}, "expected a line number 0 to 7"},
        {{"mg", "0", "~("}, "bad regular expression: ("},
        {{"modem"}, "usage: expect modem TEXT"},
        {{"log"}, "usage: expect log TEXT"},
        {{"sms", "a", "b"}, "usage: expect sms TEXT"},
        {{"log", "volume", "at", "most", "1KB"}, "usage: expect log volume at most SIZE over T"},
        {{"log", "volume", "at", "most", "xKB", "over", "1s"},
         "bad size or time in 'log volume at most SIZE over T'"},
        {{"setting", "K"}, "usage: expect setting KEY = VALUE | expect setting KEY unset"},
        {{"dsp", "0"}, "usage: expect dsp LINE tone|detect|pins|bank|micgain|codec ..."},
        {{"dsp", "x", "tone"}, "expected a line number 0 to 7"},
        {{"dsp", "0", "tone"}, "usage: expect dsp LINE tone WORD"},
        {{"dsp", "0", "tone", "loud"}, "bad tone word 'loud' (a number or off, dl, wt, auth, dial)"},
        {{"dsp", "0", "detect", "x"}, "bad value 'x'"},
        {{"dsp", "0", "micgain"}, "usage: expect dsp LINE detect|micgain VALUE"},
        {{"dsp", "0", "pins", "1"}, "usage: expect dsp LINE pins|bank"},
        {{"dsp", "0", "codec", "go"}, "usage: expect dsp LINE codec start|stop"},
        {{"dsp", "0", "ring"}, "unknown dsp subject 'ring'"},
        {{"open"}, "usage: expect open PATH"},
        {{"open", "/dev/null"}, "open of what? (/dev/vpdspctlN, /dev/vpdspN, /dev/gpio)"},
        {{"prompt", "0"}, "usage: expect prompt|played LINE NAME"},
        {{"played", "8", "busy"}, "expected a line number 0 to 7"},
        {{"blocks", "0", "many"}, "bad count"},
        {{"gpio", "write", "1"}, "usage: expect gpio write PIN LEVEL | gpio read PIN | gpio irq"},
        {{"daemon", "fds", "at", "most"},
         "usage: expect daemon fds at most [+]N | daemon rss at most [+]SIZE | daemon cpu at most P% for T"},
        {{"daemon", "fds", "at", "most", "-1"}, "bad count '-1'"},
        {{"daemon", "rss", "at", "most", "+lots"}, "bad size (1000, 800KB, 16MB) '+lots'"},
        {{"daemon", "cpu", "at", "most", "x%", "for", "1s"}, "usage: expect daemon cpu at most P% for T"},
        {{"daemon", "cpu", "at", "most", "5%", "for", "0"}, "bad time '0'"},
        {{"reboot", "now"}, "usage: expect reboot"},
        {{"exit", "1", "2"}, "usage: expect exit [CODE]"},
    };
    for (const row& r : rows) {
        // Joined only for the failure trace; the parser gets the separate words.
        std::string words;
        for (const auto& w : r.words) words += w + " ";
        SCOPED_TRACE(words);
        // Made anew for each row, so an error text left by the row before cannot pass for this
        // one's.
        expectation e;
        std::string error;
        // Only the result and the text count after a refusal; what `e` holds then is not looked
        // at.
        EXPECT_FALSE(sim::parse_expectation(r.words, &e, &error));
        EXPECT_EQ(error, r.error);
    }
}

// A row with no time of its own expects 2000 ms, and one without a limit expects `at_most` 0. Rows
// of kind `event` name an interface and an event; the other kinds leave `iface` and `what` empty.
TEST(sim_expect, each_subject_reads_into_its_item) {
    struct row {
        std::vector<std::string> words;
        expectation::type kind;
        // An empty `any_of` stands for an empty list here. Values are compared as text, so their
        // form matters: tone "5" must become "0x5", while detect "0x7" must become "7".
        std::string iface, what, any_of;  // any_of: its first value
        // The unit of `at_most` follows the kind: bytes for log volume and rss, a count for fds,
        // percent for cpu. 1KB is 1024, 16MB is 16 << 20 = 16777216, and "+2" leaves 2.
        int64_t ms, at_most;
    };
    using t = expectation::type;
    // The interface is worked out from the words: /dev/vpdspctl2 is looked for on dsp2,
    // /dev/vpdsp1 on audio1. `played` waits for a prompt event, whereas `prompt` has a kind of its
    // own, `prompt_now`.
    const row rows[] = {
        {{"mg", "killed"}, t::event, "mg", "killed", "", 2000, 0},
        {{"mg", "3", "hu", "within", "1.5s"}, t::event, "mg3", "msg", "", 1500, 0},
        {{"modem", "ATA"}, t::event, "modem", "at", "", 2000, 0},
        {{"sms", "555: hi"}, t::event, "modem", "sms", "", 2000, 0},
        {{"no", "log", "FAILED", "for", "3s"}, t::event, "log", "log", "", 3000, 0},
        {{"log", "volume", "at", "most", "1KB", "over", "2s"}, t::log_volume, "", "", "", 2000, 1024},
        {{"setting", "K", "unset"}, t::setting, "", "", "", 2000, 0},
        {{"dsp", "1", "tone", "off"}, t::event, "dsp1", "tone", "0x80000000", 2000, 0},
        {{"dsp", "1", "tone", "5"}, t::event, "dsp1", "tone", "0x5", 2000, 0},
        {{"dsp", "0", "detect", "0x7"}, t::event, "dsp0", "detect", "7", 2000, 0},
        {{"dsp", "0", "bank"}, t::event, "dsp0", "bank", "", 2000, 0},
        {{"dsp", "2", "codec", "stop"}, t::event, "audio2", "codec", "stop", 2000, 0},
        {{"open", "/dev/vpdspctl2"}, t::event, "dsp2", "open", "/dev/vpdspctl2", 2000, 0},
        {{"open", "/dev/vpdsp1"}, t::event, "audio1", "open", "/dev/vpdsp1", 2000, 0},
        {{"prompt", "0", "busy"}, t::prompt_now, "", "", "", 2000, 0},
        {{"played", "1", "~^digit/"}, t::event, "audio1", "prompt", "", 2000, 0},
        {{"blocks", "0", "20"}, t::blocks, "", "", "", 2000, 0},
        {{"gpio", "write", "3", "1"}, t::event, "gpio", "write", "3 1", 2000, 0},
        {{"gpio", "irq"}, t::event, "gpio", "irq-setup", "", 2000, 0},
        {{"reboot", "within", "5s"}, t::event, "reboot", "reboot", "", 5000, 0},
        {{"exit", "143"}, t::event, "ata", "exit", "143", 2000, 0},
        {{"daemon", "fds", "at", "most", "+2"}, t::daemon_fds, "", "", "", 2000, 2},
        {{"daemon", "rss", "at", "most", "16MB"}, t::daemon_rss, "", "", "", 2000, 16 << 20},
        {{"daemon", "cpu", "at", "most", "5%", "for", "2s"}, t::daemon_cpu, "", "", "", 2000, 5},
    };
    for (const row& r : rows) {
        std::string words;
        for (const auto& w : r.words) words += w + " ";
        SCOPED_TRACE(words);
        expectation e;
        std::string error;
        // A refused row ends the test here, since the fields compared below would mean nothing.
        ASSERT_TRUE(sim::parse_expectation(r.words, &e, &error)) << error;
        EXPECT_EQ(e.kind, r.kind);
        EXPECT_EQ(e.iface, r.iface);
        EXPECT_EQ(e.what, r.what);
        // `front()` on an empty list is undefined, hence the test for empty first.
        EXPECT_EQ(e.any_of.empty() ? "" : e.any_of.front(), r.any_of);
        EXPECT_EQ(e.ms, r.ms);
        EXPECT_EQ(e.at_most, r.at_most);
    }
}

// The subjects' table of docs/atasim.md and the table of subjects name the same ways of writing
// one: a subject added to either is added to both.
TEST(sim_expect, the_subjects_are_those_the_page_documents) {
    // Found through the source directory, so the test does not depend on where it is run from.
    std::ifstream f(std::string(ATA_SOURCE_DIR) + "/docs/atasim.md");
    ASSERT_TRUE(f) << "docs/atasim.md";
    // Sets, so neither the order of the rows nor a usage written twice makes a difference.
    std::set<std::string> documented;
    bool in_table = false;
    for (std::string line; std::getline(f, line);) {
        // The heading must match to the letter. If the page words it otherwise, nothing is
        // collected and the size check below fails.
        if (line == "| subject | seen when |") in_table = true;
        if (!in_table) continue;
        if (line.empty()) break;
        // Passes over the heading and the rule under it, whose first cells do not open with a
        // backtick.
        if (line.rfind("| `", 0) != 0) continue;
        // The first cell: `USAGE` / `USAGE` ..., with "\|" for a '|' of the usage.
        const std::string cell = line.substr(2, line.find(" | ", 2) - 2);
        // Walks the backticks in pairs. In "`a` / `b`" the first usage lies between 0 and 2, and
        // the search from 3 finds the next opening one at 6. An escaped bar cannot cut the cell
        // short, because a backslash, not a blank, stands before it.
        for (size_t at = cell.find('`'); at != std::string::npos;) {
            const size_t end = cell.find('`', at + 1);
            std::string usage = cell.substr(at + 1, end - at - 1);
            // Erasing one character at the match drops the backslash and keeps the bar, so
            // "detect\|micgain" becomes "detect|micgain". Each pass removes one escape, so the
            // loop ends.
            for (size_t bar; (bar = usage.find("\\|")) != std::string::npos;) usage.erase(bar, 1);
            documented.insert(usage);
            at = cell.find('`', end + 1);
        }
    }
    // Stops with one clear message when the table was missed, instead of reporting every subject
    // as undocumented.
    ASSERT_GT(documented.size(), 10u) << "the subjects' table was not found";
    std::set<std::string> rows;
    for (const sim::expect_row& r : sim::expect_subjects()) {
        rows.insert(std::string(r.usage));
        // `rfind` from position 0 can match only at the start, so this asks that a usage begin
        // with its word.
        EXPECT_EQ(std::string(r.usage).rfind(std::string(r.word), 0), 0u) << r.usage;
    }
    // Checked in both directions, so a failure names the usage and the side that lacks it.
    for (const auto& u : documented) EXPECT_TRUE(rows.count(u)) << "documented, not in the table: " << u;
    for (const auto& u : rows) EXPECT_TRUE(documented.count(u)) << "in the table, not documented: " << u;
}

}  // namespace
