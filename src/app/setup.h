#pragma once

#include <chrono>

#include "shell/command.h"

namespace hub::app {

using shell::AppContext;

// Runs once on the main thread after the window exists and before any command is served:
// publishes the content locations (a failure is only logged), creates the session state (a
// failure stops start-up), and starts the watchdog that reports a page that never came up.
Result<void> setup_shell(AppContext& context);

// Waits six seconds, then reports once if the page has not reported yet.
void watch_for_a_dead_ui(AppContext& context, std::chrono::milliseconds delay = std::chrono::seconds(6));

}  // namespace hub::app
