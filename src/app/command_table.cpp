#include "api/commands.h"
#include "app/dispatcher.h"
#include "auth/commands.h"
#include "download/commands.h"
#include "settings/commands.h"

namespace hub::app {

namespace {

Outcome ui_log_command(const Args& args, AppContext& context) {
  UiAlive& alive = context.alive;
  std::string level = HUB_ARG(args.text("level"));
  std::string message = HUB_ARG(args.text("message"));
  ui_log(alive, level, message);
  return OJson(nullptr);
}

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  table.emplace("ui_log", ui_log_command);
  // Each module adds its own commands here.
  auth::register_commands(table);
  api::register_commands(table);
  settings::register_commands(table);
  download::register_commands(table);
  return table;
}

}  // namespace hub::app
