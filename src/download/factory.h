#pragma once

// The Merlox factory library, prepared before Merlox installs: its own ticket, then either the
// answer that the library installed here is already the current release, or its package
// downloaded and verified into the staging folder like any other. And the staged-file reveal.
//
// Both block the calling worker (network, disk, child processes). Looking at the installed
// library only reads: it takes no lock and never waits for a running install.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/auth.h"
#include "download/stream.h"
#include "error/error.h"
#include "platform/platform.h"
#include "support/json.h"

namespace hub::download {

// The factory library's content slug: in its ticket, its staged record and every answer.
inline constexpr std::string_view kFactorySlug = "merlox_factory";

struct FactoryPreparation {
  // The installed library has exactly the ticket's version; nothing was downloaded.
  struct Current {
    std::string version;
  };
  std::variant<Current, Staged> answer;

  // {"status": "current", "product_slug", "version"} or {"status": "staged", "installer"}.
  json::OJson to_json() const;
};

// None for any product but "merlox", without a request or a look at anything. For "merlox" the
// library's ticket is requested and checked; with `reuse_installed`, an installed library whose
// recorded version equals the ticket's byte for byte is answered as current; otherwise the
// package is downloaded (progress events under `product_slug` and the factory component).
Result<std::optional<FactoryPreparation>> download_factory(auth::Auth& auth, const Services& services,
                                                           std::string_view product_slug, bool reuse_installed);

// Shows the staged package "<sha256>.pkg", selected, in the file manager. The staging folder is
// made (and restricted) on the way even when the file turns out to be missing.
Result<void> reveal_staged(const platform::Environment& env, platform::Opener& opener, std::string_view sha256);

}  // namespace hub::download
