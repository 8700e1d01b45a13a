#include "install/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "install/factory.h"
#include "install/files.h"
#include "install/names.h"
#include "install/plugins.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMerlox = "merlox";
using names::kFactorySlug;
constexpr std::string_view kFactoryFolder = names::kFactorySlug;

// True when something exists at `path`, following links; a path that cannot be examined counts
// as absent.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// What lies at `path` itself, never following a link.
bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file at `path` itself, of the user or root.
bool is_real_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trust::trusted_owner(st.st_uid);
}

// The path built from the first `count` of `parts`.
fs::path leading(const std::vector<std::string>& parts, size_t count) {
  fs::path out;
  for (size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// The folder and every folder above it, up to the root, are real folders: a link anywhere on the
// way could lead the library's files anywhere.
bool reached_through_real_folders(const std::vector<std::string>& folder) {
  for (size_t count = 1; count <= folder.size(); ++count) {
    if (!is_real_folder(leading(folder, count))) return false;
  }
  return !folder.empty();
}

// A recorded file lies below the library's folder, under plain names, and it and every folder
// between it and the library's folder are what they seem. `seen` keeps the folders already found
// real for this record.
bool file_checks_out(const std::vector<std::string>& folder, const std::string& file, std::set<fs::path>& seen) {
  if (!support::plain_below(folder, file)) return false;
  const auto parts = support::path_components(file);
  for (size_t count = folder.size() + 1; count < parts.size(); ++count) {
    fs::path between = leading(parts, count);
    if (seen.contains(between)) continue;
    if (!is_real_folder(between)) return false;
    seen.insert(std::move(between));
  }
  return is_real_file(leading(parts, parts.size()));
}

bool factory_checks_out(const Installed& record, const fs::path& folder, const fs::path& marker) {
  if (record.product_slug != kFactorySlug || record.kind != InstallKind::content) return false;
  if (!support::same_path(record.path, folder)) return false;
  if (support::trim_unicode(record.version).empty()) return false;
  if (record.files.empty()) return false;
  if (std::none_of(record.files.begin(), record.files.end(),
                   [&](const std::string& file) { return support::same_path(file, marker); })) {
    return false;
  }
  const auto folder_parts = support::path_components(folder);
  if (!reached_through_real_folders(folder_parts) || trust::another_accounts(folder)) return false;
  std::set<fs::path> seen;
  return std::all_of(record.files.begin(), record.files.end(),
                     [&](const std::string& file) { return file_checks_out(folder_parts, file, seen); });
}

json::OJson optional_record(const std::optional<Installed>& record) {
  return record ? to_json(*record) : json::OJson(nullptr);
}

}  // namespace

json::OJson InstallState::to_json() const {
  json::OJson out;
  out["product_slug"] = product_slug;
  out["installed"] = optional_record(installed);
  out["system_wide_copies"] = json::OJson::array();
  for (const auto& copy : system_wide_copies) out["system_wide_copies"].push_back(copy);
  out["factory"] = optional_record(factory);
  return out;
}

fs::path system_dir(Format format) {
  return format == Format::au ? "/Library/Audio/Plug-Ins/Components" : "/Library/Audio/Plug-Ins/VST3";
}

std::vector<std::string> system_wide_copies_in(const std::vector<Bundle>& bundles, const FolderOf& folder_of) {
  std::vector<std::string> out;
  for (const auto& bundle : bundles) {
    const fs::path candidate = folder_of(bundle.format) / bundle.name;
    if (something_at(candidate)) out.push_back(detail::path_text(candidate));
  }
  return out;
}

std::optional<Installed> installed_now(const platform::ToolPaths& tools, const Installed& record) {
  // What another account has put at a recorded name is no longer what the Hub installed: it is
  // never counted, and nothing is read from it.
  if (record.kind == InstallKind::content) {
    if (!something_at(record.path) || trust::another_accounts(record.path)) return std::nullopt;
    return record;
  }
  Installed now = record;
  std::erase_if(now.bundles, [](const Bundle& bundle) {
    return !something_at(bundle.path) || trust::another_accounts(bundle.path);
  });
  if (now.bundles.empty()) return std::nullopt;
  const Bundle& first = now.bundles.front();
  now.path = first.path;
  // The bundle's own version wins, so a bundle replaced by a newer build shows its new version.
  if (auto live = plist_value(tools, first.path, "CFBundleShortVersionString")) now.version = std::move(*live);
  return now;
}

std::optional<Installed> intact_factory(const std::vector<Installed>& records, const fs::path& content_dir) {
  const fs::path folder = content_dir / kFactoryFolder;
  const fs::path marker = folder / factory::kMarker;
  for (const auto& record : records) {
    if (factory_checks_out(record, folder, marker)) return record;
  }
  return std::nullopt;
}

Result<InstallState> state(const Services& services, const std::string& slug, const FolderOf& system_folder) {
  // The records and the choices are read from one opening of the data folder.
  const settings::DataFolder data = HUB_TRY(settings::open_data_dir(services.env, trust::MissingFolders::create));
  return state(services, data, nullptr, slug, system_folder);
}

Result<InstallState> state(const Services& services, const settings::DataFolder& data,
                           const settings::Settings* chosen, const std::string& slug, const FolderOf& system_folder) {
  const std::vector<Installed> records = HUB_TRY(manifest(data));
  InstallState out{slug, std::nullopt, {}, std::nullopt};
  if (slug == kMerlox) {
    const settings::Settings read = chosen != nullptr ? *chosen : HUB_TRY(settings::load(data));
    const fs::path content = HUB_TRY(settings::content_dir(services.env, read));
    out.factory = intact_factory(records, content);
  }
  const auto record =
      std::find_if(records.begin(), records.end(), [&](const Installed& r) { return r.product_slug == slug; });
  if (record != records.end()) out.installed = installed_now(services.tools, *record);
  if (out.installed) out.system_wide_copies = system_wide_copies_in(out.installed->bundles, system_folder);
  return out;
}

}  // namespace hub::install
