/*
 * Binds the page's three install commands to handlers that read their arguments, build Services
 * from the platform's env and tools, and hand the result of install, state or uninstall to
 * shell::outcome_of. Install and uninstall both pass INSTALL_LOCK, which the state read does not
 * take. For install and state, a mapper given to outcome_of turns the result into JSON.
 */
#include "install/commands.h"

#include "install/install.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "support/json.h"

namespace hub::install {

namespace {

using shell::AppContext;
using shell::Args;
using shell::Outcome;

// Runs on the dispatcher's worker, which may block for the whole install.
Outcome install_product_command(const Args& args, AppContext& context) {
  const std::string slug = HUB_ARG(args.text("productSlug"));
  const std::string kind = HUB_ARG(args.text("productKind"));
  // The slug, kind and sha256 all go unchanged to install_product, in that order, after the slug
  // and kind.
  const std::string sha256 = HUB_ARG(args.text("sha256"));
  const platform::Platform& platform = context.platform;
  const Services services{platform.env, platform.tools};
  return shell::outcome_of(install_product(INSTALL_LOCK, services, slug, kind, sha256),
                           [](const Installed& installed) { return to_json(installed); });
}

// Reads without the install lock, so a card can refresh while an install runs.
Outcome install_state_command(const Args& args, AppContext& context) {
  const std::string slug = HUB_ARG(args.text("productSlug"));
  const platform::Platform& platform = context.platform;
  return shell::outcome_of(state(Services{platform.env, platform.tools}, slug),
                           [](const InstallState& state) { return state.to_json(); });
}

Outcome uninstall_product_command(const Args& args, AppContext& context) {
  const std::string slug = HUB_ARG(args.text("productSlug"));
  const platform::Platform& platform = context.platform;
  // Unlike the other two handlers, this one passes no JSON mapper to outcome_of.
  return shell::outcome_of(uninstall_product(INSTALL_LOCK, Services{platform.env, platform.tools}, slug));
}

}  // namespace

// The command names given here are the keys the table holds for each handler.
void register_commands(shell::CommandTable& table) {
  table.emplace("install_product", install_product_command);
  table.emplace("install_state", install_state_command);
  table.emplace("uninstall_product", uninstall_product_command);
}

}  // namespace hub::install
