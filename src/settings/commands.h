#pragma once

// The preferences' commands: get_settings, set_theme, choose_location,
// restore_default_locations and reveal_location. Each runs on its own worker and does its small
// file work synchronously there; choose_location holds its worker while the folder picker is open.
// Every command that changes a folder rewrites locations.json after saving settings.json.

#include <string_view>

#include "settings/settings.h"
#include "shell/command.h"

namespace hub::settings {

// The folder picker's title for a location.
std::string_view picker_title(Location location);

// Adds the commands above, and the account pages' open_page, to the command table.
void register_commands(shell::CommandTable& table);

}  // namespace hub::settings
