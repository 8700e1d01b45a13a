/*
 * Notes at install time which of the folders holding a product's folder or bundles are mount
 * roots, and tells an uninstall when a noted folder no longer has anything mounted on it. Both
 * functions compare folders through notes(), so a parent counts as noted whenever
 * support::same_path matches it, however it is written.
 */
#include "install/mounts.h"

#include <algorithm>
#include <vector>

#include "install/names.h"
#include "platform/mounts.h"
#include "support/paths.h"
#include "trust/folders.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

bool notes(const Installed& record, const fs::path& parent) {
  return std::any_of(record.mount_roots.begin(), record.mount_roots.end(),
                     [&](const std::string& root) { return support::same_path(root, parent); });
}

}  // namespace

void note_mount_roots(Installed& record) {
  std::vector<std::string> placed;
  if (record.kind == InstallKind::content) {
    placed.push_back(record.path);
  } else {
    for (const auto& bundle : record.bundles) placed.push_back(bundle.path);
  }
  for (const auto& path : placed) {
    const fs::path parent = names::parent_of(path);
    // A parent shared by several bundles is noted once: two bundles in one plug-in folder add a
    // single root.
    if (notes(record, parent)) continue;
    // A folder that is missing or cannot be opened is skipped rather than failing the install.
    auto folder = trust::open_folder(parent, trust::MissingFolders::fail);
    if (folder && platform::is_mount_root(folder->get())) record.mount_roots.push_back(support::path_text(parent));
  }
}

bool unmounted_since(const Installed& record, const fs::path& parent, int folder) {
  return notes(record, parent) && !platform::is_mount_root(folder);
}

}  // namespace hub::install
