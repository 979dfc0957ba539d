// Start-up of a program on the framework: the command line, the path root, the one daemon per
// root, the configuration store and logging.
#pragma once

// Start-up: parses the command line (--root, --syscfg, --log-level, --log, --help, --version),
// sets the path root, opens the configuration store, sets up logging and signal handling.
// --help and --version print and exit 0; bad arguments print a clear message and exit 2, an
// unusable root or store, or another daemon on the root, exit 1. Returns 0.
int app_init(int argc, char** argv, int flags, const char* name);
// app_run (framework.hpp), then one last, waiting attempt at the settings a busy store kept.
int app_run_daemon();

namespace ata {
// The line under "Usage:" in --help (before app_init); the daemon's own by default.
void app_set_description(const char* text);
// Where the store lives after app_init (ROOT/etc/syscfg.db unless --syscfg was given); before
// it, ROOT/etc/syscfg.db.
const char* app_syscfg_path();
}  // namespace ata
