// Command-line front end of the configuration store, for scripts, the web UI and the simulator.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/log.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;  // key missing on get, or the store failed
constexpr int kUsage = 2;

int usage(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "syscfg: %s\n", why);
    std::fprintf(stderr,
                 "Usage: syscfg [--root DIR | --db FILE] COMMAND\n"
                 "  get KEY          print the value of KEY (exit 1 when it has none)\n"
                 "  set KEY VALUE    store VALUE under KEY\n"
                 "  unset KEY        remove KEY\n"
                 "  list             print every stored KEY=VALUE\n"
                 "  reset            restore the factory settings\n"
                 "The store is DIR/etc/syscfg.db with --root, FILE with --db, else /etc/syscfg.db.\n");
    return kUsage;
}

void print_row(void*, const char* key, const char* value) { std::printf("%s=%s\n", key, value); }

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    int i = 1;
    bool have_root = false, have_db = false;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help") {
            usage(nullptr);
            return kOk;
        }
        if (opt != "--root" && opt != "--db") return usage(("unknown option " + opt).c_str());
        if (i + 1 >= argc) return usage((opt + " needs a value").c_str());
        if (opt == "--root") {
            if (have_root) return usage("--root given twice");
            have_root = true;
            ata::set_path_root(argv[++i]);
        } else {
            if (have_db) return usage("--db given twice");
            have_db = true;
            db = argv[++i];
        }
    }
    if (have_root && have_db) return usage("give --root or --db, not both");
    if (i >= argc) return usage("no command");

    const std::string cmd = argv[i++];
    const int args = argc - i;
    const int want = cmd == "get" || cmd == "unset" ? 1
                     : cmd == "set"                 ? 2
                     : cmd == "list" || cmd == "reset" ? 0
                                                      : -1;
    if (want < 0) return usage(("unknown command " + cmd).c_str());
    if (args != want) return usage((cmd + ": wrong number of arguments").c_str());
    if (want > 0 && argv[i][0] == '\0') return usage("empty key");

    if (!have_db) {
        db = ata::root_path("/etc/syscfg.db");
        if (have_root) {
            struct stat st {};
            if (stat(ata::path_root().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                std::fprintf(stderr, "syscfg: --root %s: not a directory\n",
                             ata::path_root().c_str());
                return kFailed;
            }
        }
    }
    // Errors of the store go to stderr; information lines would only clutter a script's output.
    ata::log_set_level(2);
    const char* error = nullptr;
    if (ata::syscfg_open(db.c_str(), &error) != 0) {
        std::fprintf(stderr, "syscfg: cannot open the store %s\n", error != nullptr ? error : db.c_str());
        return kFailed;
    }

    int rc = kOk;
    if (cmd == "get") {
        const char* v = getsyscfg(argv[i]);
        if (v == nullptr) {
            std::fprintf(stderr, "syscfg: %s is not set\n", argv[i]);
            rc = kFailed;
        } else {
            std::printf("%s\n", v);
        }
    } else if (cmd == "set") {
        if (setsyscfg(argv[i], argv[i + 1]) != 0) {
            std::fprintf(stderr, "syscfg: cannot store %s\n", argv[i]);
            rc = kFailed;
        }
    } else if (cmd == "unset") {
        if (unsetsyscfg(argv[i]) != 0) {
            std::fprintf(stderr, "syscfg: cannot remove %s\n", argv[i]);
            rc = kFailed;
        }
    } else if (cmd == "list") {
        if (ata::syscfg_list(print_row, nullptr) != 0) {
            std::fprintf(stderr, "syscfg: cannot list the store\n");
            rc = kFailed;
        }
    } else {
        if (syscfg_reset() != 0) {
            std::fprintf(stderr, "syscfg: factory reset failed\n");
            rc = kFailed;
        }
    }
    ata::syscfg_close();
    if (std::fflush(stdout) != 0) rc = kFailed;
    return rc;
}
