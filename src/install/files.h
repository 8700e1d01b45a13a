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

// How a refusal names a place on the way: its last name, or the whole path when it has none.
inline std::filesystem::path last_name(const std::filesystem::path& path) {
  return support::file_name(path).value_or(support::lossy_utf8(path.native()));
}

// The refusal of an install whose way stopped at `at` (its whole path) with `err`, when it stopped
// for want of trust; none for any other fault. A folder or link of another account is named as
// `named`; a folder that other accounts can change is named by its whole path, which the user
// needs to find it and take their access away.
inline std::optional<HubError> untrusted_way(int err, const std::filesystem::path& at,
                                             const std::filesystem::path& named) {
  return trust::refusal(err, err == trust::kOthersCanChange ? at : named, "install");
}

// The same, the place named by its last name.
inline std::optional<HubError> untrusted_way(const trust::WalkFault& fault) {
  return untrusted_way(fault.err, fault.at, last_name(fault.at));
}

// A path as the records and messages hold it: its bytes, invalid UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& path) {
  return support::lossy_utf8(path.native());
}

}  // namespace hub::install::detail
