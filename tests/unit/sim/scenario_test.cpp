// Scenario files: the parser on its own, and the runner against a stand-in daemon (a script),
// so that pass, fail with the step named, and the clean-up are shown without the real daemon.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "scenario.hpp"
#include "sim.hpp"

namespace {

// Parses one text that holds a line for each of several step forms, then checks the fields each
// line filled in. ASSERT guards the parse and the step count because the checks after them index
// into steps, which would read out of range after a failure.
TEST(sim_scenario_parse, steps_and_their_subjects) {
    const char* text =
        "# comment\n"
        "lines 2\n"
        "set SIP_PHONE_NUMBER 8001   # trailing comment\n"
        "expect mg 1 \"hu\"\n"
        "expect modem ~\"^ATD[0-9]+;$\" within 1.5s\n"
        "expect dsp 0 tone dial\n"
        "expect dsp 0 tone 0x80000000 within 250ms\n"
        "expect no mg 0 \"hd\" for 2s\n"
        "expect setting STATUS_LINE0 = LOGIN\n"
        "pipe \"AT+CSQ # not a comment\"\n"
        "wait 300ms\n";
    sim::scenario sc;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(text, "t.scn", &sc, &error)) << error;
    EXPECT_EQ(sc.lines, 2);
    ASSERT_EQ(sc.steps.size(), 10u);
    EXPECT_EQ(sc.steps[0].line, 2);
    EXPECT_EQ(sc.steps[1].kind, sim::step::type::set);
    EXPECT_EQ(sc.steps[1].words.size(), 3u) << "comment cut off";
    const auto& mg = sc.steps[2].exp;
    // The subject word and its number are joined into one interface name, so "mg 1" is looked for
    // as "mg1".
    EXPECT_EQ(mg.iface, "mg1");
    EXPECT_TRUE(mg.value.matches("hu"));
    EXPECT_FALSE(mg.value.matches("hu2")) << "texts match exactly";
    EXPECT_EQ(mg.ms, 2000) << "default limit";
    const auto& at = sc.steps[3].exp;
    EXPECT_EQ(at.ms, 1500);
    // The leading ~ makes the value a regular expression. Its $ stands after the semicolon, so the
    // same number without the semicolon is refused.
    EXPECT_TRUE(at.value.matches("ATD5551234;"));
    EXPECT_FALSE(at.value.matches("ATD5551234"));
    // A tone given by name is turned into its number, while one given as a number keeps its
    // spelling. Both are held as text in a list of accepted values.
    EXPECT_EQ(sc.steps[4].exp.any_of, std::vector<std::string>{"0x80808005"});
    EXPECT_EQ(sc.steps[5].exp.any_of, std::vector<std::string>{"0x80000000"});
    EXPECT_EQ(sc.steps[5].exp.ms, 250);
    // "expect no" sets negate, and its "for" time goes into the same ms field that "within" fills
    // for a positive expectation.
    EXPECT_TRUE(sc.steps[6].exp.negate);
    EXPECT_EQ(sc.steps[6].exp.ms, 2000);
    EXPECT_EQ(sc.steps[7].exp.kind, sim::expectation::type::setting);
    // The quotes are gone from the stored word, but the # between them stays, unlike the one that
    // starts a trailing comment on the set line.
    EXPECT_EQ(sc.steps[8].words[1], "AT+CSQ # not a comment");
    EXPECT_EQ(sc.steps[9].ms, 300);
}

