/*
 * Binds the page command update_state to updates::update_state: the product slug and an optional
 * latest version are taken from the arguments, and the state is answered as its JSON, or the
 * failure, through shell::outcome_of.
 */
#include "updates/commands.h"

#include "updates/updates.h"

namespace hub::updates {

namespace {

using shell::AppContext;
using shell::Args;
using shell::Outcome;

Outcome update_state_command(const Args& args, AppContext& context) {
  const std::string slug = HUB_ARG(args.text("productSlug"));
  const std::optional<std::string> latest = HUB_ARG(args.optional_text("latestVersion"));
  const platform::Platform& platform = context.platform;
  return shell::outcome_of(update_state(install::Services{platform.env, platform.tools}, slug, latest),
                           [](const UpdateState& state) { return state.to_json(); });
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.emplace("update_state", update_state_command);
}

}  // namespace hub::updates
