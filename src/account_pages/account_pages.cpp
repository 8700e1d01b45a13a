/*
 * Maps a page name to an address on the build's account site and hands it to the platform opener.
 * register_commands exposes this as the open_page shell command, whose "page" argument passes
 * through open_page into page_url.
 */
#include "account_pages/account_pages.h"

#include <fmt/format.h>

#include "build_config.h"
#include "support/text.h"

namespace hub::account_pages {

std::optional<std::string> page_url(std::string_view page, std::string_view site) {
  // The reset page's path differs from its page name.
  if (page == "account") return std::string(site);
  if (page == "sign-up") return fmt::format("{}/sign-up", site);
  if (page == "reset-password") return fmt::format("{}/reset", site);
  // Any other name, including case variants such as "Account", yields no address.
  return std::nullopt;
}

Result<void> open_page(platform::Opener& opener, std::string_view page) {
  auto url = page_url(page, build::kAccountSiteUrl);
  if (!url) {
    // The name comes straight from the command argument, so it is passed through support::escaped
    // before it goes into the error text.
    const std::string shown = support::escaped(page, support::ControlEscape::braced, true);
    return fail(HubError::internal(fmt::format("unknown page {}", shown)));
  }
  auto opened = opener.open_url(*url);
  // An opener failure is reported as an internal error carrying the opener's message.
  if (!opened) return fail(HubError::internal(opened.error()));
  return {};
}

void register_commands(shell::CommandTable& table) {
  table.emplace("open_page", [](const shell::Args& args, shell::AppContext& context) -> shell::Outcome {
    std::string page = HUB_ARG(args.text("page"));
    return shell::outcome_of(open_page(context.platform.opener, page));
  });
}

}  // namespace hub::account_pages
