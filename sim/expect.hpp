// Expectations of scenarios: what `expect` waits for, read from its words by a table of
// subjects (the first word after "expect", or after "expect no").
#pragma once

#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Parses the words after "expect". False with a message.
bool parse_expectation(const std::vector<std::string>& words, expectation* e, std::string* error);


// One way of writing a subject; the first row of a word reads the words of all its ways.
struct expect_row {
    std::string_view word;
    std::string_view usage;  // as the subjects' table of docs/atasim.md writes it
    // The words from the subject on, the time limit cut off; false with a message.
    bool (*read)(const std::vector<std::string>& w, expectation* e, std::string* error);
};
std::span<const expect_row> expect_subjects();

// A whole number in the base (10 unless given); false for anything else, "" included.
bool to_long(const std::string& s, long* v, int base = 10);

}  // namespace sim
