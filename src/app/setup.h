#pragma once

#include <chrono>
#include <functional>

#include "shell/command.h"

namespace hub::app {

using shell::AppContext;

// Starts `job` on a thread that the application joins before it ends.
using Spawner = std::function<void(std::function<void()> job)>;

// Runs once on the main thread after the window exists and before any command is served:
// publishes the content locations (a failure is only logged), creates the session state (a
// failure stops start-up), and starts through `spawn` the watchdog that reports a page that never
// came up and the recovery of installs that an earlier run cut short. Both read `context` until
// they are done, so `context` must outlive them.
Result<void> setup_shell(AppContext& context, const Spawner& spawn);

// Waits six seconds, then reports once if the page has not reported yet. Ends at once, silent,
// when the application starts to end before then.
void watch_for_a_dead_ui(AppContext& context, std::chrono::milliseconds delay = std::chrono::seconds(6));

}  // namespace hub::app