// Covers the limits on the daemon's descriptors, memory, processor share and log output. The type
// of expectation tells what unit at_most is in: a plain count, bytes or percent.
TEST(sim_scenario_parse, subjects_about_the_daemon_itself) {
    const char* text =
        "expect daemon fds at most 40\n"
        "expect daemon rss at most +2MB\n"
        "expect daemon rss at most 800KB within 5s\n"
        "expect daemon cpu at most 30% for 5s\n"
        "expect log volume at most 16KB over 20s\n"
        "expect log \"volume\"\n"
        "kill\n";
    sim::scenario sc;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(text, "t.scn", &sc, &error)) << error;
    ASSERT_EQ(sc.steps.size(), 7u);
    using t = sim::expectation::type;
    const auto& fds = sc.steps[0].exp;
    EXPECT_EQ(fds.kind, t::daemon_fds);
    EXPECT_EQ(fds.at_most, 40);
    EXPECT_FALSE(fds.relative);
    EXPECT_EQ(sc.steps[1].exp.kind, t::daemon_rss);
    // KB and MB are powers of 1024, so +2MB is 2097152 bytes. The plus sign only sets relative;
    // the number itself is stored as it would be without it.
    EXPECT_EQ(sc.steps[1].exp.at_most, 2 << 20);
    EXPECT_TRUE(sc.steps[1].exp.relative);
    EXPECT_EQ(sc.steps[2].exp.at_most, 800 << 10);
    EXPECT_EQ(sc.steps[2].exp.ms, 5000);
    EXPECT_EQ(sc.steps[3].exp.kind, t::daemon_cpu);
    EXPECT_EQ(sc.steps[3].exp.at_most, 30);
    EXPECT_EQ(sc.steps[3].exp.ms, 5000);
    EXPECT_EQ(sc.steps[4].exp.kind, t::log_volume);
    EXPECT_EQ(sc.steps[4].exp.at_most, 16 << 10);
    // The "over" time of a log volume has its own field, over_ms, whereas "for" and "within" both
    // end up in ms.
    EXPECT_EQ(sc.steps[4].exp.over_ms, 20000);
    EXPECT_EQ(sc.steps[5].exp.kind, t::event) << "a log line that says volume";
    EXPECT_EQ(sc.steps[6].kind, sim::step::type::kill);
}

TEST(sim_scenario_parse, errors_name_the_line) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"expect nothing", "f.scn:1: unknown subject 'nothing'"},
        {"\n\nwait forever", "f.scn:3: usage: wait T (250ms, 2s)"},
        {"expect no mg 0 \"hd\" within 1s", "f.scn:1: write 'expect no ... for T'"},
        {"expect mg 0 \"hd\" for 1s", "f.scn:1: write 'expect ... within T'"},
        {"expect no mg 0 \"hd\"", "f.scn:1: 'expect no' needs 'for T'"},
        {"mg 0 SVRD\nlines 2", "f.scn:2: 'lines N' (1 to 8) must come before the other steps"},
        {"expect mg 9 \"x\"", "f.scn:1: expected a line number 0 to 7"},
        {"expect setting A B", "f.scn:1: usage: expect setting KEY = VALUE | expect setting KEY unset"},
        {"expect mg 0 ~\"(\"", "f.scn:1: bad regular expression: ("},
        {"pipe \"open", "f.scn:1: unclosed quote"},
        {"expect dsp 0 tone loud", "f.scn:1: bad tone word 'loud' (a number or off, dl, wt, auth, dial)"},
        {"expect modem \"ATA\" within soon", "f.scn:1: bad time 'soon'"},
        {"expect daemon rss at most lots", "f.scn:1: bad size (1000, 800KB, 16MB) 'lots'"},
        {"expect daemon fds below 3",
         "f.scn:1: usage: expect daemon fds at most [+]N | daemon rss at most [+]SIZE | daemon cpu at most P% for T"},
        {"expect daemon cpu at most 30% within 5s", "f.scn:1: usage: expect daemon cpu at most P% for T"},
        {"expect log volume at most 1MB", "f.scn:1: usage: expect log volume at most SIZE over T"},
        {"kill now", "f.scn:1: usage: kill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Scenario and error are new for each case, so a message left from the case before cannot
        // satisfy the comparison.
        sim::scenario sc;
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(c.text, "f.scn", &sc, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(sim_scenario_parse, words_and_times) {
    std::vector<std::string> w;
    std::string error;
    // Once the C++ escapes are resolved, the quoted parts still hold a backslash and an n, an
    // escaped quote and \x1a, and it is split_words that turns these into characters. A quoted
    // part stays one word in spite of its spaces, which gives five words.
    ASSERT_TRUE(sim::split_words("mg 0 \"MSG a b 555\\nHello\" x\\ny \"q\\\"\\x1a\"", &w, &error));
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[2], "MSG a b 555\nHello");
    EXPECT_EQ(w[3], "x\\ny") << "escapes only inside quotes";
    EXPECT_EQ(w[4], "q\"\x1a");
    // The same vector is used again, so split_words has to replace its contents: if it appended,
    // w[2] would still be the MSG text. The pattern ends in two backslashes before the closing
    // quote. That pair is read as one backslash and the quote then closes the word, while \d and
    // \. pass through unchanged.
    ASSERT_TRUE(sim::split_words("expect modem ~\"^ATD\\d+\\.\\\\\"", &w, &error));
    EXPECT_EQ(w[2], "~^ATD\\d+\\.\\") << "regular expressions keep their backslashes";
    // What the control client sends is read back as the same words.
    std::vector<std::string> back;
    ASSERT_TRUE(sim::split_words(sim::join_words({"sms", "+1 234", "say \"hi\"\nnow"}), &back, &error));
    EXPECT_EQ(back, (std::vector<std::string>{"sms", "+1 234", "say \"hi\"\nnow"}));
    struct {
        const char* text;
        // A number without a unit is in milliseconds. -1 means that the text is no time, so "-1s"
        // gives -1 and not -1000.
        int64_t ms;
    } times[] = {{"250ms", 250}, {"2s", 2000}, {"1.5s", 1500}, {"300", 300}, {"s", -1}, {"-1s", -1}, {"2x", -1}};
    for (const auto& t : times) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(sim::parse_time(t.text), t.ms);
    }
}

