#pragma once

// The window shell on GTK 3 and WebKitGTK: the single-instance application, the window "main",
// the custom scheme that serves the embedded page, the page bridge and the events pushed to the
// page. Everything here runs on the GTK main thread except emit(), restart() and the answers of
// the page's calls, which may come from any thread and reach the main thread through a source of
// its main context.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/embedded_files.h"

namespace hub::platform::linux_impl {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window. Development builds only; such an instance is never
  // the unique one, so a test run cannot hand itself over to a running app.
  bool automation = false;
  // Shows the page of the development server (config::kDevelopmentServerUrl) in place of the
  // embedded files, under the development policy. Development builds only.
  bool development_server = false;
  // What a restart starts: the executable's path (which an update may have replaced) and the
  // command line, program name first.
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

class WindowShell : public EventSink, public AppControl {
 public:
  WindowShell(shell::EmbeddedAssets assets, ShellOptions options);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Called once on the main thread after the window exists and before the page loads; a failure
  // stops start-up.
  void set_setup_hook(std::function<Result<void>()> hook);
  void set_bridge(shell::Bridge* bridge, shell::EventRegistry* events);
  // Called once on the main thread when the event loop has ended, before run() returns or the
  // process is replaced by a restart: the place to end the work in flight and join every thread.
  // The loop ends when the window closes, by its close button or by SIGTERM, SIGINT or SIGHUP
  // (ending_signals.h); one of those signals while the hook runs ends the process at once.
  void set_quit_hook(std::function<void()> hook);

  // Runs the event loop; returns the process's exit status. After a restart was asked for, the
  // loop's end is followed by a fresh start of the executable in this process's place.
  int run(const std::string& program);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // Ends the event loop, then starts the executable again once the quit hook has run; blocks the
  // calling worker until the loop has ended. Call it from a worker, never from the main thread.
  void restart() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hub::platform::linux_impl
