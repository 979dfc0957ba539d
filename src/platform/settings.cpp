#include "platform/settings.hpp"

#include <cstring>
#include <iterator>

namespace ata {
namespace {

#define ATA_SETTING(key, fallback, effect) {key, fallback, effect, ATA_SUBSYSTEM},
constexpr setting_def kSettings[] = {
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
    {nullptr, nullptr, nullptr, nullptr},
};
#undef ATA_SETTING

}  // namespace

std::span<const setting_def> settings_table() {
    return {kSettings, std::size(kSettings) - 1};
}

const setting_def* find_setting(const char* key) {
    for (const setting_def& s : settings_table())
        if (std::strcmp(s.key, key) == 0) return &s;
    return nullptr;
}

std::string_view settings_doc_header() {
    return "# Settings\n\n"
           "Every setting the daemon reads or writes, generated from the settings table "
           "(src/*/settings.def). \"%d\" in a key stands for a line or group number.\n";
}

}  // namespace ata
