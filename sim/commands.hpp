// The rows of a command table: a word, how it is written, what it does and who carries it
// out; the help of the control commands is written from them, and the helpers their handlers
// share to read words and give answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class simulator;

struct reply {
    bool ok = true;
    std::string text;  // answer lines, each ended by "\n"; the reason when !ok
};

using word_list = std::vector<std::string>;

// The stand-in a command acts on: without it the command is refused before its words are read.
enum class stand_in { none, dsp, gpio, modem, voice, mg, store, pipe };

// One way of writing a command. A word written in several ways has a row for each, all with the
// same handler (the first row of a word is the one that runs).
//
// Help: the usages of consecutive rows whose summary is null share a line, joined by " | ";
// the row that ends the line gives the summary, written at column 34 (lines after a '\n' in it
// start there too), or `gap` blanks after a usage that reaches that column; an empty summary
// ends the line after the usage. A usage that ends in '\n' is a block of help lines that its
// unit writes itself, taken as it stands.
struct command_row {
    std::string_view word;
    std::string_view usage;
    const char* summary;
    reply (simulator::*run)(const word_list&);
    stand_in needs = stand_in::none;
    bool query = false;  // listed under "queries:" (answers as name=value lines)
    int gap = 3;
};

// "actions:" and their lines, then "queries:" and theirs, in the rows' order.
std::string command_help(std::span<const command_row> rows);
// The first row of the word, or null.
const command_row* find_row(std::span<const command_row> rows, std::string_view word);

namespace cmd {

inline reply fail(std::string why) { return {false, std::move(why)}; }
inline reply ok(std::string text = "") { return {true, std::move(text)}; }
// The words from `from` on, joined by blanks.
std::string rest(const word_list& w, size_t from);
// A whole number in C notation (12, 0x1f, 017).
bool to_int(const std::string& s, long* v);
std::string hex(uint32_t v);

}  // namespace cmd

}  // namespace sim
