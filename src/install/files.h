#pragma once

// Small file and message helpers shared by the install module's sources; not for other modules.

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "error/error.h"
#include "support/file_tree.h"
#include "support/paths.h"
#include "support/text.h"

namespace hub::install::detail {

// How a refusal names a place on the way: its last name, or the whole path when it has none.
inline std::filesystem::path last_name(const std::filesystem::path& path) {
  return support::file_name(path).value_or(support::lossy_utf8(path.native()));
}

// The refusal of an install whose way passes a folder or link of another account, named `shown`.
inline HubError other_account(const std::filesystem::path& shown) {
  return HubError::make(ErrorKind::untrusted,
                        fmt::format("{} belongs to another account, and the Hub does not install through it. "
                                    "Nothing was changed.",
                                    support::lossy_utf8(shown.native())));
}

// A path as the records and messages hold it: its bytes, invalid UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& path) {
  return support::lossy_utf8(path.native());
}

// Removes a file or folder with everything inside, never following a link, read-only folders
// included; failures are ignored because every caller is cleaning up after a result it already
// has.
inline void remove_tree(const std::filesystem::path& path) {
  (void)support::remove_tree(path);
}

}  // namespace hub::install::detail
