#pragma once
// A machine's state tables as a page of docs/: a Mermaid diagram of the tables and the rows of
// each, built from a catalogue of its tables and of its handlers with the tables they may load.
#include <span>
#include <string>
#include <string_view>

#include "core/state_machine.hpp"

struct state_doc_table {
    const char* table;  // "fxo_idle_state"
    const char* name;   // "FXO IDLE STATE"
    const state_entry* rows;
};
struct state_doc_handler {
    decltype(state_entry::handler) handler;
    const char* name;     // "release_call"
    const char* targets;  // tables it may load, separated by blanks; "" when the state stays
};

// The page: `intro` (its heading and text), the diagram starting at `first`, then one table of
// rows per state. A handler missing from the catalogue shows as "?" and draws no arrow.
std::string state_tables_doc(std::string_view intro, std::string_view first,
                             std::span<const state_doc_table> tables,
                             std::span<const state_doc_handler> handlers);
