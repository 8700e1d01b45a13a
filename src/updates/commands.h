#pragma once

// The update command of the page: update_state.

#include "shell/command.h"

namespace hub::updates {

void register_commands(shell::CommandTable& table);

}  // namespace hub::updates
