#pragma once

// The download command of the page: download_product.

#include "shell/command.h"

namespace hub::download {

void register_commands(shell::CommandTable& table);

}  // namespace hub::download
