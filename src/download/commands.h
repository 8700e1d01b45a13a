#pragma once

// The download commands of the page: download_product, download_factory and reveal_staged.

#include "shell/command.h"

namespace hub::download {

void register_commands(shell::CommandTable& table);

}  // namespace hub::download
