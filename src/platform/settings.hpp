// The one table of every setting the daemon reads or writes: name, values it takes, default when
// missing, and whether the value is a secret (with its effect, for the documentation: see
// settings/table.hpp). Rows live in one .def file per subsystem
// (src/<subsystem>/settings.def), each row written as
//   ATA_SETTING("KEY", "type", "default or empty", "effect, one line")
// or, for a password, as
//   ATA_SECRET("KEY", "type", "default or empty", "effect, one line", SIGNIFICANT)
// where SIGNIFICANT is how many leading characters of the value count when it is compared (0:
// all of them); a secret is kept out of every text the daemon logs, relays or sends back.
// A setting that the fleet bridge's "set" command may change is written as
//   ATA_REMOTE("KEY", "type", "default or empty", "effect, one line")
// and every other row may not be changed that way (never a secret, never the bridge's own).
// The composition root (src/app) assembles the rows of every folder and installs them here, so
// this floor knows no folder above it.
// Keys that carry a line or group number keep their format ("O_L%d_LED"; "%d" stands for a
// number, "%s" for a name). The type is one of
//   text                     any value
//   number                   a decimal integer (read with atoi or strtol)
//   number MIN..MAX          the same, within MIN to MAX
//   unsigned MIN..MAX        decimal, 0x hexadecimal or 0 octal (read with strtoul base 0)
//   one of A|B|C             exactly one of the texts
//   ipv4, ipv4[:port]        a dotted IPv4 address, with an optional ":port"
//   H:M or minutes           a time of day (0..23:0..59) or a number of minutes
// each optionally followed by " or empty" when an empty value is also taken.
// docs/settings.md is generated from this table (by the settings_doc test), and a test checks it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ata {

struct setting_def {
    const char* key;
    const char* type;      // see above
    const char* fallback;  // value used when the key is missing ("" = no value)
    const char* subsystem;
    bool secret = false;
    unsigned significant = 0;  // of a secret: leading characters that count (0: all)
    bool remote = false;       // the fleet bridge's "set" command may change it
};

// The table in use: empty until the program's composition root installs one.
void settings_install(std::span<const setting_def> rows);
std::span<const setting_def> settings_table();
// The row written exactly as key ("L%d_FW_NUM_TO_VOIP"), or null.
const setting_def* find_setting(const char* key);
// The row a concrete key belongs to ("L1_FW_NUM_TO_VOIP" -> "L%d_FW_NUM_TO_VOIP"), or null.
// A row without a format is preferred to a format that also matches.
const setting_def* match_setting(std::string_view key);
// Whether value is one the row's type takes; when not, *why says what it takes instead
// ("not a number from 0 to 8"). A type the checker does not understand takes nothing.
bool setting_value_ok(const setting_def& def, std::string_view value, std::string* why);
// Whether the type text is one the checker understands (a test holds every row to it).
bool setting_type_known(std::string_view type);
// The table row of the key most like key (a typing mistake), or null when none is close.
const setting_def* nearest_setting(std::string_view key);
// Markdown of docs/settings.md.
std::string_view settings_doc_header();

// The daemon's start-up check: logs one warning for every stored setting of the table whose
// value its type does not take. Returns the number of warnings.
int warn_unusable_settings();

}  // namespace ata
