/*
 * Binds the page's three download commands. download_product requests the plugin ticket, then
 * streams, verifies and stages its package. download_factory prepares the Merlox factory library
 * and answers null for any other product. reveal_staged shows an already staged package by its
 * hash. The two download handlers build Services from the platform and from the backend settings
 * of the process's Auth.
 */
#include "download/commands.h"

#include "auth/auth.h"
#include "download/factory.h"
#include "download/stream.h"
#include "download/tickets.h"

namespace hub::download {

namespace {

using shell::AppContext;
using shell::Args;
using shell::Outcome;

Outcome download_product_command(const Args& args, AppContext& context) {
  auth::Auth* auth = HUB_ARG(context.auth_state());
  const std::string slug = HUB_ARG(args.text("productSlug"));
  // The slug names a file in the staging folder, so it is tested before anything else happens.
  if (!is_product_slug(slug)) return HubError::internal("that product cannot be downloaded");
  // The ticket is requested before any Services exist, so a refused ticket ends the command with
  // that error and nothing is downloaded.
  auto ticket = request_ticket(*auth, slug, Component::plugin);
  if (!ticket) return std::move(ticket).error();
  const platform::Platform& platform = context.platform;
  const Services services{platform.env, platform.events, platform.tools, auth->backend()};
  // The slug is passed twice: once as the content slug of the staged file and once as the product
  // slug under which progress events are sent.
  return shell::outcome_of(download_ticket(services, *ticket, slug, slug, Component::plugin),
                           [](const Staged& staged) { return staged.to_json(); });
}

Outcome download_factory_command(const Args& args, AppContext& context) {
  auth::Auth* auth = HUB_ARG(context.auth_state());
  const std::string slug = HUB_ARG(args.text("productSlug"));
  const bool reuse = HUB_ARG(args.boolean("reuseInstalled"));
  const platform::Platform& platform = context.platform;
  const Services services{platform.env, platform.events, platform.tools, auth->backend()};
  return shell::outcome_of(download_factory(*auth, services, slug, reuse),
                           [](const std::optional<FactoryPreparation>& prepared) {
                             return prepared ? prepared->to_json() : json::OJson(nullptr);
                           });
}

Outcome reveal_staged_command(const Args& args, AppContext& context) {
  const std::string sha256 = HUB_ARG(args.text("sha256"));
  return shell::outcome_of(reveal_staged(context.platform.env, context.platform.opener, sha256));
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.emplace("download_product", download_product_command);
  table.emplace("download_factory", download_factory_command);
  table.emplace("reveal_staged", reveal_staged_command);
}

}  // namespace hub::download
