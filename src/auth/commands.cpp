/*
 * Binds the page's four session commands to the process's Auth. Each handler takes the Auth from
 * the context, calls one of its methods and turns the account it gets into JSON, with null
 * standing for no account.
 */
#include "auth/commands.h"

#include "auth/auth.h"

namespace hub::auth {

namespace {

using shell::AppContext;
using shell::Args;
using shell::OJson;
using shell::Outcome;

OJson account_or_null(const std::optional<Account>& account) {
  return account ? account->to_json() : OJson(nullptr);
}

Outcome restore_session(const Args&, AppContext& context) {
  Auth* auth = HUB_ARG(context.auth_state());
  return shell::outcome_of(auth->restore(), account_or_null);
}

Outcome sign_in(const Args& args, AppContext& context) {
  Auth* auth = HUB_ARG(context.auth_state());
  std::string email = HUB_ARG(args.text("email"));
  std::string password = HUB_ARG(args.text("password"));
  return shell::outcome_of(auth->sign_in(email, password), [](const Account& a) { return a.to_json(); });
}

Outcome sign_out(const Args&, AppContext& context) {
  Auth* auth = HUB_ARG(context.auth_state());
  return shell::outcome_of(auth->sign_out());
}

Outcome current_account(const Args&, AppContext& context) {
  Auth* auth = HUB_ARG(context.auth_state());
  // current_account returns a plain optional rather than a Result, so it is wrapped directly
  // instead of going through outcome_of.
  return OJson(account_or_null(auth->current_account()));
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.emplace("restore_session", restore_session);
  table.emplace("sign_in", sign_in);
  table.emplace("sign_out", sign_out);
  table.emplace("current_account", current_account);
}

}  // namespace hub::auth
