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

bool notes(const Installed& record, const fs::path& holder) {
  return std::any_of(record.mount_roots.begin(), record.mount_roots.end(),
                     [&](const std::string& root) { return support::same_path(root, holder); });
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
    const fs::path holder = names::holder_of(path);
    if (notes(record, holder)) continue;
    auto folder = trust::open_folder(holder, trust::MissingFolders::fail);
    if (folder && platform::is_mount_root(folder->get())) record.mount_roots.push_back(support::path_text(holder));
  }
}

bool unmounted_since(const Installed& record, const fs::path& holder, int folder) {
  return notes(record, holder) && !platform::is_mount_root(folder);
}

}  // namespace hub::install
