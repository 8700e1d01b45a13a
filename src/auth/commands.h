#pragma once

// The session commands of the page: restore_session, sign_in, sign_out, current_account.

#include "shell/command.h"

namespace hub::auth {

void register_commands(shell::CommandTable& table);

}  // namespace hub::auth
