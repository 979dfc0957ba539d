// Events against rows, for the three kinds of machine (line, GSM module, LED): every event that
// is emitted has a row in some table of the machine it goes to, and every row's event is emitted
// by something, except the exceptions listed below with their reasons. The emitters are listed
// by hand; a scan of the sources keeps the list true: an emitting call with an event the list
// does not hold, or a listed event that no emitting call names, fails the test.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "channel/fxo_state.hpp"
#include "device/led.hpp"
#include "gsm/gsm.hpp"
#include "link/ippmsg.hpp"

namespace {

enum class machine { line, module, led };

const char* name_of(machine m) {
    switch (m) {
        case machine::line:
            return "line";
        case machine::module:
            return "GSM module";
        case machine::led:
            return "LED";
    }
    return "?";
}

struct emitted {
    machine to;
    const char* event;
    const char* by;
};

// Every event the daemon sends, by hand, with who sends it. The media-process lines are not
// repeated here: their events come from the line table of the link (ata::ipp::kCommands).
const emitted kEmitted[] = {
    {machine::line, "GSMIncoming", "console: ring announcement, 200 ms after the last ring"},
    {machine::line, "GSMDropCall", "console: end of the call, lost port; module: refused dial"},
    {machine::line, "GSMIdle", "console: \"+CPAS: 0\""},
    {machine::line, "GSMInUsed", "console: \"+CPAS\" with another activity"},
    {machine::line, "GSMInCalling", "console: \"+CPAS: 4\""},
    {machine::line, "DTMFKeyPress", "DSP key reports, software detector, \"DTMF\" lines"},
    {machine::line, "StarKeyPress", "DSP key reports, software detector, \"DTMF\" lines"},
    {machine::line, "PoundKeyPress", "DSP key reports, software detector, \"DTMF\" lines"},
    {machine::line, "UNPLUG", "control pipe: network down"},
    {machine::line, "PLUG", "control pipe: network back"},
    {machine::line, "OnTimedOut", "line timer: states loaded without a time-out event"},
    {machine::line, "HookDown", "line timer: 3.5 s after the busy prompt"},
    {machine::line, "DIAL_TONE", "line timer: dial-tone repetition"},
    {machine::line, "AutoDialOut", "line timer: 5 s after the last key of a keyed number"},
    {machine::line, "VoIPAuthToneStart", "line timer: 500 ms into the VoIP password check"},
    {machine::line, "PSTNAuth", "line timer: 1.5 s after the dial tone in the password state"},
    {machine::line, "AuthFail", "line timer: 2 s after a wrong GSM password"},
    {machine::module, "GSMAnswer", "call states"},
    {machine::module, "GSMReject", "call states"},
    {machine::module, "GSMOutCall", "call states; console: end of the call, lost port"},
    {machine::module, "GSMDial", "call states"},
    {machine::module, "ATCGMM", "console: the model reply"},
    {machine::module, "GSMInCall", "console: ring announcement"},
    {machine::module, "GSMHeartBeat", "console: \"+CSQ\", \"+CPAS\"; heartbeat timer; status pin"},
    {machine::module, "GSMDiscnt", "console: silent module, port back"},
    {machine::module, "GSMPWH", "module timer: power pulse due"},
    {machine::module, "GSMPWL", "module timer: end of the power pulse"},
    {machine::module, "OnTimedOut", "module timer: 20 s without a heartbeat"},
    {machine::led, "HookUp", "line: hook up"},
    {machine::led, "HookDown", "line: hook down"},
    {machine::led, "SYNC", "LEDs, registration reports, control pipe"},
    {machine::led, "OnTimedOut", "LED timer: blink period"},
};

struct exception {
    machine at;
    const char* event;
    const char* reason;
};

// Rows whose event nothing in the daemon emits. They stay: the tables keep them as an interface
// for other emitters.
const exception kNeverEmitted[] = {
    {machine::line, "USERDIAL", "answer a ringing GSM call for dialling; no emitter yet"},
    {machine::line, "VoIPAuthToneStop", "restart of the VoIP password tone; no emitter yet"},
    {machine::line, "PDIAL",
     "a \"PDIAL\" line only stores its number for the outgoing-call setup; no event"},
    {machine::line, "PSTNReleaseCall", "end of a predefined forward; no emitter yet"},
    {machine::module, "GSMInCalling",
     "the \"+CPAS: 4\" reply goes to the line, nothing sends it to the module"},
};

// Events that are emitted and that no state of their machine has a row for: ignored everywhere.
const exception kIgnored[] = {
    {machine::line, "IPPINFO_HD", "\"hd\" from the media process changes nothing"},
    {machine::line, "IPPINFO_HU", "\"hu\" from the media process changes nothing"},
    {machine::line, "IPPINFO_CI", "\"ci\" from the media process changes nothing"},
    {machine::line, "IPPINFO_SCRI", "\"SCRI\" from the media process changes nothing"},
    {machine::line, "IPPINFO_CSTATE", "\"callstate\" from the media process changes nothing"},
    {machine::line, "IPPINFO_RSIP", "\"FAIL\" from the media process changes nothing"},
    {machine::line, "IPPINFO_DIAL", "\"dial\" from the media process changes nothing"},
    {machine::line, "UNPLUG", "the control pipe does its work itself; no call state acts"},
    {machine::line, "PLUG", "the control pipe does its work itself; no call state acts"},
};

// Rows spelled otherwise than the event that reaches them. The engine matches ignoring case,
// so they work; anything else spelled differently is a slip.
struct spelling {
    machine at;
    const char* row;
    const char* event;
    const char* reason;
};
// None: each row names its event by the receiver's constant.
const std::vector<spelling> kSpellings = {};

std::vector<const state_entry*> tables_of(machine m) {
    switch (m) {
        case machine::line: {
            std::vector<const state_entry*> out;
            for (const fxo_state_info& s : fxo_state_catalogue()) out.push_back(s.rows);
            return out;
        }
        case machine::module:
            return {gsm_init_state, gsm_idle_state, gsm_pre_incall_state, gsm_incall_state};
        case machine::led:
            return {led_blinking_state, led_on_state, led_no_blinking_state};
    }
    return {};
}

constexpr machine kMachines[] = {machine::line, machine::module, machine::led};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The row names of a machine, each once.
std::set<std::string> rows_of(machine m) {
    std::set<std::string> out;
    for (const state_entry* t : tables_of(m))
        for (const state_entry* row = t; row->event != nullptr; ++row) out.insert(row->event);
    return out;
}

// Events sent to a machine: the list, and for a line the media-process line table.
std::set<std::string> events_to(machine m) {
    std::set<std::string> out;
    for (const emitted& e : kEmitted)
        if (e.to == m) out.insert(e.event);
    if (m == machine::line)
        for (const ata::ipp::command_row& row : ata::ipp::kCommands) out.insert(row.event);
    return out;
}

bool has_match(const std::set<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return same_ignoring_case(n, name); });
}

