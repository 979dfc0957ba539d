#include "platform/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/framework.hpp"
#include "platform/instance_lock.hpp"
#include "platform/local_surface.hpp"
#include "platform/options.hpp"
#include "platform/path_root.hpp"
#include "platform/settings.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace {

std::string store_path;
constexpr const char* kDefaultStore = "/etc/syscfg.db";
const char* description = "The telephony daemon of the gateway; it runs until SIGTERM or SIGINT.";

// Exit status of a start that cannot go on. A usage error is 2, as in syscfg and atasim.
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

// Parser and help text both work from this table, while app_init looks options up by these names:
// a renamed entry needs its has() or value() call changed too.
constexpr ata::option_def kAppOptions[] = {
    {"root", 0, "DIR", "resolve every absolute path under DIR (default: the real /)"},
    {"syscfg", 0, "FILE", "configuration store (default: ROOT/etc/syscfg.db)"},
    {"log-level", 0, "N", "log levels 1 (errors) to 4 (everything; default)"},
    {"log", 0, "TARGET", "stderr (default) or syslog"},
    {"help", 'h', nullptr, "show this text"},
    {"version", 0, nullptr, "show the version"},
};

void usage(FILE* out, const char* name) {
    std::fprintf(out,
                 "Usage: %s [options]\n"
                 "%s\n\n"
                 "Options:\n%s\n"
                 "Only one daemon runs per root: it holds ROOT/var/run/%s.pid locked.\n"
                 "Exit status: 0 ended by SIGTERM or SIGINT; 1 cannot start (root, store, another\n"
                 "daemon on the root); 2 usage error. A device node that is missing or goes away\n"
                 "is waited for, never an exit.\n",
                 name, description, ata::options_help(kAppOptions).c_str(), name);
}

[[noreturn]] void bad_usage(const char* name, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
    usage(stderr, name);
    std::exit(kExitUsage);
}

[[noreturn]] void cannot_start(const char* name, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
    std::exit(kExitCannotStart);
}

}  // namespace

int app_init(int argc, char** argv, int flags, const char* name) {
    (void)flags;
    if (name == nullptr || *name == '\0') name = "ata";
    const ata::parsed_args args = ata::parse_args(
        std::vector<std::string>(argv + 1, argv + argc), kAppOptions, ata::operand_mode::anywhere);
    if (!args.ok()) bad_usage(name, args.error);
    if (args.has("help")) {
        usage(stdout, name);
        std::exit(0);
    }
    if (args.has("version")) {
        std::printf("%s %s\n", name, ATA_VERSION);
        std::exit(0);
    }
    if (!args.operands.empty()) bad_usage(name, "unexpected argument \"" + args.operands[0] + "\"");

    int level = 4;
    if (const std::string* v = args.value("log-level")) {
        char* end = nullptr;
        const long n = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || n < 1 || n > 4)
            bad_usage(name, "--log-level wants a number from 1 to 4, not \"" + *v + "\"");
        level = static_cast<int>(n);
    }
    ata::log_target target = ata::log_target::stderr_stream;
    if (const std::string* v = args.value("log")) {
        if (*v == "syslog") target = ata::log_target::syslog_daemon;
        else if (*v != "stderr") bad_usage(name, "--log wants stderr or syslog, not \"" + *v + "\"");
    }
    ata::log_set_level(level);
    ata::log_set_target(target, name);

    if (const std::string* root = args.value("root")) {
        const char* why = nullptr;
        struct stat st {};
        if (root->empty()) why = "empty path";
        else if (stat(root->c_str(), &st) != 0) why = std::strerror(errno);
        else if (!S_ISDIR(st.st_mode)) why = "not a directory";
        else if (access(root->c_str(), R_OK | W_OK | X_OK) != 0) why = "no read, write and search access";
        if (why != nullptr) cannot_start(name, "unusable --root \"" + *root + "\": " + why);
        ata::set_path_root(*root);
    }

    // Nothing made from here on is for other users: the lock, the store, the sockets.
    ata::harden_process();
    ata::private_run_dir();

    // One daemon per root: a second one would drive the same devices and sockets.
    const std::string lock_path = ata::root_path("/var/run/" + std::string(name) + ".pid");
    const ata::instance_lock_result lock = ata::take_instance_lock(lock_path);
    if (!lock.taken) cannot_start(name, lock.error);

    const std::string* store = args.value("syscfg");
    store_path = store != nullptr ? *store : ata::root_path(kDefaultStore);
    const char* error = nullptr;
    // A missing store is made from the factory settings, but never a missing folder: a mistyped
    // --syscfg must not leave directories behind.
    if (ata::syscfg_open(store_path.c_str(), &error, ata::store_create::file_only) != 0) {
        // The store's message starts with the file's path.
        cannot_start(name, std::string("configuration store ") +
                               (error != nullptr ? error : store_path.c_str()));
    }
    // The daemon's loop never waits long for the store: refused writes are kept and retried.
    ata::syscfg_defer_writes(true);
    ata::framework_start();
    ATA_LOG(INFO, "%s %s started, root \"%s\", store \"%s\"", name, ATA_VERSION,
            ata::path_root().c_str(), store_path.c_str());
    if (lock.previous > 0)
        ATA_LOG(INFO, "lock file %s taken over from pid %d, which has ended", lock_path.c_str(),
                lock.previous);
    ata::warn_unusable_settings();
    return 0;
}


int app_run_daemon() {
    // The status is held so that the flush can run between the loop's end and the return; writes
    // still left after it do not change the status.
    int r = app_run();
    // Settings still kept for a busy store get one last, waiting attempt.
    ata::syscfg_flush();
    return r;
}

namespace ata {
void app_set_description(const char* text) { description = text; }
const char* app_syscfg_path() {
    // Before app_init (a unit's tests): the store app_init would open.
    static std::string fallback;
    if (!store_path.empty()) return store_path.c_str();
    fallback = ata::root_path(kDefaultStore);
    return fallback.c_str();
}
}  // namespace ata
