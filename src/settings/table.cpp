#include "settings/table.hpp"

#include <iterator>

namespace {

#define ATA_SETTING(key, type, fallback, effect) {key, type, fallback, effect, ATA_SUBSYSTEM},
#define ATA_SECRET(key, type, fallback, effect, significant) \
    {key, type, fallback, effect, ATA_SUBSYSTEM, true, significant},
constexpr ata::setting_def kSettings[] = {
#define ATA_SUBSYSTEM "app"
#include "app/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "platform"
#include "platform/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "channel"
#include "channel/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "link"
#include "link/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "dialplan"
#include "dialplan/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "media"
#include "media/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "gsm"
#include "gsm/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "group"
#include "group/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "device"
#include "device/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "fleet"
#include "fleet/settings.def"
#undef ATA_SUBSYSTEM
#define ATA_SUBSYSTEM "mg"
#include "mg/settings.def"
#undef ATA_SUBSYSTEM
};
#undef ATA_SECRET
#undef ATA_SETTING

}  // namespace

std::span<const ata::setting_def> all_settings_table() { return {kSettings, std::size(kSettings)}; }

void install_all_settings() { ata::settings_install(all_settings_table()); }