template <class T>
const T* listed(const T* begin, const T* end, machine m, std::string_view event) {
    for (const T* x = begin; x != end; ++x)
        if (x->at == m && same_ignoring_case(x->event, event)) return x;
    return nullptr;
}

const exception* never_emitted(machine m, std::string_view row) {
    return listed(std::begin(kNeverEmitted), std::end(kNeverEmitted), m, row);
}
const exception* ignored(machine m, std::string_view event) {
    return listed(std::begin(kIgnored), std::end(kIgnored), m, event);
}

TEST(Events, EveryEmittedEventHasARowOrIsListedAsIgnored) {
    for (machine m : kMachines) {
        std::set<std::string> rows = rows_of(m);
        for (const std::string& event : events_to(m)) {
            SCOPED_TRACE(std::string(name_of(m)) + " " + event);
            bool row = has_match(rows, event);
            const exception* x = ignored(m, event);
            EXPECT_TRUE(row || x != nullptr) << "emitted, but no table of the machine has a row";
            // A listed exception that has a row meanwhile is stale.
            EXPECT_TRUE(x == nullptr || !row) << "listed as ignored, but a row takes it";
        }
    }
    for (const exception& x : kIgnored)
        EXPECT_TRUE(events_to(x.at).count(x.event) == 1)
            << x.event << " is listed as ignored but is not emitted";
}

