// The configuration store: key/value settings in one SQLite database, read afresh at every call.
#pragma once

namespace ata {
// Opens (creating it and its folder from the factory settings when missing) the store at path.
// Returns 0, or -1 with a message in *error (static text) for a corrupt or unusable database.
int syscfg_open(const char* path, const char** error);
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
