/*
 * Assembles the single command table the dispatcher serves. It adds ui_log itself, then lets each
 * module's register_commands add its own entries to that same table, and returns the table by
 * value.
 */
#include "app/command_table.h"

#include "account_pages/account_pages.h"
#include "api/commands.h"
#include "auth/commands.h"
#include "download/commands.h"
#include "install/commands.h"
#include "selfupdate/commands.h"
#include "settings/commands.h"
#include "shell/dispatcher.h"
#include "updates/commands.h"

namespace hub::app {

shell::CommandTable build_command_table() {
  shell::CommandTable table;
  table.emplace("ui_log", shell::ui_log_command);
  auth::register_commands(table);
  api::register_commands(table);
  settings::register_commands(table);
  download::register_commands(table);
  install::register_commands(table);
  account_pages::register_commands(table);
  selfupdate::register_commands(table);
  updates::register_commands(table);
  return table;
}

}  // namespace hub::app
