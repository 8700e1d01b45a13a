#include "app/setup.h"

#include <fmt/format.h>

#include "app_config.h"
#include "auth/auth.h"
#include "install/recovery.h"
#include "settings/settings.h"
#include "support/log.h"

namespace hub::app {

void watch_for_a_dead_ui(AppContext& context, std::chrono::milliseconds delay) {
  if (context.quitting.wait_for(delay)) return;
  if (context.alive.value.load(std::memory_order_relaxed)) return;
  support::log_hub("The interface has not loaded after six seconds.");
  support::log_hub(
      fmt::format("The bundled interface failed to start \xE2\x80\x94 check the content-security policy in {}.",
                  config::kConfigFileName));
}

Result<void> setup_shell(AppContext& context, const Spawner& spawn) {
  if (auto published = settings::publish_locations(context.platform.env); !published) {
    support::log_hub(fmt::format("could not record the content locations: {}", published.error().message()));
  }
  context.auth =
      HUB_TRY(auth::Auth::create(context.platform.keychain, auth::Auth::Options::for_this_build(context.platform.env)));
  context.alive.value.store(false, std::memory_order_relaxed);
  spawn([&context] { watch_for_a_dead_ui(context); });
  // Installs that an earlier run left half done are finished or undone, and its package
  // workspaces removed, off the main thread; installs and uninstalls wait for it.
  spawn([&context] {
    install::recover_at_start(install::INSTALL_LOCK, install::Services{context.platform.env, context.platform.tools});
  });
  return {};
}

}  // namespace hub::app
