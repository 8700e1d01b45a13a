#pragma once

// The download command of the page: download_product.

#include "app/command.h"

namespace hub::download {

void register_commands(app::CommandTable& table);

}  // namespace hub::download