TEST(Events, EveryRowIsEmittedOrIsListedWithItsReason) {
    for (machine m : kMachines) {
        std::set<std::string> events = events_to(m);
        for (const std::string& row : rows_of(m)) {
            SCOPED_TRACE(std::string(name_of(m)) + " " + row);
            bool sent = has_match(events, row);
            const exception* x = never_emitted(m, row);
            EXPECT_TRUE(sent || x != nullptr) << "a row that nothing emits";
            EXPECT_TRUE(x == nullptr || !sent) << "listed as never emitted, but it is";
        }
    }
    for (const exception& x : kNeverEmitted)
        EXPECT_TRUE(rows_of(x.at).count(x.event) == 1)
            << x.event << " is listed as a row, but no table holds it";
}

// The engine matches ignoring case, so "HookUP" and "HookUp" meet; a row and its event spelled
// apart by accident would still work and hide a second name for one thing.
TEST(Events, RowsAreSpelledAsTheirEvents) {
    for (machine m : kMachines) {
        std::set<std::string> events = events_to(m);
        for (const std::string& row : rows_of(m)) {
            for (const std::string& event : events) {
                if (!same_ignoring_case(row, event) || row == event) continue;
                bool known = std::any_of(kSpellings.begin(), kSpellings.end(),
                                         [&](const spelling& s) {
                                             return s.at == m && row == s.row && event == s.event;
                                         });
                EXPECT_TRUE(known) << name_of(m) << ": row \"" << row << "\" is reached by \""
                                   << event << "\", spelled otherwise";
            }
        }
    }
    for (const spelling& s : kSpellings) {  // (none at present)
        EXPECT_EQ(rows_of(s.at).count(s.row), 1u) << s.row;
        EXPECT_EQ(events_to(s.at).count(s.event), 1u) << s.event;
        EXPECT_TRUE(same_ignoring_case(s.row, s.event));
    }
}

// Within one table a second row of the same name (ignoring case) would never run.
TEST(Events, NoTableHoldsANameTwice) {
    for (machine m : kMachines) {
        for (const state_entry* t : tables_of(m)) {
            for (const state_entry* a = t; a->event != nullptr; ++a)
                for (const state_entry* b = a + 1; b->event != nullptr; ++b)
                    EXPECT_FALSE(same_ignoring_case(a->event, b->event))
                        << name_of(m) << ": \"" << a->event << "\" twice in one table";
        }
    }
}

// ---- the sources ----

// The text with comments blanked out; literals kept as they are.
std::string without_comments(const std::string& s) {
    std::string out = s;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') out[i++] = ' ';
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            std::size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
            continue;
        }
        ++i;
    }
    return out;
}

bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The top-level arguments of the call whose '(' is at open, trimmed.
std::vector<std::string> arguments(const std::string& s, std::size_t open) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            cur.append(s, i, j + 1 - i);
            i = j;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) {
                out.push_back(cur);
                break;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(c);
    }
    for (std::string& a : out) {
        std::size_t b = a.find_first_not_of(" \t\r\n");
        std::size_t e = a.find_last_not_of(" \t\r\n");
        a = b == std::string::npos ? std::string() : a.substr(b, e - b + 1);
    }
    return out;
}

// The text of an argument that is one plain string literal.
bool literal(const std::string& arg, std::string* text) {
    if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return false;
    std::string inner = arg.substr(1, arg.size() - 2);
    if (inner.find('"') != std::string::npos || inner.find('\\') != std::string::npos)
        return false;
    *text = inner;
    return true;
}

struct site {
    std::string event;
    std::string where;  // file:line and callee
    machine to;
    bool known;         // the call form says which machine it goes to
    bool by_literal;    // named by a string literal rather than by its constant
};

