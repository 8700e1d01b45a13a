/*
 * Exposes the account's product list and profile as shell commands. Each handler takes the session
 * state from the context, runs the blocking API call, and turns its result into a command outcome:
 * the rows as JSON on success, the call's error otherwise.
 */
#include "api/commands.h"

#include "api/products.h"
#include "api/profile.h"

namespace hub::api {

namespace {

using shell::AppContext;
using shell::Args;
using shell::OJson;
using shell::Outcome;

Outcome list_products_command(const Args&, AppContext& context) {
  auth::Auth* auth = HUB_ARG(context.auth_state());
  return shell::outcome_of(list_products(*auth), [](const std::vector<Product>& products) {
    OJson out = OJson::array();
    for (const auto& p : products) out.push_back(p.to_json());
    return out;
  });
}

Outcome profile_command(const Args&, AppContext& context) {
  auth::Auth* auth = HUB_ARG(context.auth_state());
  return shell::outcome_of(profile(*auth), [](const Profile& p) { return p.to_json(); });
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.emplace("list_products", list_products_command);
  table.emplace("profile", profile_command);
}

}  // namespace hub::api
