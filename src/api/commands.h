#pragma once

// The account commands of the page: list_products and profile.

#include "app/command.h"

namespace hub::api {

void register_commands(app::CommandTable& table);

}  // namespace hub::api