// A stand-in daemon: logs a line, leaves a child in its process group, and runs until stopped.
struct sim_runner : ::testing::Test {
    ata::test::sandbox box;
    // fake is the path of the script, child_pid the file in which the script leaves the process id
    // of its background sleep.
    std::string fake, child_pid;
    void SetUp() override {
        fake = box.path("/fake-ata");
        child_pid = box.path("/child.pid");
        std::ofstream f(fake);
        // The child's id is written before the log line, so once a scenario has matched that line,
        // child_gone() can find the id. The final exec replaces the shell, so the process that was
        // started is itself the long sleep, and a signal sent to it ends it directly.
        f << "#!/bin/sh\n"
          << "sleep 60 &\n"
          << "echo $! > '" << child_pid << "'\n"
          << "echo \"fake daemon up $*\"\n"
          << "exec sleep 60\n";
        // Closing writes out the buffered text, and Linux may refuse to execute a file that is
        // still open for writing.
        f.close();
        ::chmod(fake.c_str(), 0755);
    }
    // quiet: only the result, which most tests compare exactly.
    int play(const std::string& text, std::string* out, bool quiet = true) {
        sim::scenario sc;
        std::string error;
        // ASSERT cannot be used here, since it returns without a value and play() returns an int.
        EXPECT_TRUE(sim::parse_scenario(text, "r.scn", &sc, &error)) << error;
        sim::run_options o;
        o.ata = fake;
        o.transcript = box.path("/t.txt");
        o.diagram = box.path("/t.mmd");
        o.quiet = quiet;
        ::testing::internal::CaptureStdout();
        // The capture started above has to be ended before the next one begins, so nothing may
        // return between the two. The result is 0 for a pass and 1 for a failed step.
        int rc = sim::run_scenario(sc, o);
        *out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    bool child_gone() {
        std::ifstream f(child_pid);
        int pid = 0;
        f >> pid;
        // A missing or empty file leaves pid at 0. That counts as not gone, so a script that never
        // ran cannot pass for a successful clean-up.
        if (pid <= 0) return false;
        // A process that no longer exists has no such file, so the line read from it stays empty.
        // For one that exists, the state letter follows the name in parentheses.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(stat, s);
        // Gone, or dead and waiting only for its reaper.
        return s.empty() || s.find(") Z") != std::string::npos;
    }
};

TEST_F(sim_runner, passing_scenario_passes_and_leaves_nothing_running) {
    std::string out;
    // 143 is 128 + 15, the usual status for an end by SIGTERM. The second start runs the script
    // again, and the $ in the last pattern shows that the extra argument comes after the root.
    int rc = play("lines 1\n"
                  "set SIM_KEY hello\n"
                  "expect setting SIM_KEY = hello\n"
                  "expect setting TELPORT = 1\n"
                  "expect log ~\"fake daemon up --root /tmp/atasim-\"\n"
                  "expect no log \"never\" for 100ms\n"
                  "expect no log \"fake daemon up\" for 100ms\n"  // came before the step
                  "mark half way\n"
                  "wait 50ms\n"
                  "stop\n"
                  "expect exit 143\n"
                  "start --extra\n"
                  "expect log ~\"fake daemon up --root /tmp/atasim-\\w+ --extra$\"\n",
                  &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "PASS r.scn\n");
    EXPECT_TRUE(child_gone()) << "the daemon's process group is stopped";
    std::ifstream t(box.path("/t.txt"));
    std::ostringstream transcript_text;
    transcript_text << t.rdbuf();
    const std::string transcript = transcript_text.str();
    EXPECT_NE(transcript.find("ata -> log        fake daemon up --root"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("sim note          half way"), std::string::npos) << transcript;
    std::ifstream m(box.path("/t.mmd"));
    std::ostringstream mermaid_text;
    mermaid_text << m.rdbuf();
    const std::string mermaid = mermaid_text.str();
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(mermaid.rfind("sequenceDiagram\n    participant ata\n", 0), 0u) << mermaid;
    EXPECT_NE(mermaid.find("Note over sim: "), std::string::npos);
}

TEST_F(sim_runner, failing_step_is_named_with_what_was_seen) {
    std::string out;
    int rc = play("lines 1\n"
                  "expect log \"fake daemon up\"\n"
                  "\n"
                  "expect log \"never printed\" within 200ms\n"
                  "expect log \"fake\"\n",
                  &out);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("FAIL r.scn:4: expect log \"never printed\" within 200ms\n"
                        "  not seen within 200 ms; last seen of log:\n",
                        0),
              0u)
        << out;
    // The list of what was seen still includes the line that the first step had already matched.
    EXPECT_NE(out.find("fake daemon up --root"), std::string::npos) << out;
    EXPECT_TRUE(child_gone());

    rc = play("expect no log \"fake daemon\" for 1s\n", &out);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("FAIL r.scn:1: expect no log \"fake daemon\" for 1s\n  but it was seen: ", 0), 0u)
        << out;

