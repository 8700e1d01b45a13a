#pragma once

// The account commands of the page: list_products and profile.

#include "shell/command.h"

namespace hub::api {

void register_commands(shell::CommandTable& table);

}  // namespace hub::api
