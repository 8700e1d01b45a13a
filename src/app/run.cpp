#include "app/run.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "app/command_table.h"
#include "app/setup.h"
#include "app_config.h"
#include "build_config.h"
#include "http/client.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/window_shell.h"
#include "selfupdate/updater.h"
#include "shell/access.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"
#include "shell/embedded_files.h"
#include "support/log.h"

namespace hub::app {

namespace {

using namespace shell;

// What the shell starts with: the page's files and the access table, built once.
struct ShellContext {
  EmbeddedAssets assets;
  const AccessTable* access = nullptr;
};

constexpr size_t kConfigStackSize = 8 * 1024 * 1024;

void* build_context(void* out) {
  try {
    auto* context = static_cast<ShellContext*>(out);
    context->assets = embedded_assets();
    context->access = &access_table();
    return out;
  } catch (...) {
    support::log_line("the generated configuration failed during its creation");
    std::_Exit(101);
  }
}

ShellContext build_context_on_its_own_thread() {
  ShellContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    support::log_line(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    std::_Exit(101);
  }
  pthread_setname_np(thread, "hub-config");
  pthread_join(thread, nullptr);
  return context;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == flag) return true;
  }
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  const bool automation = build::kDevelopmentBuild && has_flag(argc, argv, "--automation");
  const bool development_server = build::kDevelopmentBuild && has_flag(argc, argv, "--dev-server");
  ShellContext shell_context = build_context_on_its_own_thread();

  // Read before anything can replace the file: an update swaps in a new tree at this path, and a
  // restart starts the executable found there.
  const std::filesystem::path executable = platform::linux_impl::running_executable();
  platform::linux_impl::WindowShell shell(
      shell_context.assets,
      platform::linux_impl::ShellOptions{automation, development_server, executable, {argv, argv + argc}});
  platform::linux_impl::ProcessEnvironment env;
  auto desktop = platform::linux_impl::make_desktop_services();
  // The updater checks its configuration entry now; a wrong one stops start-up.
  auto updates = selfupdate::Service::create(config::updater_entry(), config::version(),
                                             selfupdate::InstalledTree::of_executable(executable),
                                             http::BackendSettings::for_this_build(env));
  if (!updates) {
    support::log_hub(fmt::format("error while running the application: {}", updates.error()));
    return 101;
  }
  // An update whose process was killed leaves its workspace beside the installed tree.
  (*updates)->reclaim_leftovers();
  platform::Platform platform{
      env, shell, *desktop.keychain, *desktop.picker, *desktop.opener, shell, platform::ToolPaths::for_this_build()};
  platform.updates = updates->get();
  AppContext context(platform);
  // Every command, the watchdog and the start's recovery run here, and every one of them has ended
  // before the process does.
  CommandWorkers workers;
  const TaskSpawner spawn = workers.spawner();
  Dispatcher dispatcher(context, build_command_table(), spawn);
  EventRegistry events;
  Bridge bridge(dispatcher, events);
  shell.set_bridge(&bridge, &events);
  shell.set_setup_hook([&context, &spawn]() { return setup_shell(context, spawn); });
  // The window has closed, by its close button or at SIGTERM, SIGINT or SIGHUP. What waits on the
  // user or the network is ended (the watchdog's wait, open folder pickers, the keychain, a reveal
  // waiting on the file manager, transfers). An install or uninstall under way is not told: it
  // runs to its end, as it would have with the window open. Only once every worker has ended may
  // the process end: its libraries and statics are torn down after this, and a worker still inside
  // one of them would crash it. One of those signals meanwhile ends the process at once, and the
  // next start settles the work it cut short from its journal.
  shell.set_quit_hook([&] {
    context.quitting.raise();
    desktop.picker->close();
    desktop.keychain->close();
    desktop.opener->close();
    http::cancel_all_transfers();
    workers.close();
  });
  return shell.run(argc > 0 ? argv[0] : "kavro-hub");
}

}  // namespace hub::app
