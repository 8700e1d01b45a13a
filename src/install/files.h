#pragma once

// Small file and message helpers shared by the install module's sources; not for other modules.

#include <filesystem>
#include <string>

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

}  // namespace hub::install::detail
