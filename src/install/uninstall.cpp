#include "install/uninstall.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "install/files.h"
#include "install/plugins.h"
#include "support/paths.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

// Removes the recorded files, then the emptied folders that held them directly, deepest first.
// The first file that cannot be removed (other than by being gone already) stops everything.
Result<void> remove_content(const Installed& entry) {
  for (const auto& file : entry.files) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) continue;
    return fail(HubError::internal(fmt::format("could not remove {}: {}", file, std::strerror(errno))));
  }
  std::vector<fs::path> folders;
  for (const auto& file : entry.files) {
    fs::path parent = fs::path(file).parent_path();
    if (!parent.empty()) folders.push_back(std::move(parent));
  }
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return support::path_components(a).size() > support::path_components(b).size();
  });
  const auto own = support::path_components(entry.path);
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0 && support::same_path(folders[i], folders[i - 1])) continue;
    const auto parts = support::path_components(folders[i]);
    const bool inside = parts.size() > own.size() && std::equal(own.begin(), own.end(), parts.begin());
    // Only an empty folder goes; one that still holds something, or any other failure, stays.
    if (inside) (void)::rmdir(folders[i].c_str());
  }
  return {};
}

// Removes everything in `folder` but `keep`, stopping at the first failure.
std::error_code remove_contents_except(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return ec;
  for (const auto& entry : entries) {
    if (entry == keep) continue;
    fs::remove_all(entry, ec);
    if (ec) return ec;
  }
  return ec;
}

// Removes a bundle folder with everything in it, its Info.plist last: a bundle that could only be
// partly removed still names itself, so a later uninstall recognises it and tries again. A link
// at the bundle's place is removed itself, never what it points to.
std::error_code remove_bundle(const fs::path& bundle) {
  std::error_code ec;
  if (fs::symlink_status(bundle, ec).type() == fs::file_type::symlink) {
    fs::remove(bundle, ec);
    return ec;
  }
  const fs::path contents = bundle / "Contents";
  if (fs::symlink_status(contents, ec).type() == fs::file_type::directory) {
    if (auto failed = remove_contents_except(contents, contents / "Info.plist")) return failed;
  }
  if (auto failed = remove_contents_except(bundle, contents)) return failed;
  fs::remove_all(contents, ec);
  if (!ec) fs::remove(bundle, ec);
  return ec;
}

// Removes each bundle that is still the plug-in the Hub installed. Returns the bundles whose
// removal failed; `problems` gets one sentence per bundle left on disk.
std::vector<Bundle> remove_bundles(const platform::ToolPaths& tools, const Installed& entry,
                                   std::vector<std::string>& problems) {
  std::vector<Bundle> kept;
  for (const auto& bundle : entry.bundles) {
    std::error_code ec;
    if (fs::status(bundle.path, ec).type() == fs::file_type::not_found) continue;  // deleted by hand
    const auto id = plist_value(tools, bundle.path, "CFBundleIdentifier");
    if (id != bundle.id) {
      problems.push_back(
          fmt::format("{} is no longer the plug-in the Hub installed, so it was left alone.", bundle.path));
      continue;
    }
    if (const std::error_code failed = remove_bundle(bundle.path)) {
      problems.push_back(fmt::format("{} could not be removed: {}.", bundle.path, failed.message()));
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
    HUB_TRY_VOID(remove_content(entry));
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
