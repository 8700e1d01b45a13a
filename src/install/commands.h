#pragma once

// The install commands of the page: install_product, install_state and uninstall_product.

#include "shell/command.h"

namespace hub::install {

void register_commands(shell::CommandTable& table);

}  // namespace hub::install
