// Scenarios: text files of steps played against a daemon that the runner starts itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expect.hpp"
#include "journal.hpp"

namespace sim {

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