// The event constants of the receivers' headers, by the name the sources use for them
// ("gsm_event::DIAL", "line_event::DIAL_TONE", ...): each text written once, aliases followed.
std::map<std::string, std::string> event_constants() {
    const char* headers[][2] = {
        {"src/core/state_machine.hpp", ""},
        {"src/gsm/gsm_events.hpp", ""},
        {"src/link/ippmsg.hpp", "ata::ipp::"},
        {"src/device/led_events.hpp", ""},
        {"src/channel/line_events.hpp", ""},
    };
    const std::regex ns_open(R"re(^\s*namespace\s+([\w:]+)\s*\{)re");
    const std::regex text_const(R"re(inline constexpr char (\w+)\[\] = "([^"]*)";)re");
    const std::regex alias(R"re(inline constexpr const char\* (\w+) = ([\w:]+);)re");
    std::map<std::string, std::string> out;
    for (const auto& [file, outer] : headers) {
        std::ifstream in(std::string(ATA_SOURCE_DIR) + "/" + file);
        std::string line, ns;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, ns_open)) {
                ns = m[1].str() == "ata::ipp" ? "" : m[1].str() + "::";
                continue;
            }
            if (line.rfind("}  // namespace", 0) == 0) {
                ns.clear();
                continue;
            }
            if (std::regex_search(line, m, text_const)) {
                out[ns + m[1].str()] = m[2];
                out[outer + ns + m[1].str()] = m[2];
            } else if (std::regex_search(line, m, alias) && out.count(m[2].str()) != 0) {
                out[ns + m[1].str()] = out[m[2].str()];
            }
        }
    }
    return out;
}

// The event an argument names: a literal's text or a constant's.
bool event_of(const std::string& arg, std::string* text, bool* by_literal) {
    static const std::map<std::string, std::string> constants = event_constants();
    *by_literal = literal(arg, text);
    if (*by_literal) return true;
    auto it = constants.find(arg);
    if (it == constants.end()) return false;
    *text = it->second;
    return true;
}

// Event names at emitting calls: every literal argument of a call whose name holds "emit", and
// the literal last argument (the time-out event) of a state load, "_ata_load_state" or a
// "load_..." helper of a unit. An engine load with a time limit and no event of its own raises
// the engine's default, "OnTimedOut".
std::vector<site> scan_sources() {
    namespace fs = std::filesystem;
    std::vector<site> out;
    for (const fs::directory_entry& f : fs::recursive_directory_iterator(ATA_SOURCE_DIR "/src")) {
        std::string ext = f.path().extension().string();
        if (!f.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(f.path());
        std::stringstream buf;
        buf << in.rdbuf();
        std::string s = without_comments(buf.str());
        std::string rel = fs::relative(f.path(), ATA_SOURCE_DIR).string();
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (!ident_char(s[i]) || (i > 0 && ident_char(s[i - 1]))) continue;
            std::size_t e = i;
            while (e < s.size() && ident_char(s[e])) ++e;
            std::string name = s.substr(i, e - i);
            std::size_t open = e;
            while (open < s.size() && (s[open] == ' ' || s[open] == '\n')) ++open;
            if (open >= s.size() || s[open] != '(') {
                i = e - 1;
                continue;
            }
            bool emit = name.find("emit") != std::string::npos;
            bool load = name == "_ata_load_state" || name.rfind("load_", 0) == 0;
            if (!emit && !load) {
                i = e - 1;
                continue;
            }
            std::vector<std::string> args = arguments(s, open);
            std::string where = rel + ":" +
                                std::to_string(1 + std::count(s.begin(), s.begin() + i, '\n')) +
                                " " + name;
            bool by_literal = false;
            auto add = [&](const std::string& event, machine to, bool known) {
                out.push_back({event, where, to, known, by_literal});
            };
            std::string text;
            if (emit) {
                bool to_module = name == "emit_event_to_gsm";
                bool to_leds = name == "emit_event_to_all_leds" ||
                               (name == "ata_emit_event" && !args.empty() &&
                                args[0].find("led") != std::string::npos);
                bool to_line = name == "emit_to_line" || name == "emit_event_to_all_channels";
                machine to = to_module ? machine::module : to_leds ? machine::led : machine::line;
                for (const std::string& a : args)
                    if (event_of(a, &text, &by_literal))
                        add(text, to, to_module || to_leds || to_line);
            }
            if (load && !args.empty()) {
                // The table argument of the engine's call names the machine.
                bool known = name == "_ata_load_state" && args.size() == 6;
                machine to = machine::line;
                if (known && args[2].rfind("gsm_", 0) == 0) to = machine::module;
                if (known && args[2].rfind("led_", 0) == 0) to = machine::led;
                bool timed = known && args[3] != "-1" && args[3] != "0" &&
                             args[3] != "GSM_NO_TIMEOUT";
                if (event_of(args.back(), &text, &by_literal)) {
                    add(text, to, known);
                } else if (timed && args.back() == "nullptr") {
                    by_literal = false;
                    add("OnTimedOut", to, true);
                }
            }
            i = e - 1;
        }
    }
    return out;
}

