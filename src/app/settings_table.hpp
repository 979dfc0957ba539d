// The settings table of the daemon and its tools, assembled from each folder's rows
// (src/<folder>/settings.def) in the order docs/settings.md shows them.
#pragma once

#include <span>

#include "platform/settings.hpp"

std::span<const ata::setting_def> app_settings_table();
// Installs the table for the lookups of platform/settings.hpp; every program calls it first.
void app_install_settings();
