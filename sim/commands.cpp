/*
 * Writes the help text from the command rows, finds the row of a typed word by a linear scan, and
 * gives the handlers their small helpers for words and numbers.
 */
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr size_t kSummaryColumn = 34;

void add_lines(std::string* out, std::span<const command_row> rows, bool query) {
    std::string line;
    for (const command_row& r : rows) {
        if (r.query != query) continue;
        // A block goes straight to out and leaves line alone, so usages still waiting for their
        // summary would come out after it.
        if (!r.usage.empty() && r.usage.back() == '\n') {
            *out += r.usage;
            continue;
        }
        line += line.empty() ? "  " : " | ";
        line += r.usage;
        if (r.summary == nullptr) continue;
        if (*r.summary != '\0') {
            line.append(line.size() < kSummaryColumn ? kSummaryColumn - line.size()
                                                     : static_cast<size_t>(r.gap),
                        ' ');
            for (const char* s = r.summary; *s != '\0'; ++s) {
                line += *s;
                if (*s == '\n') line.append(kSummaryColumn, ' ');
            }
        }
        *out += line + "\n";
        line.clear();
    }
}

}  // namespace

std::string command_help(std::span<const command_row> rows) {
    std::string out = "actions:\n";
    add_lines(&out, rows, false);
    out += "queries:\n";
    add_lines(&out, rows, true);
    return out;
}

const command_row* find_row(std::span<const command_row> rows, std::string_view word) {
    for (const command_row& r : rows)
        if (r.word == word) return &r;
    return nullptr;
}

namespace cmd {

std::string rest(const word_list& w, size_t from) {
    std::string s;
    for (size_t i = from; i < w.size(); ++i) {
        if (i > from) s += ' ';
        s += w[i];
    }
    return s;
}

bool to_int(const std::string& s, long* v) {
    char* end = nullptr;
    *v = std::strtol(s.c_str(), &end, 0);
    // Both tests are needed: the first refuses text without a number, the second trailing text
    // such as 12x.
    return end != s.c_str() && *end == '\0';
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

}  // namespace cmd

}  // namespace sim