bool in_list(machine m, const std::string& event) {
    return std::any_of(std::begin(kEmitted), std::end(kEmitted),
                       [&](const emitted& e) { return e.to == m && event == e.event; });
}

TEST(Events, TheListOfEmittersMatchesTheSources) {
    std::vector<site> sites = scan_sources();
    ASSERT_FALSE(sites.empty()) << "no emitting call found under " ATA_SOURCE_DIR "/src";
    // Every emitting call names a listed event, for its machine where the call form says it.
    for (const site& s : sites) {
        bool listed = s.known ? in_list(s.to, s.event)
                              : std::any_of(std::begin(kMachines), std::end(kMachines),
                                            [&](machine m) { return in_list(m, s.event); });
        EXPECT_TRUE(listed) << s.where << " emits \"" << s.event << "\""
                            << (s.known ? std::string(" to the ") + name_of(s.to) : "")
                            << ", which the list does not hold";
    }
    // Every emitting call names its event by the receiver's constant: a misspelt literal would
    // compile.
    for (const site& s : sites)
        EXPECT_FALSE(s.by_literal) << s.where << " names \"" << s.event << "\" by a literal";
    // Every listed event is named by some emitting call.
    for (const emitted& e : kEmitted) {
        bool found = std::any_of(sites.begin(), sites.end(), [&](const site& s) {
            return s.event == e.event && (!s.known || s.to == e.to);
        });
        EXPECT_TRUE(found) << "\"" << e.event << "\" to the " << name_of(e.to) << " (" << e.by
                           << ") is emitted by no call in the sources";
    }
}

// The scan itself: calls, literals and comments as the sources write them.
TEST(Events, TheScanReadsCallsAsWritten) {
    std::string s = without_comments(
        "f(a, \"x,y\", g(b, c)) // emit(\"no\")\n/* load_x(\"no\") */ h(\"//\")");
    EXPECT_EQ(s.find("no"), std::string::npos);
    EXPECT_NE(s.find("h(\"//\")"), std::string::npos);
    std::vector<std::string> args = arguments(s, 1);
    EXPECT_EQ(args, (std::vector<std::string>{"a", "\"x,y\"", "g(b, c)"}));
    std::string text;
    EXPECT_TRUE(literal("\"GSMDial\"", &text));
    EXPECT_EQ(text, "GSMDial");
    EXPECT_FALSE(literal("gsm_event", &text));
    EXPECT_FALSE(literal("\"a\" \"b\"", &text));
    // Constants read from the receivers' headers, aliases followed.
    bool by_literal = true;
    EXPECT_TRUE(event_of("gsm_event::DIAL", &text, &by_literal));
    EXPECT_EQ(text, "GSMDial");
    EXPECT_FALSE(by_literal);
    EXPECT_TRUE(event_of("line_event::GSM_DROP_CALL", &text, &by_literal));
    EXPECT_EQ(text, "GSMDropCall");
    EXPECT_TRUE(event_of("line_event::IPP_CNT", &text, &by_literal));
    EXPECT_EQ(text, "IPPINFO_CNT");
    EXPECT_TRUE(event_of("led_event::TIMED_OUT", &text, &by_literal));
    EXPECT_EQ(text, "OnTimedOut");
    EXPECT_FALSE(event_of("line_event::NO_SUCH", &text, &by_literal));
}

}  // namespace
