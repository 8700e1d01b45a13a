#pragma once

// What the Hub has installed for a product as things are on disk now: the manifest's record with
// the bundles that still exist and the live version of the first of them, the copies of those
// bundles in the system-wide plug-in folders, and, for Merlox, the factory library when every one
// of its recorded files is still in place.
//
// Reading state never changes what is installed and takes no lock, so it can run while an install
// or uninstall holds the install lock; it then sees the manifest before or after that operation's
// rename. The only writes it can cause are the manifest reader's: the data folder created, an
// unparsable manifest set aside. Every call blocks on the disk and the property-list tool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/base.h"
#include "install/manifest.h"
#include "support/json.h"

namespace hub::install {

struct InstallState {
  std::string product_slug;            // as asked for
  std::optional<Installed> installed;  // the record brought up to date with the disk
  std::vector<std::string> system_wide_copies;
  std::optional<Installed> factory;  // Merlox only: the factory library's record when it checks out

  // {"product_slug", "installed", "system_wide_copies", "factory"}, absent records as null.
  json::OJson to_json() const;
};

// Maps a plug-in format to the folder that holds its bundles.
using FolderOf = std::function<std::filesystem::path(Format)>;

// The system-wide plug-in folder of a format, under /Library. Never the user's own folders.
std::filesystem::path system_dir(Format format);

// The paths of the existing copies of `bundles` (same name, following links) in the folders that
// `folder_of` names, in bundle order.
std::vector<std::string> system_wide_copies_in(const std::vector<Bundle>& bundles, const FolderOf& folder_of);

// `record` as the disk has it now: a content record while its path exists; a plug-in record with
// only the bundles that still exist, its path and version taken from the first of them. None when
// nothing of it is left.
std::optional<Installed> installed_now(const platform::ToolPaths& tools, const Installed& record);

// The first factory-library record of `records` whose folder is `content_dir`/merlox_factory,
// reached through real folders only, and whose recorded files (the marker among them) are all
// regular files inside it; none when no record passes.
std::optional<Installed> intact_factory(const std::vector<Installed>& records,
                                        const std::filesystem::path& content_dir);

// The install state of `slug`, which is not checked against the slug rule: any other text simply
// matches no record. `system_folder` stands in for the system-wide folders in tests.
Result<InstallState> state(const Services& services, const std::string& slug,
                           const FolderOf& system_folder = system_dir);

// The same from the open data folder `data`, with the stored choices `chosen` when the caller read
// them already (none: read here, when the factory library's folder is needed).
Result<InstallState> state(const Services& services, const settings::DataFolder& data, const settings::Settings* chosen,
                           const std::string& slug, const FolderOf& system_folder = system_dir);

}  // namespace hub::install
