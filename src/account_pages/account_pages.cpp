#include "account_pages/account_pages.h"

#include <fmt/format.h>

#include "build_config.h"

namespace hub::account_pages {

std::optional<std::string> page_url(std::string_view page, std::string_view site) {
  // The reset page's path differs from its page name.
  if (page == "account") return std::string(site);
  if (page == "sign-up") return fmt::format("{}/sign-up", site);
  if (page == "reset-password") return fmt::format("{}/reset", site);
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters, U+0080 to U+009F, encoded in two bytes.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

Result<void> open_page(platform::Opener& opener, std::string_view page) {
  auto url = page_url(page, build::kAccountSiteUrl);
  if (!url) return fail(HubError::internal(fmt::format("unknown page {}", quoted(page))));
  auto opened = opener.open_url(*url);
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
