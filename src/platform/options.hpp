// Command lines of ata, syscfg and atasim: one parser (getopt_long) for the three programs, so
// that "--opt VALUE", "--opt=VALUE", unambiguous abbreviations, "--" and the error texts are
// the same everywhere.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ata {

struct option_def {
    const char* name;   // long name without "--"
    char letter;        // short form ('h' for -h), 0 for none
    const char* value;  // name of its value in the help ("DIR"); null: the option takes none
    const char* help;   // one line
};

struct option_value {
    const option_def* def;
    std::string value;  // empty for an option without a value
};

struct parsed_args {
    std::vector<option_value> options;  // in command-line order
    std::vector<std::string> operands;  // the other words, in order
    std::string error;                  // a usage error ("unknown option --x"); empty when parsed
    bool ok() const { return error.empty(); }
    int count(const char* name) const;
    bool has(const char* name) const { return count(name) > 0; }
    // The value of the last occurrence of name, or null.
    const std::string* value(const char* name) const;
};

enum class operand_mode {
    anywhere,       // options and operands may be mixed ("run FILE --ata X")
    stop_at_first,  // the first operand ends the options: the rest are operands even when they
                    // begin with '-' ("set KEY -1", "ctl mg 0 -x")
};

// Parses args (the words after the program or sub-command name). "--" ends the options.
parsed_args parse_args(const std::vector<std::string>& args, std::span<const option_def> defs,
                       operand_mode mode);

// The option lines of a help text, aligned: "  -h, --help            show this text".
std::string options_help(std::span<const option_def> defs);

}  // namespace ata
