#include "install/uninstall.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "install/plugins.h"
#include "support/file_tree.h"
#include "support/paths.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

// A recorded file as the folder it lies in below the product's folder and its name; none when it
// does not lie below that folder under plain names.
struct Below {
  fs::path folder;  // relative to the product's folder; empty for the folder itself
  std::string name;
};

std::optional<Below> below(const std::vector<std::string>& own, const std::string& file) {
  const auto parts = support::path_components(file);
  if (parts.size() <= own.size() || !std::equal(own.begin(), own.end(), parts.begin())) return std::nullopt;
  Below out;
  for (size_t i = own.size(); i < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == "." || parts[i] == "/") return std::nullopt;
    if (i + 1 < parts.size()) out.folder /= parts[i];
  }
  out.name = parts.back();
  return out;
}

// Removes the recorded files, then the emptied folders that held them directly, deepest first.
// Everything below the product's folder is reached through folder handles that never follow a
// link: a link planted there (at the product's folder itself or at a folder inside it) leads
// nowhere, and the files behind it are left alone with a sentence in `problems`. The first file
// that cannot be removed (other than by being gone already) stops everything.
Result<void> remove_content(const Installed& entry, std::vector<std::string>& problems) {
  const auto own = support::path_components(entry.path);
  auto product = detail::open_product_folder(entry.path, detail::MissingFolders::fail);
  if (!product) {
    if (product.error() == ELOOP) {
      problems.push_back(fmt::format("{} is now a link, so the files the Hub put there were left alone.", entry.path));
    }
    // Missing, or a file now: nothing of the product is there.
    return {};
  }
  std::set<fs::path> linked;
  for (const auto& file : entry.files) {
    const auto where = below(own, file);
    if (!where) {
      problems.push_back(fmt::format("{} is not in {}, so it was left alone.", file, entry.path));
      continue;
    }
    auto folder = detail::open_below(product->get(), where->folder, detail::MissingFolders::fail);
    if (!folder) {
      if (folder.error() == ELOOP && linked.insert(where->folder).second) {
        problems.push_back(fmt::format("{} now leads through a link, so the files the Hub put there were left alone.",
                                       detail::path_text(fs::path(entry.path) / where->folder)));
      }
      continue;  // gone, or a file where a folder was: the file is not there
    }
    if (::unlinkat(folder->get(), where->name.c_str(), 0) == 0 || errno == ENOENT) continue;
    return fail(HubError::internal(fmt::format("could not remove {}: {}", file, std::strerror(errno))));
  }
  std::vector<fs::path> folders;
  for (const auto& file : entry.files) {
    const auto where = below(own, file);
    if (where && !where->folder.empty()) folders.push_back(where->folder);
  }
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return support::path_components(a).size() > support::path_components(b).size();
  });
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0 && support::same_path(folders[i], folders[i - 1])) continue;
    // Only an empty folder goes; one that still holds something, or any other failure, stays.
    auto parent = detail::open_below(product->get(), folders[i].parent_path(), detail::MissingFolders::fail);
    if (parent) (void)::unlinkat(parent->get(), folders[i].filename().c_str(), AT_REMOVEDIR);
  }
  return {};
}

// Removes a bundle folder with everything in it, its Info.plist last: a bundle that could only be
// partly removed still names itself, so a later uninstall recognises it and tries again. A link
// at the bundle's place is removed itself, never what it points to; the folders above the bundle
// (the user's plug-in folders) may be links.
int remove_bundle(const fs::path& bundle) {
  auto parent = detail::open_folder(bundle.parent_path());
  if (!parent) return parent.error();
  const std::string name = bundle.filename();
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent->get(), name.c_str(), 0) == 0 ? 0 : errno;
  auto folder = detail::open_below(parent->get(), name, detail::MissingFolders::fail);
  if (folder) {
    int err = support::remove_tree_except(folder->get(), "Contents");
    auto contents = detail::open_below(folder->get(), "Contents", detail::MissingFolders::fail);
    if (contents) {
      if (const int failed = support::remove_tree_except(contents->get(), "Info.plist"); err == 0) err = failed;
    }
    if (err != 0) return err;
  }
  return support::remove_tree_at(parent->get(), name.c_str());
}

// Removes each bundle that is still the plug-in the Hub installed. Returns the bundles whose
// removal failed; `problems` gets one sentence per bundle left on disk.
std::vector<Bundle> remove_bundles(const platform::ToolPaths& tools, const Installed& entry,
                                   std::vector<std::string>& problems) {
  std::vector<Bundle> kept;
  for (const auto& bundle : entry.bundles) {
    // Deleted by hand, or nothing there that can be looked at: nothing of the plug-in to remove.
    struct stat st {};
    if (::stat(bundle.path.c_str(), &st) != 0) continue;
    const auto id = plist_value(tools, bundle.path, "CFBundleIdentifier");
    if (id != bundle.id) {
      problems.push_back(
          fmt::format("{} is no longer the plug-in the Hub installed, so it was left alone.", bundle.path));
      continue;
    }
    if (const int failed = remove_bundle(bundle.path); failed != 0) {
      problems.push_back(fmt::format("{} could not be removed: {}.", bundle.path, std::strerror(failed)));
      kept.push_back(bundle);
    }
  }
  return kept;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

Result<void> uninstall_product(InstallLock& lock, const Services& services, const std::string& slug) {
  try {
    auto guard = HUB_TRY(lock.acquire());
    recover_interrupted(services);
    return uninstall(services, slug);
  } catch (const std::exception& e) {
    return fail(HubError::internal(e.what()));
  } catch (...) {
    return fail(HubError::internal("the uninstall task failed"));
  }
}

Result<void> uninstall(const Services& services, const std::string& slug) {
  std::vector<Installed> records = HUB_TRY(manifest(services.env));
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const Installed& r) { return r.product_slug == slug; });
  if (found == records.end()) return {};
  const Installed entry = *found;
  const auto position = records.erase(found);

  std::vector<std::string> problems;
  if (entry.kind == InstallKind::content) {
    HUB_TRY_VOID(remove_content(entry, problems));
  } else {
    std::vector<Bundle> kept = remove_bundles(services.tools, entry, problems);
    if (!kept.empty()) {
      Installed rest = entry;
      rest.path = kept.front().path;
      rest.bundles = std::move(kept);
      records.insert(position, std::move(rest));
    }
  }
  HUB_TRY_VOID(write_manifest(services.env, records));
  if (!problems.empty()) return fail(HubError::internal(joined(problems)));
  return {};
}

}  // namespace hub::install
