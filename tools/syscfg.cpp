// Command-line front end of the configuration store, for scripts, the web UI and the simulator.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/table.hpp"
#include "platform/call_log.hpp"
#include "platform/local_surface.hpp"
#include "platform/options.hpp"
#include "platform/path_root.hpp"
#include "platform/setting_check.hpp"
#include "platform/settings.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;  // no value on get, no store to read, or the store failed
constexpr int kUsage = 2;   // bad command line, unknown key or a value its type does not take

// These count only before the command word, since main() stops the first parse there. force and
// show-secrets appear again in the command tables so that they are accepted after the command as
// well.
constexpr ata::option_def kGlobal[] = {
    {"root", 0, "DIR", "the store is DIR/etc/syscfg.db"},
    {"db", 0, "FILE", "the store is FILE"},
    {"force", 0, nullptr, "set: store a key the settings table does not know"},
    {"show-secrets", 0, nullptr, "get, list: passwords and the SIM PIN in clear (root only)"},
    {"help", 'h', nullptr, "show this text (syscfg COMMAND --help: that command's)"},
    {"version", 0, nullptr, "show the version"},
};
constexpr ata::option_def kSetOptions[] = {
    {"force", 0, nullptr, "store KEY even when the settings table does not know it"},
    {"help", 'h', nullptr, "show this text"},
};
constexpr ata::option_def kGetOptions[] = {
    {"show-secrets", 0, nullptr, "a password or the SIM PIN in clear (root only)"},
    {"help", 'h', nullptr, "show this text"},
};
constexpr ata::option_def kListOptions[] = {
    {"plain", 0, nullptr, "only KEY=VALUE lines, for scripts"},
    {"show-secrets", 0, nullptr, "passwords and the SIM PIN in clear (root only)"},
    {"all", 0, nullptr, "also the table's settings that are not stored, with their defaults"},
    {"help", 'h', nullptr, "show this text"},
};
// main() passes TIME on as text; call_log_print() is what interprets it.
constexpr ata::option_def kCallsOptions[] = {
    {"since", 0, "TIME", "only calls that started at or after TIME"},
    {"json", 0, nullptr, "a JSON array, times in seconds since the epoch"},
    {"help", 'h', nullptr, "show this text"},
};
constexpr ata::option_def kHelpOnly[] = {
    {"help", 'h', nullptr, "show this text"},
};

// One command. args is an exact count, not a minimum: main() rejects the line when the number of
// operands differs.
struct command {
    const char* name;
    int args;  // number of operands
    const char* synopsis;
    const char* text;
    std::span<const ata::option_def> options;
    // Values may begin with '-' ("set OFFSET -1"): such commands take their options first.
    ata::operand_mode mode = ata::operand_mode::stop_at_first;
};

// The names are matched again in main(), where the last branch takes whatever is left as reset. A
// new row therefore needs its own branch before that one. set keeps the default mode, so its
// --force must come before KEY, while get, list and calls accept options after their operands too.
const command kCommands[] = {
    {"get", 1, "get [--show-secrets] KEY",
     "Prints the stored value of KEY (or the live value of an \"@\" key); a password or the\n"
     "SIM PIN as \"****\" unless root asks with --show-secrets.\n"
     "Exit 1 when KEY has no value or there is no store; a store is never created by reading.\n",
     kGetOptions, ata::operand_mode::anywhere},
    {"set", 2, "set [--force] KEY VALUE",
     "Stores VALUE under KEY. KEY must be a setting of the table (docs/settings.md) and VALUE\n"
     "one its type takes; otherwise nothing is stored and the exit status is 2. --force stores\n"
     "a key the table does not know (an integrator's own setting); a value of a known key is\n"
     "always checked. A missing store is created from the factory settings when its folder exists.\n",
     kSetOptions},
    {"unset", 1, "unset KEY", "Removes KEY from the store. Exit 1 when there is no store.\n", kHelpOnly},
    {"list", 0, "list [--plain] [--all] [--show-secrets]",
     "Prints every stored KEY=VALUE, sorted by key, each with the table's default beside it\n"
     "(or a note that the table does not know the key, or that its value is not usable).\n"
     "Passwords and the SIM PIN show as \"****\" unless root asks with --show-secrets.\n"
     "Exit 1 when there is no store.\n",
     kListOptions, ata::operand_mode::anywhere},
    {"reset", 0, "reset", "Restores the factory settings (every other stored key is removed).\n", kHelpOnly},
    {"calls", 0, "calls [--since TIME] [--json]",
     "Lists the call records, oldest first: start, line, direction, numbers, answer time,\n"
     "duration and how the call ended (the last 1000 calls are kept). TIME is seconds since\n"
     "the epoch or a local \"YYYY-MM-DD[ HH:MM[:SS]]\". Exit 1 when there is no store or it\n"
     "cannot be read, 2 for a TIME that is not one.\n",
     kCallsOptions, ata::operand_mode::anywhere},
};

