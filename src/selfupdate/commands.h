#pragma once

// The page's commands for the Hub's own update: check_hub_update and install_hub_update. They
// reach the updater only through the platform's UpdaterService and restart through AppControl,
// so tests pass fakes of both.

#include <optional>
#include <string>

#include "error/error.h"
#include "platform/platform.h"
#include "shell/command.h"

namespace hub::selfupdate {

// The answer of check_hub_update.
struct HubUpdate {
  bool available = false;
  std::string current_version;
  std::optional<std::string> new_version;
  std::optional<std::string> notes;

  // {"available", "current_version", "new_version", "notes"} in this order; absent values as null.
  shell::OJson to_json() const;
};

// Asks the updater whether a newer Hub is offered; `current_version` is the running version.
Result<HubUpdate> check_hub_update(platform::UpdaterService* service, std::string_view current_version);

// Claims the updater's one install, checks again and, when a newer Hub is offered, installs it
// and asks `app` to restart, which does not return. Answers (with nothing) only when nothing newer
// is offered; every failure leaves the running application as it was.
Result<void> install_hub_update(platform::UpdaterService* service, platform::AppControl& app);

// Adds check_hub_update and install_hub_update.
void register_commands(shell::CommandTable& table);

}  // namespace hub::selfupdate