    // One line, two expectations: the second looks only after what the first matched.
    rc = play("expect log \"fake daemon up\"\nexpect log \"fake daemon up\" within 300ms\n", &out);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("FAIL r.scn:2: ", 0), 0u) << out;

    // The script opens nothing that could receive the message, so sending it fails.
    rc = play("mg 0 SVRD\n", &out);
    EXPECT_EQ(rc, 1) << "an action that fails fails the step";
    EXPECT_EQ(out.rfind("FAIL r.scn:1: mg 0 SVRD\n  send to ", 0), 0u) << out;
}

// Without --quiet each step is printed as it is met, with the time since the start, so that a
// long scenario shows where it is.
TEST_F(sim_runner, progress_shows_each_step_as_met_with_its_time) {
    std::string out;
    const int rc = play("lines 1\n"
                        "# a comment is no step\n"
                        "expect log \"fake daemon up\"\n"
                        "wait 200ms\n"
                        "mark done\n",
                        &out, false);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Four steps and the start of the daemon give five timed lines, and the result makes six; the
    // comment in the scenario prints nothing.
    ASSERT_EQ(lines.size(), 6u) << out;
    const std::regex timed(R"re(^ *(\d+\.\d{3})  (.*)$)re");
    // nullptr marks the line for the daemon's start. Its root directory is not known beforehand,
    // so only the beginning of that line is compared.
    const char* want[] = {"r.scn:1: lines 1", nullptr, "r.scn:3: expect log \"fake daemon up\"",
                          "r.scn:4: wait 200ms", "r.scn:5: mark done"};
    double last = -1, waited_from = 0;
    for (size_t i = 0; i < 5; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, timed)) << lines[i];
        const double t = std::stod(m[1]);
        // Equal times are allowed, as two steps can fall within the same millisecond; last starts
        // at -1 so that 0.000 passes too.
        EXPECT_GE(t, last) << lines[i];
        last = t;
        if (want[i] == nullptr) EXPECT_EQ(m[2].str().rfind("the daemon starts: " + fake + " --root ", 0), 0u) << lines[i];
        else EXPECT_EQ(m[2].str(), want[i]);
        if (i == 2) waited_from = t;
        // Two roundings of up to half a millisecond can shorten the printed gap by 1 ms, and the
        // further 0.1 ms covers inexact binary fractions: 0.199 passes, 0.198 does not.
        if (i == 3) {
            // Both times are printed rounded to the millisecond.
            EXPECT_GE(t - waited_from, 0.2 - 0.0011) << "the wait is shown when it is over";
        }
    }
    EXPECT_EQ(lines[5], "PASS r.scn");
}

}  // namespace