// Returns a pointer into the static table, valid for the whole run, or null for an unknown name,
// which main() reports as a usage error.
const command* find_command(const std::string& name) {
    for (const command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The stream is a parameter because the same text is a normal answer on stdout when help was asked
// for, and part of an error on stderr otherwise.
void print_usage(FILE* out) {
    std::fprintf(out, "Usage: syscfg [--root DIR | --db FILE] COMMAND [ARGS]\n\nCommands:\n");
    for (const command& c : kCommands) std::fprintf(out, "  %s\n", c.synopsis);
    std::fprintf(out, "  help [COMMAND]\n\nOptions:\n%s",
                 ata::options_help(kGlobal).c_str());
    std::fprintf(out,
                 "\nThe store is DIR/etc/syscfg.db with --root, FILE with --db, else /etc/syscfg.db.\n"
                 "Exit status: 0 done; 1 no value (get), no store (get, unset, list) or the store\n"
                 "failed; 2 usage error, unknown key or a value its type does not take.\n");
}

void print_command_help(const command& c) {
    std::printf("Usage: syscfg [--root DIR | --db FILE] %s\n\n%s\nOptions:\n%s", c.synopsis, c.text,
                ata::options_help(c.options).c_str());
}

// Prints the reason first and then the general usage, and returns the status so that main() can
// leave in the same statement.
int usage(const std::string& why) {
    std::fprintf(stderr, "syscfg: %s\n", why.c_str());
    print_usage(stderr);
    return kUsage;
}

struct stored {
    std::string key, value;
};

// Shown as SECRET_MASK unless root asks: every secret row of the table, and the SIM's PIN,
// which the daemon's log masking leaves alone (its digits stand in ordinary texts too) but
// which is no one else's to read.
bool concealed(const std::string& key) {
    // The null test is needed because a key stored with --force need not have a row in the table.
    // SIM_PIN is tested by name, whatever its row says.
    const ata::setting_def* def = ata::match_setting(key);
    return (def != nullptr && def->secret) || key == "SIM_PIN";
}

// Set once in main(), before the store is opened, and read by shown() for both get and list. It
// stays true only when the effective user is root, since main() leaves otherwise.
bool show_secrets = false;

// Values of concealed keys are replaced by a fixed mask, which does not give away their length. An
// empty value is shown as empty, so one can still see that a password has been left blank.
std::string shown(const std::string& key, const std::string& value) {
    if (show_secrets || value.empty() || !concealed(key)) return value;
    return std::string(ata::SECRET_MASK);
}

// Callback for syscfg_list, with the vector passed through ctx. Both texts are copied into
// strings, so the rows do not depend on the store's pointers after the call.
void collect(void* ctx, const char* key, const char* value) {
    static_cast<std::vector<stored>*>(ctx)->push_back({key, value});
}

// One line of list: KEY=VALUE, then the table's word on it in a comment column.
std::string note_for(const std::string& key, const std::string& value) {
    const ata::setting_def* def = ata::match_setting(key);
    if (def == nullptr) return "not in the settings table";
    // An empty fallback stands for "no default", so the pointer is tested for its first character
    // rather than for null.
    std::string note = *def->fallback != '\0' ? std::string("default ") + def->fallback : "no default";
    std::string why;
    // The complaint is added to the default instead of replacing it, which puts the bad value and
    // the one to go back to on the same line.
    if (!ata::setting_value_ok(*def, value, &why)) note += "; not usable: " + why;
    return note;
}

int list(bool plain, bool all) {
    std::vector<stored> rows;
    // The rows are gathered completely before anything is printed, so a store that cannot be
    // listed leaves stdout empty.
    if (ata::syscfg_list(collect, &rows) != 0) {
        std::fprintf(stderr, "syscfg: cannot list the store\n");
        return kFailed;
    }
    // Plain output keeps the order in which the store delivered the rows, and --all has no effect
    // on it because this branch returns first. Masking applies here too.
    if (plain) {
        for (const stored& r : rows)
            std::printf("%s=%s\n", r.key.c_str(), shown(r.key, r.value).c_str());
        return kOk;
    }
    std::vector<std::pair<std::string, std::string>> lines;
    // note_for() gets the real value while the line gets the shown one; judging the mask instead
    // would give a verdict on "****".
    for (const stored& r : rows)
        lines.emplace_back(r.key + "=" + shown(r.key, r.value), note_for(r.key, r.value));
    if (all) {
        for (const ata::setting_def& s : ata::settings_table()) {
            // A key with '%' is a pattern covering several keys and has no single line to show,
            // and an "@" key is a live value rather than a stored one.
            if (std::strchr(s.key, '%') != nullptr || s.key[0] == '@') continue;
            const bool have = std::any_of(rows.begin(), rows.end(),
                                          [&](const stored& r) { return r.key == s.key; });
            // The leading '#' marks a setting that is not in the store, and what follows '=' is
            // then the table's default.
            if (!have)
                lines.emplace_back(std::string("#") + s.key + "=" + s.fallback,
                                   *s.fallback != '\0' ? "not stored: the default applies"
                                                       : "not stored, no default");
        }
        // The sort looks past the '#', so "#B=1" lands between "A=2" and "C=3" instead of all
        // unstored settings standing together at the top. Without --all no sort is done here and
        // the store's order remains.
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
            auto bare = [](const std::string& l) { return l[0] == '#' ? l.substr(1) : l; };
            return bare(a.first) < bare(b.first);
        });
    }
    size_t width = 0;
    // The comment column follows the longest line but stops at 40, so one long value does not push
    // all notes far to the right. Lines of 12 and 25 characters give a width of 25, and a third of
    // 70 gives 40.
    for (const auto& l : lines) width = std::max(width, std::min<size_t>(l.first.size(), 40));
    for (const auto& [text, note] : lines) {
        // The comparison comes first because the sizes are unsigned: for a line longer than the
        // width, the subtraction would wrap round to a huge number.
        const size_t pad = text.size() < width ? width - text.size() : 0;
        std::printf("%s%s  # %s\n", text.c_str(), std::string(pad, ' ').c_str(), note.c_str());
    }
    return kOk;
}

