// The one table of every setting the daemon reads or writes: name, default when missing, effect.
// Rows live in one .def file per subsystem (src/<subsystem>/settings.def), each row written as
//   ATA_SETTING("KEY", "default or empty", "effect, one line")
// Keys that carry a line or group number keep their format ("O_L%d_LED").
// docs/settings.md is generated from this table (tools/gen_settings_doc), and a test checks it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ata {

struct setting_def {
    const char* key;
    const char* fallback;  // value used when the key is missing ("" = no value)
    const char* effect;
    const char* subsystem;
};

std::span<const setting_def> settings_table();
// The row of key, or null.
const setting_def* find_setting(const char* key);
// Markdown of docs/settings.md.
std::string_view settings_doc_header();

}  // namespace ata
