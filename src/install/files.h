#pragma once

// Small file and message helpers shared by the install module's sources; not for other modules.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"
#include "support/file_tree.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::install::detail {

// The refusal of an install whose way stopped at `at` (its whole path) with `err`, when it stopped
// for want of trust; none for any other fault. `instead` is what else the user can do, when the
// way leads to a folder Preferences chooses (see trust::Way).
inline std::optional<HubError> untrusted_way(int err, const std::filesystem::path& at,
                                             std::string_view instead = {}) {
  return trust::refusal(err, at, {"install", instead});
}

// The same for a walk's fault.
inline std::optional<HubError> untrusted_way(const trust::WalkFault& fault, std::string_view instead = {}) {
  return untrusted_way(fault.err, fault.at, instead);
}

// A path as the records and messages hold it: its bytes, invalid UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& path) {
  return support::lossy_utf8(path.native());
}

}  // namespace hub::install::detail
