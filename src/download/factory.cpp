#include "download/factory.h"

#include <fmt/format.h>

#include "download/tickets.h"
#include "install/state.h"
#include "staging/staging.h"
#include "support/text.h"

namespace hub::download {

namespace {

constexpr std::string_view kMerlox = "merlox";

}  // namespace

json::OJson FactoryPreparation::to_json() const {
  json::OJson out;
  if (const auto* current = std::get_if<Current>(&answer)) {
    out["status"] = "current";
    out["product_slug"] = kFactorySlug;
    out["version"] = current->version;
  } else {
    out["status"] = "staged";
    out["installer"] = std::get<Staged>(answer).to_json();
  }
  return out;
}

Result<std::optional<FactoryPreparation>> download_factory(auth::Auth& auth, const Services& services,
                                                           std::string_view product_slug, bool reuse_installed) {
  if (product_slug != kMerlox) return std::nullopt;
  // A refused ticket fails the preparation even when the installed library would have been
  // current: the backend decides whether the library may be had at all.
  const Ticket ticket = HUB_TRY(request_ticket(auth, kMerlox, Component::factory_library));
  HUB_TRY_VOID(validate_component_ticket(ticket, kFactorySlug, Component::factory_library));
  if (!reuse_installed) {
    return FactoryPreparation{
        HUB_TRY(download_ticket(services, ticket, kFactorySlug, product_slug, Component::factory_library))};
  }
  // The records and the stored choices are read from one opening of the data folder, and the same
  // choices lead the download, if there is one, to its folder.
  const settings::DataFolder data = HUB_TRY(settings::open_data_dir(services.env, trust::MissingFolders::create));
  const settings::Settings chosen = HUB_TRY(settings::load(data));
  const auto state =
      HUB_TRY(install::state(install::Services{services.env, services.tools}, data, &chosen, std::string(kMerlox)));
  // Byte for byte: a version that differs only in spacing or case is another release.
  if (state.factory && state.factory->version == ticket.version) {
    return FactoryPreparation{FactoryPreparation::Current{state.factory->version}};
  }
  Staged staged =
      HUB_TRY(download_ticket(services, ticket, kFactorySlug, product_slug, Component::factory_library, &chosen));
  return FactoryPreparation{std::move(staged)};
}

Result<void> reveal_staged(const platform::Environment& env, platform::Opener& opener, std::string_view sha256) {
  if (!support::is_sha256_text(sha256)) return fail(HubError::internal("not a staged file"));
  const std::filesystem::path folder = HUB_TRY(staging::staging_dir(env));
  const std::filesystem::path file = folder / fmt::format("{}.{}", sha256, "pkg");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return fail(HubError::internal("that download is no longer on this computer"));
  }
  if (auto shown = opener.reveal(file); !shown) return fail(HubError::internal(shown.error()));
  return {};
}

}  // namespace hub::download
