// docs/gsm-states.md, built from the catalogue of the module's state tables.
#include <algorithm>
#include <string_view>
#include <vector>

#include "gsm/gsm.hpp"

namespace {

const gsm_handler_info* handler_of(decltype(state_entry::handler) fn) {
    for (const gsm_handler_info& h : gsm_handler_catalogue())
        if (h.handler == fn) return &h;
    return nullptr;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        std::size_t sp = s.find(' ');
        std::string_view w = s.substr(0, sp);
        if (!w.empty()) out.push_back(w);
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

}  // namespace

std::string gsm_states_doc() {
    std::string out =
        "# States of the GSM module\n"
        "\n"
        "Generated from the state tables in src/gsm/gsm.cpp (`gsm_states_doc()`); a unit test\n"
        "fails when this file differs from them. Rewrite it with\n"
        "`ATA_UPDATE_DOCS=1 build/<dir>/tests/test_gsm`.\n"
        "\n"
        "Each node is one table. An arrow is a row whose handler may load the table it points\n"
        "to; a row that keeps the state without reloading it has no arrow and is listed below.\n"
        "Events without a row in the current state are ignored. The idle state is loaded with a\n"
        "20 s limit that every heartbeat restarts; its \"OnTimedOut\" is the disconnect.\n"
        "\n"
        "```mermaid\n"
        "stateDiagram-v2\n";
    for (const gsm_state_info& s : gsm_state_catalogue()) {
        out += "    state \"";
        out += s.name;
        out += " (";
        out += s.table;
        out += ")\" as ";
        out += s.table;
        out += "\n";
    }
    out += "    [*] --> gsm_init_state\n";
    for (const gsm_state_info& s : gsm_state_catalogue()) {
        // One arrow per target, its label the events that may take it, in row order.
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> edges;
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            const gsm_handler_info* h = handler_of(row->handler);
            if (h == nullptr) continue;
            for (std::string_view to : words(h->targets)) {
                auto it = edges.begin();
                while (it != edges.end() && it->first != to) ++it;
                if (it == edges.end()) {
                    edges.push_back({to, {row->event}});
                    continue;
                }
                if (std::find(it->second.begin(), it->second.end(), row->event) == it->second.end())
                    it->second.emplace_back(row->event);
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
    for (const gsm_state_info& s : gsm_state_catalogue()) {
        out += "\n## `";
        out += s.table;
        out += "`: \"";
        out += s.name;
        out += "\"\n\n| event | handler | may load |\n|---|---|---|\n";
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            const gsm_handler_info* h = handler_of(row->handler);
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
