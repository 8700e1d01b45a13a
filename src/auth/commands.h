#pragma once

// The session commands of the page: restore_session, sign_in, sign_out, current_account.

#include "app/command.h"

namespace hub::auth {

void register_commands(app::CommandTable& table);

}  // namespace hub::auth
