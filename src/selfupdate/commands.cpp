/*
 * Implements the two update commands over a platform::Updater obtained fresh for each call.
 * check_hub_update asks for an offer and reports it; install_hub_update claims the single install,
 * checks again, downloads and installs, then restarts the application. Each updater error becomes
 * a HubError carrying the updater's own phrase.
 */
#include "selfupdate/commands.h"

#include <fmt/format.h>

#include "app_config.h"

namespace hub::selfupdate {

namespace {

// A missing service and a service that cannot set up an updater end the same way, as a server
// error starting "Update checking is unavailable:".
Result<std::unique_ptr<platform::Updater>> obtain(platform::UpdaterService* service) {
  auto updater = service != nullptr ? service->updater()
                                    : tl::expected<std::unique_ptr<platform::Updater>, std::string>(
                                          tl::unexpect, "this copy of the Hub has no updater");
  if (!updater) return fail(HubError::server(fmt::format("Update checking is unavailable: {}", updater.error())));
  return std::move(*updater);
}

}  // namespace

shell::OJson HubUpdate::to_json() const {
  shell::OJson out = shell::OJson::object();
  out["available"] = available;
  out["current_version"] = current_version;
  out["new_version"] = new_version ? shell::OJson(*new_version) : shell::OJson(nullptr);
  out["notes"] = notes ? shell::OJson(*notes) : shell::OJson(nullptr);
  return out;
}

Result<HubUpdate> check_hub_update(platform::UpdaterService* service, std::string_view current_version) {
  // Starts as "nothing newer", so a check that finds no offer answers available false with
  // new_version and notes as null.
  HubUpdate answer{false, std::string(current_version), std::nullopt, std::nullopt};
  auto updater = HUB_TRY(obtain(service));
  auto update = updater->check();
  // A failed check is reported as offline, not as a server error.
  if (!update) {
    return fail(
        HubError::make(ErrorKind::offline, fmt::format("Could not check for a newer Hub ({}).", update.error())));
  }
  if (*update) {
    answer.available = true;
    answer.new_version = (*update)->version;
    answer.notes = (*update)->notes;
  }
  return answer;
}

Result<void> install_hub_update(platform::UpdaterService* service, platform::AppControl& app) {
  auto updater = HUB_TRY(obtain(service));
  // A second install while one runs, or after one replaced the application and before the
  // restart, is refused before it checks or fetches anything.
  if (auto claimed = updater->claim_install(); !claimed) {
    return fail(HubError::server(fmt::format("The update could not be installed ({}).", claimed.error())));
  }
  auto update = updater->check();
  if (!update) {
    return fail(
        HubError::make(ErrorKind::offline, fmt::format("Could not reach the update service ({}).", update.error())));
  }
  // Nothing newer at this second check: answers with nothing, and no restart happens.
  if (!*update) return {};
  auto installed = updater->download_and_install(
      **update, [](uint64_t, std::optional<uint64_t>) {}, [] {});
  if (!installed) {
    return fail(HubError::server(fmt::format("The update could not be installed ({}).", installed.error())));
  }
  // Reached only after a successful install.
  app.restart();
  return {};
}

void register_commands(shell::CommandTable& table) {
  // Each command ignores its arguments and takes the updater service and the application from the
  // context's platform.
  table.emplace("check_hub_update", [](const shell::Args&, shell::AppContext& context) -> shell::Outcome {
    // The running version is taken before anything else.
    const std::string_view current = config::version();
    return shell::outcome_of(check_hub_update(context.platform.updates, current),
                             [](const HubUpdate& update) { return update.to_json(); });
  });
  table.emplace("install_hub_update", [](const shell::Args&, shell::AppContext& context) -> shell::Outcome {
    return shell::outcome_of(install_hub_update(context.platform.updates, context.platform.app));
  });
}

}  // namespace hub::selfupdate
