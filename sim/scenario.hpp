// Scenarios: text files of steps played against a daemon that the runner starts itself.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "journal.hpp"

namespace sim {

// How a text subject matches: exactly, by regular expression, as a substring, or anything.
struct text_match {
    enum class how { any, exact, regex, substring } mode = how::any;
    std::string text;
    std::regex re;
    bool matches(const std::string& s) const;
    std::string describe() const;
};

struct expectation {
    bool negate = false;
    int64_t ms = 2000;
    enum class type {
        event, setting, prompt_now, blocks, daemon_fds, daemon_rss, daemon_cpu, log_volume
    } kind = type::event;
    std::string iface;        // event: journal interface ("mg0", "modem", ...)
    std::string what;         // event: journal kind ("msg", "at", "tone", ...)
    text_match value;         // event: on the entry's value
    std::vector<std::string> any_of;  // event: value must be one of these (tone names)
    bool prompt_base = false; // event "played": compare the file name without suffix too
    std::string key;          // setting
    bool want_unset = false;
    std::string want;         // setting value, prompt name
    int line = 0;             // prompt_now, blocks
    int64_t min_blocks = 0;
    int64_t at_most = 0;      // daemon_fds, daemon_rss (bytes), daemon_cpu (%), log_volume (bytes)
    bool relative = false;    // daemon_fds, daemon_rss: above the run's first sample
    int64_t over_ms = 0;      // log_volume: the window that ends now
    std::string cursor() const { return iface + ":" + what; }
};

struct step {
    int line = 0;                 // in the file
    std::string raw;              // the step as written
    std::vector<std::string> words;
    enum class type { lines, set, unset, start, stop, kill, wait, expect, action } kind = type::action;
    int64_t ms = 0;               // wait
    expectation exp;              // expect
};

struct scenario {
    std::string file;
    std::vector<step> steps;
    int lines = 4;
    std::string family;  // "family NAME": the module family played; "" the board's
};

// Pure: parses the text of a scenario. False with "FILE:LINE: message" in *error.
bool parse_scenario(std::string_view text, const std::string& file, scenario* out,
                    std::string* error);
// Parses the words after "expect". False with a message.
bool parse_expectation(const std::vector<std::string>& words, expectation* e, std::string* error);

struct run_options {
    std::string ata;          // the daemon binary
    std::string root;         // "" = a fresh /tmp/atasim-XXXXXX
    bool keep = false;
    bool quiet = false;       // only the result: no step as it is met
    bool verbose = false;     // also each step as it starts, and the transcript
    std::string transcript, diagram, svg;
    std::vector<std::string> ata_args;
};

// Plays the scenario, printing each step as it is met with its time (unless quiet), then PASS
// or FAIL with the step; 0 pass, 1 fail, 2 could not run.
int run_scenario(const scenario& sc, const run_options& opt);

}  // namespace sim
