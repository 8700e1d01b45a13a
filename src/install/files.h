#pragma once

// Small file and message helpers shared by the install module's sources; not for other modules.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.h"
#include "support/file_tree.h"
#include "support/text.h"

namespace hub::install::detail {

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

// The detail of an internal error, for wrapping it into the detail of the step that failed.
inline std::string detail_of(const HubError& error) {
  constexpr std::string_view kPrefix = "Something went wrong: ";
  std::string_view message = error.message();
  if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
  return std::string(message);
}

}  // namespace hub::install::detail