// The check of set: 0 to store, else the exit status after the message.
int check_set(const std::string& key, const std::string& value, bool force) {
    std::string why;
    // Passing force on, rather than skipping the check, leaves it to the table's own rule what may
    // be forced.
    if (ata::setting_may_store(key, value, force, &why)) return kOk;
    std::fprintf(stderr, "syscfg: %s\n", why.c_str());
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A store this makes is for its user alone; a dump of it would hold the passwords it read.
    ata::harden_process();
    // Has to come before the first use of the table, which check_set(), concealed() and list() all
    // consult.
    install_all_settings();
    // The first of two parses. For "--root /b set --force K V" it takes the root and leaves "set
    // --force K V" as words; the second parse, with the table of set, then takes --force and
    // leaves K and V.
    const ata::parsed_args global =
        ata::parse_args(std::vector<std::string>(argv + 1, argv + argc), kGlobal,
                        ata::operand_mode::stop_at_first);
    if (!global.ok()) return usage(global.error);
    if (global.has("version")) {
        std::printf("syscfg %s\n", ATA_VERSION);
        return kOk;
    }
    std::vector<std::string> words = global.operands;
    // Runs before the store options are checked, so help needs neither a store nor a valid --root.
    // Only the second word is taken as a command name: "help set" shows the text of set, while
    // "--help set" has a single word and shows the general usage.
    if (global.has("help") || (!words.empty() && words[0] == "help")) {
        const command* c = words.size() >= 2 ? find_command(words[1]) : nullptr;
        if (words.size() >= 2 && c == nullptr) return usage("unknown command " + words[1]);
        if (c != nullptr) print_command_help(*c);
        else print_usage(stdout);
        return kOk;
    }
    // A repeated option is refused instead of letting one of the two quietly decide which store is
    // changed.
    if (global.count("root") > 1) return usage("--root given twice");
    if (global.count("db") > 1) return usage("--db given twice");
    if (global.has("root") && global.has("db")) return usage("give --root or --db, not both");
    if (words.empty()) return usage("no command");

    const command* cmd = find_command(words[0]);
    if (cmd == nullptr) return usage("unknown command " + words[0]);
    const ata::parsed_args local = ata::parse_args(
        std::vector<std::string>(words.begin() + 1, words.end()), cmd->options, cmd->mode);
    // The command name is put in front, since the same option can be valid for one command and
    // unknown to another.
    if (!local.ok()) return usage(std::string(cmd->name) + ": " + local.error);
    if (local.has("help")) {
        print_command_help(*cmd);
        return kOk;
    }
    const std::vector<std::string>& args = local.operands;
    if (static_cast<int>(args.size()) != cmd->args)
        return usage(std::string(cmd->name) + ": wrong number of arguments (" + cmd->synopsis + ")");
    // The count goes first in the test: list, reset and calls have no operands, so args[0] does
    // not exist for them.
    if (cmd->args > 0 && args[0].empty()) return usage("empty key");
    const std::string name = cmd->name;
    // Accepted on either side of the command word. Only set reads it, so a --force before another
    // command changes nothing.
    const bool force = global.has("force") || local.has("force");
    show_secrets = global.has("show-secrets") || local.has("show-secrets");
    // Refused for the other commands rather than ignored, and before the root test, so a misuse
    // gets the more fitting message.
    if (show_secrets && name != "get" && name != "list") return usage("--show-secrets: only get and list show values");
    if (show_secrets && ::geteuid() != 0) {
        std::fprintf(stderr, "syscfg: --show-secrets is for root only\n");
        return kUsage;
    }
    // The value is checked before the store is even located, so a rejected set neither changes a
    // store nor creates one.
    if (name == "set") {
        const int rc = check_set(args[0], args[1], force);
        if (rc != kOk) return rc;
    }

    std::string db;
    if (const std::string* d = global.value("db")) {
        db = *d;
    } else {
        if (const std::string* r = global.value("root")) {
            struct stat st {};
            // Tested here so that a mistyped DIR is named as such, instead of showing up later as
            // a missing store beneath it.
            if (stat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                std::fprintf(stderr, "syscfg: --root %s: not a directory\n", r->c_str());
                return kFailed;
            }
            // The path root must be set before root_path() is called below, as that call builds
            // the store's path from it.
            ata::set_path_root(*r);
        }
        db = ata::root_path("/etc/syscfg.db");
    }
    // Reading never creates a store; writing creates the file (never its folder).
    if (name == "calls") {
        // calls goes its own way and returns from here: it hands the file name to the call log and
        // does not open the settings store in main(). The existence test comes first, so that a
        // missing store gets its own message.
        struct stat cst {};
        if (stat(db.c_str(), &cst) != 0) {
            std::fprintf(stderr, "syscfg: no store at %s\n", db.c_str());
            return kFailed;
        }
        const std::string* since = local.value("since");
        // A null since stands for no lower limit in time.
        int crc = ata::call_log_print(db.c_str(), since != nullptr ? since->c_str() : nullptr,
                                      local.has("json"), stdout);
        // Output is buffered, so a full disk or a broken redirection may show only at the flush;
        // it then overrides a good status.
        if (std::fflush(stdout) != 0) crc = kFailed;
        return crc;
    }
    // unset changes the store but is not counted here: removing a key from a store that does not
    // exist should fail, not create one.
    const bool writes = name == "set" || name == "reset";
    struct stat st {};
    if (!writes && stat(db.c_str(), &st) != 0) {
        // A writer would refuse a missing folder too: no hint at one then.
        const size_t slash = db.rfind('/');
        // The folder part of the path, with two special cases: "my.db" has no slash and gives ".",
        // "/my.db" gives "/" rather than an empty string, and "/b/etc/syscfg.db" gives "/b/etc".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : db.substr(0, slash);
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "syscfg: no store at %s: folder %s does not exist\n", db.c_str(),
                         folder.c_str());
            return kFailed;
        }
        std::fprintf(stderr, "syscfg: no store at %s (nothing is set there; \"syscfg set\" or the "
                             "daemon creates it)\n", db.c_str());
        return kFailed;
    }
    // Errors of the store go to stderr; information lines would only clutter a script's output.
    ata::log_set_level(2);
    const char* error = nullptr;
    // Only set and reset may create the file. The others pass never, so a store that vanishes
    // after the test above is not made anew by a read.
    if (ata::syscfg_open(db.c_str(), &error,
                         writes ? ata::store_create::file_only : ata::store_create::never) != 0) {
        std::fprintf(stderr, "syscfg: cannot open the store %s\n", error != nullptr ? error : db.c_str());
        return kFailed;
    }

    // From here on a failure sets rc instead of returning, so that the store is closed on each
    // path. calls has already returned, which leaves reset as the only name for the final branch.
    int rc = kOk;
    if (name == "get") {
        // Null means the key has no value and gives status 1. A stored empty value is different:
        // it prints an empty line and ends with 0.
        const char* v = getsyscfg(args[0].c_str());
        if (v == nullptr) {
            std::fprintf(stderr, "syscfg: %s is not set\n", args[0].c_str());
            rc = kFailed;
        } else {
            std::printf("%s\n", shown(args[0], v).c_str());
        }
    } else if (name == "set") {
        if (setsyscfg(args[0].c_str(), args[1].c_str()) != 0) {
            std::fprintf(stderr, "syscfg: cannot store %s\n", args[0].c_str());
            rc = kFailed;
        }
    } else if (name == "unset") {
        if (unsetsyscfg(args[0].c_str()) != 0) {
            std::fprintf(stderr, "syscfg: cannot remove %s\n", args[0].c_str());
            rc = kFailed;
        }
    } else if (name == "list") {
        rc = list(local.has("plain"), local.has("all"));
    } else if (syscfg_reset() != 0) {
        std::fprintf(stderr, "syscfg: factory reset failed\n");
        rc = kFailed;
    }
    ata::syscfg_close();
    // Checked last, as the values printed above may still sit in the buffer. A script thus gets
    // status 1 when its output was cut short, even if the store itself did its part.
    if (std::fflush(stdout) != 0) rc = kFailed;
    return rc;
}
