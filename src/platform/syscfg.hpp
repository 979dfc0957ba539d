// The configuration store: key/value settings in one SQLite database, read afresh at every call.
#pragma once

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
}  // namespace ata
