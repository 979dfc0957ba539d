#include "settings/table.hpp"

#include <iterator>

namespace {

#define ATA_SETTING(key, type, fallback, effect) {key, type, fallback, ATA_SUBSYSTEM},
#define ATA_SECRET(key, type, fallback, effect, significant) \
    {key, type, fallback, ATA_SUBSYSTEM, true, significant},
#define ATA_REMOTE(key, type, fallback, effect) {key, type, fallback, ATA_SUBSYSTEM, false, 0, true},
constexpr ata::setting_def kSettings[] = {
#include "settings/rows.inc"
};
#undef ATA_REMOTE
#undef ATA_SECRET
#undef ATA_SETTING

// The effects apart from the rows: only the documentation reads them, and a program that never
// asks for them (the daemon) has none of their text in its binary.
#define ATA_SETTING(key, type, fallback, effect) effect,
#define ATA_SECRET(key, type, fallback, effect, significant) effect,
#define ATA_REMOTE(key, type, fallback, effect) effect,
constexpr const char* kEffects[] = {
#include "settings/rows.inc"
};
#undef ATA_REMOTE
#undef ATA_SECRET
#undef ATA_SETTING
static_assert(std::size(kEffects) == std::size(kSettings));

}  // namespace

std::span<const ata::setting_def> all_settings_table() { return {kSettings, std::size(kSettings)}; }

std::span<const char* const> all_settings_effects() { return {kEffects, std::size(kEffects)}; }

void install_all_settings() { ata::settings_install(all_settings_table()); }
