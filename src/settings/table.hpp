// The settings table of every program of the gateway (the daemon, syscfg, atafleet, atamg),
// assembled from each folder's rows (src/<folder>/settings.def) in the order docs/settings.md
// shows them. One table, so that `syscfg set` and every program check a value the same way.
#pragma once

#include <span>

#include "platform/settings.hpp"

std::span<const ata::setting_def> all_settings_table();
// What each row of that table does, one line each, in its order (docs/settings.md).
std::span<const char* const> all_settings_effects();
// Installs the table for the lookups of platform/settings.hpp; every program calls it first.
void install_all_settings();
