#pragma once

// The install command of the page: install_product.

#include "shell/command.h"

namespace hub::install {

void register_commands(shell::CommandTable& table);

}  // namespace hub::install
