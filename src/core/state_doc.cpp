/*
 * Builds a Markdown page from state tables in two passes over the same rows. The first writes the
 * Mermaid diagram, grouping the rows of a table by target state; the second writes one Markdown
 * table per state, row by row. Both look a row's handler up in the catalogue through handler_of
 * and split its target list with words, since a row itself doesn't tell where its handler leads.
 */
#include "core/state_doc.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Matches by function address, so the catalogue must hold the very pointer the rows hold: for rows
// made with ATA_ROW that is the thunk, not the wrapped function.
const state_doc_handler* handler_of(std::span<const state_doc_handler> handlers,
                                    decltype(state_entry::handler) fn) {
    for (const state_doc_handler& h : handlers)
        if (h.handler == fn) return &h;
    return nullptr;
}

// Repeated or trailing blanks give no empty words: "a  b " yields "a" and "b". The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        std::size_t sp = s.find(' ');
        std::string_view w = s.substr(0, sp);
        if (!w.empty()) out.push_back(w);
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

}  // namespace

std::string state_tables_doc(std::string_view intro, std::string_view first,
                             std::span<const state_doc_table> tables,
                             std::span<const state_doc_handler> handlers) {
    std::string out(intro);
    out += "```mermaid\nstateDiagram-v2\n";
    for (const state_doc_table& s : tables) {
        out += "    state \"";
        out += s.name;
        out += " (";
        out += s.table;
        out += ")\" as ";
        out += s.table;
        out += "\n";
    }
    out += "    [*] --> ";
    out += first;
    out += "\n";
    for (const state_doc_table& s : tables) {
        // One arrow per target, its label the events that may take it, in row order.
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> edges;
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            const state_doc_handler* h = handler_of(handlers, row->handler);
            if (h == nullptr) continue;
            for (std::string_view to : words(h->targets)) {
                // A linear search keeps targets in the order they first appear. Rows A to "x y"
                // and B to "x" give two arrows: x labelled "A, B", and y labelled "A".
                auto it = edges.begin();
                while (it != edges.end() && it->first != to) ++it;
                if (it == edges.end()) {
                    edges.push_back({to, {row->event}});
                    continue;
                }
                auto& events = it->second;
                // An event is listed once per arrow, even when several rows or a repeated target
                // name it.
                if (std::find(events.begin(), events.end(), row->event) == events.end())
                    events.emplace_back(row->event);
            }
        }
        for (const auto& [to, events] : edges) {
            out += "    ";
            out += s.table;
            out += " --> ";
            out += to;
            out += " : ";
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (i != 0) out += ", ";
                out += events[i];
            }
            out += "\n";
        }
    }
    out += "```\n";
    for (const state_doc_table& s : tables) {
        out += "\n## `";
        out += s.table;
        out += "`: \"";
        out += s.name;
        out += "\"\n\n| event | handler | may load |\n|---|---|---|\n";
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            const state_doc_handler* h = handler_of(handlers, row->handler);
            out += "| \"";
            out += row->event;
            out += "\" | `";
            out += h != nullptr ? h->name : "?";
            out += "` | ";
            std::vector<std::string_view> to =
                h != nullptr ? words(h->targets) : std::vector<std::string_view>{};
            if (to.empty()) out += "(stays)";
            for (std::size_t i = 0; i < to.size(); ++i) {
                if (i != 0) out += ", ";
                out += "`";
                out += to[i];
                out += "`";
            }
            out += " |\n";
        }
    }
    return out;
}
