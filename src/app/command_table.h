#pragma once

#include "shell/command.h"

namespace hub::app {

// Every application command, ui_log included: the one place that names each module's commands.
shell::CommandTable build_command_table();

}  // namespace hub::app
