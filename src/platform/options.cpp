/*
 * Translates a table of option definitions into the two forms getopt_long needs, runs the scan,
 * and maps what it returns back to table rows; the same table also yields the aligned help text. A
 * row is recognised by its letter or by kLongBase plus its index, so both directions must use the
 * same numbering. The parsed options keep pointers into the caller's table, which therefore has to
 * outlive them. getopt_long keeps its position in process-wide variables, so two parses must not
 * run at the same time.
 */
#include "platform/options.hpp"

#include <algorithm>
#include <cstring>
#include <getopt.h>

namespace ata {
namespace {

// getopt_long reports long options by this value plus their index.
constexpr int kLongBase = 256;

std::string long_name(const option_def& d) { return std::string("--") + d.name; }

std::string shown(const option_def& d) {
    if (d.letter == 0) return long_name(d);
    return long_name(d) + " (-" + std::string(1, d.letter) + ")";
}

const option_def* by_letter(std::span<const option_def> defs, int letter) {
    for (const option_def& d : defs)
        if (d.letter != 0 && d.letter == letter) return &d;
    return nullptr;
}

// getopt_long says "unknown" both for a name it does not know and for an ambiguous prefix;
// the user should hear which.
std::string unknown_long(std::span<const option_def> defs, const char* word) {
    // For "--ver=1" the name is "ver"; without '=' find gives npos and substr keeps the whole
    // word. With "verbose" and "version" in the table the result is "ambiguous option --ver
    // (--verbose, --version)".
    std::string name = word + 2;  // after "--"
    name = name.substr(0, name.find('='));
    std::vector<const option_def*> matches;
    for (const option_def& d : defs)
        if (std::strncmp(d.name, name.c_str(), name.size()) == 0) matches.push_back(&d);
    // A real ambiguity needs two rows that begin with the typed text; below that the name is
    // reported as unknown.
    if (matches.size() < 2) return "unknown option --" + name;
    std::string out = "ambiguous option --" + name + " (";
    for (size_t i = 0; i < matches.size(); ++i) out += (i != 0 ? ", " : "") + long_name(*matches[i]);
    return out + ")";
}

}  // namespace

int parsed_args::count(const char* name) const {
    int n = 0;
    for (const option_value& o : options) n += std::strcmp(o.def->name, name) == 0 ? 1 : 0;
    return n;
}

// The pointer leads into options and holds only while that vector is unchanged. An option that
// takes no value gives a pointer to an empty string, so null means it was not given.
const std::string* parsed_args::value(const char* name) const {
    const std::string* last = nullptr;
    for (const option_value& o : options)
        if (std::strcmp(o.def->name, name) == 0) last = &o.value;
    return last;
}

parsed_args parse_args(const std::vector<std::string>& args, std::span<const option_def> defs,
                       operand_mode mode) {
    parsed_args out;
    // '-': operands come back in place (and POSIXLY_CORRECT cannot change that); '+': the first
    // operand ends the options. ':' after it: a missing value is reported apart from the rest.
    std::string shorts = mode == operand_mode::anywhere ? "-:" : "+:";
    std::vector<option> longs;
    // One entry per row in table order, so that the returned code minus kLongBase is the index
    // into defs.
    for (size_t i = 0; i < defs.size(); ++i) {
        const option_def& d = defs[i];
        longs.push_back(option{d.name, d.value != nullptr ? required_argument : no_argument,
                               nullptr, kLongBase + static_cast<int>(i)});
        if (d.letter != 0) {
            shorts += d.letter;
            if (d.value != nullptr) shorts += ':';
        }
    }
    // getopt_long takes no length: the zeroed entry ends the array.
    longs.push_back(option{nullptr, 0, nullptr, 0});

    std::vector<char*> argv;
    static char program[] = "ata";
    argv.push_back(program);
    // The pointers lead into args, which stays alive and unchanged during the scan; the words are
    // not copied here.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    optind = 0;  // glibc: 0 starts a fresh scan
    // Keeps getopt_long from printing its own messages; the caller gets the text in error instead.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        // With '-' in front of the short options, an operand comes back as if it were the argument
        // of an option with code 1.
        if (c == 1) {
            out.operands.emplace_back(optarg);
            continue;
        }
        if (c == ':' || c == '?') {
            // optopt names the culprit: a long option's code, a short option's letter, or 0 when a
            // long name was not resolved. Only a known long option can reach kLongBase, so the
            // index is within defs.
            const option_def* d = optopt >= kLongBase ? &defs[static_cast<size_t>(optopt - kLongBase)]
                                                      : by_letter(defs, optopt);
            if (c == ':') {
                out.error = "option " + (d != nullptr ? shown(*d) : "-" + std::string(1, static_cast<char>(optopt))) +
                            " needs a value" + (d != nullptr ? std::string(" (") + d->value + ")" : "");
            } else if (optopt >= kLongBase) {
                out.error = "option " + long_name(*d) + " takes no value";
            } else if (optopt != 0) {
                out.error = "unknown option -" + std::string(1, static_cast<char>(optopt));
            } else {
                // The scan has already stepped past the bad word, so it stands one before optind.
                const char* word = argv[static_cast<size_t>(optind - 1)];
                out.error = std::strncmp(word, "--", 2) == 0 ? unknown_long(defs, word)
                                                             : "unknown option " + std::string(word);
            }
            // A failed parse hands out no partial result, so a caller sees either the error or the
            // parsed words.
            out.options.clear();
            out.operands.clear();
            return out;
        }
        const option_def* d = c >= kLongBase ? &defs[static_cast<size_t>(c - kLongBase)]
                                             : by_letter(defs, c);
        if (d == nullptr) continue;  // cannot happen: getopt returns only what it was given
        out.options.push_back(option_value{d, d->value != nullptr && optarg != nullptr ? optarg : ""});
    }
    // What the scan left unread is operands: the words after "--", or with stop_at_first
    // everything from the first operand on. For "KEY -1" both words are taken here and "-1" is not
    // tried as an option.
    for (int i = optind; i < argc; ++i) out.operands.emplace_back(argv[static_cast<size_t>(i)]);
    return out;
}

// Builds the left column first because the padding depends on its widest entry. "    --root DIR"
// is 14 characters and "-h, --help" is 10, so the latter gets 4 + 2 blanks before its help text.
std::string options_help(std::span<const option_def> defs) {
    std::vector<std::string> left;
    size_t width = 0;
    for (const option_def& d : defs) {
        // Four blanks take the place of "-h, ", so the long names line up whether or not a row has
        // a letter.
        std::string l = d.letter != 0 ? std::string("-") + d.letter + ", " : "    ";
        l += long_name(d);
        if (d.value != nullptr) l += std::string(" ") + d.value;
        width = std::max(width, l.size());
        left.push_back(std::move(l));
    }
    std::string out;
    for (size_t i = 0; i < defs.size(); ++i) {
        out += "  " + left[i] + std::string(width - left[i].size() + 2, ' ') + defs[i].help + "\n";
    }
    return out;
}

}  // namespace ata
