#pragma once

// The maker's account site (profile, sign-up, password reset), opened in the default browser:
// the Hub itself manages no account details.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/platform.h"
#include "shell/command.h"

namespace hub::account_pages {

// The address of a page of the site at `site` (an https origin without a trailing slash): "account",
// "sign-up" or "reset-password", matched exactly; none for any other name.
std::optional<std::string> page_url(std::string_view page, std::string_view site);

// Hands the page's address to the opener, which returns once the browser has it.
Result<void> open_page(platform::Opener& opener, std::string_view page);

// Adds the command open_page.
void register_commands(shell::CommandTable& table);

}  // namespace hub::account_pages
