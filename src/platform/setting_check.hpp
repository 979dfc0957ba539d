// The check of a setting before it is stored from outside: `syscfg set` and the fleet bridge's
// setting command refuse the same keys and values with the same words.
#pragma once

#include <string>
#include <string_view>

namespace ata {

// True when KEY may take VALUE: KEY is a setting of the table (or force lets an unknown key
// through) and VALUE is one its type takes. Otherwise *why says so, as `syscfg set` prints it
// after "syscfg: " ("unknown setting TELPROT (did you mean TELPORT?); the settings are listed
// in docs/settings.md, --force stores it anyway", "TELPORT: \"abc\" refused: not a number
// from 0 to 8 (...)").
bool setting_may_store(std::string_view key, std::string_view value, bool force, std::string* why);

}  // namespace ata
