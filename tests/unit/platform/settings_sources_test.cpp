// Every setting the code reads or writes is in the settings table. The sources under src/ are
// scanned for the keys handed to the store: literals in calls of getsyscfg, get_syscfg, syscfg_number,
// setsyscfg and unsetsyscfg, literals handed to a function that passes its own parameter on to
// one of them (a wrapper such as number_of(key)), and a key text built with .format("...") or
// .assign("...") into the variable that a store call then gets. Keys that come out of a table
// of rows are not seen; those rows are listed by hand.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/table.hpp"
#include "platform/settings.hpp"

namespace {

// The daemon's table, as its composition root installs it.
[[maybe_unused]] const bool kTableInstalled = (install_all_settings(), true);

namespace fs = std::filesystem;

struct source {
    std::string path, text;
};

struct found_key {
    std::string key;  // as the code writes it, "%lu" and the like made "%d"
    std::string where;
};

int line_at(const std::string& text, size_t pos) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

// The arguments of the call whose '(' is at open, split at top-level commas.
std::vector<std::string> call_args(const std::string& t, size_t open) {
    std::vector<std::string> args(1);
    int depth = 0;
    bool quoted = false;
    for (size_t i = open + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (quoted) {
            args.back() += c;
            if (c == '\\' && i + 1 < t.size()) args.back() += t[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return args;
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.emplace_back();
            continue;
        }
        args.back() += c;
    }
    return args;
}

std::vector<std::string> literals(const std::string& s) {
    static const std::regex lit(R"re("((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), lit); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string normalised(std::string key) {
    static const std::regex conv("%l*[diu]");
    return std::regex_replace(key, conv, "%d");
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\n");
    const size_t e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The function whose definition encloses pos and has a parameter named ident: its name and the
// parameter's position, or an empty name.
std::pair<std::string, size_t> enclosing_param(const std::string& t, size_t pos, const std::string& ident) {
    static const std::regex def(R"re(\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?\{)re");
    std::pair<std::string, size_t> best{"", 0};
    for (auto it = std::sregex_iterator(t.begin(), t.begin() + static_cast<long>(pos), def);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (name == "if" || name == "for" || name == "while" || name == "switch") continue;
        std::vector<std::string> params;
        std::stringstream ss((*it)[2]);
        for (std::string p; std::getline(ss, p, ',');) params.push_back(p);
        best = {"", 0};
        for (size_t i = 0; i < params.size(); ++i)
            if (std::regex_search(params[i], std::regex("\\b" + ident + "\\s*$"))) best = {name, i};
    }
    return best;
}

// Scans the sources; each key once per place.
std::vector<found_key> scan(const std::vector<source>& sources) {
    static const std::regex store_call(R"re(\b(getsyscfg|get_syscfg|setsyscfg|unsetsyscfg|syscfg_number)\s*\()re");
    std::vector<found_key> out;
    std::map<std::string, size_t> wrappers;  // function name -> position of its key parameter
    for (const source& s : sources) {
        const std::string& t = s.text;
        for (auto it = std::sregex_iterator(t.begin(), t.end(), store_call); it != std::sregex_iterator(); ++it) {
            const size_t open = static_cast<size_t>(it->position(0) + it->length(0) - 1);
            const std::vector<std::string> args = call_args(t, open);
            const std::string where = s.path + ":" + std::to_string(line_at(t, open));
            const std::vector<std::string> lits = literals(args[0]);
            for (const std::string& l : lits) out.push_back({normalised(l), where});
            if (!lits.empty()) continue;
            std::smatch m;
            const std::string arg = trim(args[0]);
            if (!std::regex_match(arg, m, std::regex(R"re((\w+)(?:\.c_str\(\))?)re"))) continue;
            const std::string ident = m[1];
            auto [fn, index] = enclosing_param(t, open, ident);
            if (!fn.empty()) {
                wrappers[fn] = index;
                continue;
            }
            // A local key text: what was formatted or assigned into it.
            const std::regex built("\\b" + ident + R"re(\s*\.\s*(?:format|assign)\s*\(\s*"((?:[^"\\]|\\.)*)")re");
            for (auto b = std::sregex_iterator(t.begin(), t.end(), built); b != std::sregex_iterator(); ++b)
                out.push_back({normalised((*b)[1]), where});
        }
    }
    for (const auto& [fn, index] : wrappers) {
        const std::regex call("\\b" + fn + R"re(\s*\()re");
        for (const source& s : sources) {
            const std::string& t = s.text;
            for (auto it = std::sregex_iterator(t.begin(), t.end(), call); it != std::sregex_iterator(); ++it) {
                const size_t open = static_cast<size_t>(it->position(0) + it->length(0) - 1);
                const std::vector<std::string> args = call_args(t, open);
                if (index >= args.size()) continue;
                for (const std::string& l : literals(args[index]))
                    out.push_back({normalised(l), s.path + ":" + std::to_string(line_at(t, open))});
            }
        }
    }
    return out;
}

bool in_table(const std::string& key) {
    return ata::find_setting(key.c_str()) != nullptr || ata::match_setting(key) != nullptr;
}

std::vector<source> daemon_sources() {
    std::vector<source> out;
    const fs::path src = fs::path(ATA_SOURCE_DIR) / "src";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        // The store itself and the table's own code pass keys through without reading settings.
        const std::string name = e.path().filename().string();
        if (e.path().parent_path().filename() == "platform" &&
            (name.starts_with("syscfg.") || name.starts_with("settings.")))
            continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back({fs::relative(e.path(), ATA_SOURCE_DIR).string(), ss.str()});
    }
    return out;
}

TEST(settings_sources, every_key_the_code_reads_or_writes_is_in_the_table) {
    const std::vector<found_key> keys = scan(daemon_sources());
    std::set<std::string> seen;
    for (const found_key& k : keys) {
        seen.insert(k.key);
        EXPECT_TRUE(in_table(k.key)) << k.where << ": \"" << k.key
                                     << "\" is not in the settings table (src/*/settings.def)";
    }
    // The scan itself must keep finding each way a key is handed over.
    for (const char* must : {"TELPORT", "L%d_FW_NUM_TO_VOIP", "SIP_PHONE_NUMBER", "GSM_RESET",
                             "L1_DISABLE_OUT", "L1_FW_TO_PSTN_PASSWD", "STATUS_LINE%d", "INBAND_DTMF",
                             "H323_INBAND_DTMF", "@%s_ip"})
        EXPECT_TRUE(seen.count(must)) << "the scan no longer finds " << must;
}

TEST(settings_sources, the_scan_reports_keys_missing_from_the_table_by_every_route) {
    const std::vector<source> fake = {{"x.cpp",
                                       "int f() { return getsyscfg(\"NO_SUCH_A\") != nullptr; }\n"
                                       "int g(int n, const char* key) { return atoi(getsyscfg(key)); }\n"
                                       "void h() { g(1, \"NO_SUCH_B\"); }\n"
                                       "void k(int i) { ata::text<16> key; key.format(\"NO_SUCH_C%lu\", i);\n"
                                       "  setsyscfg(key.c_str(), \"x\"); }\n"
                                       "void m() { get_syscfg(\"L%d_FW_NUM_TO_VOIP\", 1); }\n"}};
    std::vector<std::string> missing;
    for (const found_key& k : scan(fake))
        if (!in_table(k.key)) missing.push_back(k.key + " at " + k.where);
    EXPECT_EQ(missing, (std::vector<std::string>{"NO_SUCH_A at x.cpp:1", "NO_SUCH_C%d at x.cpp:5",
                                                 "NO_SUCH_B at x.cpp:3"}));
}

}  // namespace
