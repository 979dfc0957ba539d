// The configuration store: key/value settings in one SQLite database, read afresh at every call.
#pragma once

#include <cstdint>

struct sqlite3;

namespace ata {
// What syscfg_open does when the file is missing. A new store holds the factory settings.
enum class store_create {
    with_folder,  // the file is created, and its folder with it
    file_only,    // the file is created when its folder exists; a missing folder is an error
    never,        // a missing file is an error (readers never create a store)
};
// Opens the store at path. Returns 0, or -1 with a message that starts with the path in *error
// (valid until the next open) for a missing, corrupt or unusable database.
int syscfg_open(const char* path, const char** error,
                store_create create = store_create::with_folder);
void syscfg_close();
}  // namespace ata

// Returns the value or null. The text is valid until the next call into the store.
const char* getsyscfg(const char* key);
// Stores value under key; 0 or -1 (logged, old value kept).
int setsyscfg(const char* key, const char* value);
// Removes a key; 0, or -1 when it failed.
int unsetsyscfg(const char* key);
// Restores the factory settings; 0 or -1.
int syscfg_reset();
// Formats the key (at most 255 characters) and returns getsyscfg of it.
__attribute__((format(printf, 1, 2))) const char* get_syscfg(const char* format, ...);

// The daemon's mode, set once at start-up: the event loop must never wait long for the store.
// Other programs keep the default, blocking mode (another writer is waited for up to 1.5 s).
// - A write waits at most kSyscfgLoopBusyMs for another writer. One refused because the store
//   is busy, locked or full is kept, in order, and retried from a timer every kSyscfgRetryMs
//   until it lands; a newer write of the same key replaces the waiting one (moved to the end,
//   so what others see is always a state the daemon's writes went through). At most
//   kSyscfgPendingMax writes wait; one more fails and is logged. setsyscfg, unsetsyscfg and
//   syscfg_reset return 0 for a write that is kept.
// - A read sees the daemon's own waiting writes. A read refused because the store is locked
//   gives the value that the last successful read of that key gave (no value when none did).
// Failures are logged once per episode, and once more when every kept write has landed.
namespace ata {
constexpr int kSyscfgLoopBusyMs = 5;
constexpr int kSyscfgRetryMs = 500;
constexpr unsigned kSyscfgPendingMax = 64;
void syscfg_defer_writes(bool on);
// Writes kept for retry and not yet in the store.
unsigned syscfg_pending_writes();
// One blocking attempt at the kept writes, in order (the end of the event loop). Returns the
// number still kept.
unsigned syscfg_flush();

// For owners that keep values read from the store (none of these touches the file):
// - a mark that changes whenever the store may hold what the daemon's own writes did not put
//   there: another program committed (the commit counter in the shared index of the store's
//   write-ahead log, less the daemon's own commits: seen at once, without a read), or a store
//   was opened or closed. A store without that index (no write-ahead log) shows another
//   program's commit only from the daemon's next read on (SQLite's data version), and
//   syscfg_change_mark_is_live() is false;
// - a hook called at every write the daemon asks for (the key; null for the factory reset), as
//   soon as its own reads give the new value, and again when a kept write is given up; and the
//   count of those calls;
// - the number of reads that went to the database.
uint64_t syscfg_change_mark();
bool syscfg_change_mark_is_live();
uint64_t syscfg_own_writes();
// A transaction of the daemon's own on the store's connection, for a table of its own (the
// call records): fn runs between BEGIN IMMEDIATE and COMMIT and returns SQLITE_OK or the code
// that stops it (everything rolled back then). The lock is waited for as long as the daemon's
// writes wait (kSyscfgLoopBusyMs in its mode), or patient_ms when that is longer; the commit
// does not wait for the disk (a power cut may lose it, never the file). SQLITE_OK, or
// SQLite's code (SQLITE_MISUSE when no store is open).
int syscfg_own_transaction(int (*fn)(sqlite3* db, void* ctx), void* ctx, int patient_ms = 0);
using syscfg_write_hook = void (*)(const char* key);
void syscfg_set_write_hook(syscfg_write_hook hook);
uint64_t syscfg_database_reads();
}  // namespace ata

// Additions used by the syscfg tool, the test support and the fuzzers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ata {
// The factory settings built into the program (the text of etc/factory.conf).
std::string_view factory_settings_text();
// Parses KEY=VALUE lines ('#' comments, blank lines and lines without '=' skipped; the key is
// trimmed, the value kept as written up to the end of the line, a trailing CR dropped).
std::vector<std::pair<std::string, std::string>> parse_settings_text(std::string_view text);
// Every stored row, in key order; "@" values that are computed live are not rows. 0 or -1.
using syscfg_row_fn = void (*)(void* ctx, const char* key, const char* value);
int syscfg_list(syscfg_row_fn fn, void* ctx);
// The live value of an "@" key (version, interface address), ignoring stored rows; empty
// when it has none.
std::string syscfg_live_value(std::string_view key);
// Tests: caps the open store at this many pages on this connection (a store that is full
// without filling a disk); 0 lifts the cap again.
void syscfg_limit_pages(unsigned pages);
}  // namespace ata

// A setting read as a decimal number the way the 32-bit board reads it: missing is 0, and
// beyond the int range the value saturates (a 64-bit atoi keeps only the low bits, so
// "4294967296" would read 0 and turn an option off).
int32_t syscfg_number(const char* key);
