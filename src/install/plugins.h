#pragma once

// Placement of plug-in bundles: every bundle's code signature is checked against the maker's
// team, one placement is planned per bundle (at most one VST3 and one AU), and all of them are
// placed or none. Each bundle is copied beside its target under a private name and swapped in
// with renames; a bundle it replaces waits under another private name until the work is
// finished, so any failure can put the folders back as they were (see install/placement.h). A
// bundle that the Hub did not install (a different CFBundleIdentifier) is never replaced.
//
// Everything here blocks (child processes, copies) and runs inside an install, under the install
// lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/base.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "install/placement.h"
#include "platform/platform.h"

namespace hub::install {

struct Plan {
  std::filesystem::path source;  // the bundle folder in the package workspace
  std::string name;              // its folder name, extension included
  std::string id;                // its CFBundleIdentifier
  std::filesystem::path dir;     // the destination folder of its format
  std::filesystem::path target;  // dir / name
  Format format = Format::vst3;
};

// Verifies, plans and places `bundles` (the non-empty list found in the package, reached through
// the descriptors `held`, which the tools inherit), notes it in `journal` and settles it, and
// returns the product's record. The VST3 folder is the one of the stored choices `chosen`.
// `package_version` serves when the first placed bundle names no version.
Result<Installed> install_plugin(const Services& services, const settings::Settings& chosen,
                                 const std::vector<std::filesystem::path>& bundles, const std::vector<int>& held,
                                 const std::string& slug, const std::string& package_version, Journal& journal);

// One plan per bundle, VST3 before AU; fails before anything on disk is touched when a name has an
// unexpected shape, a bundle has no identifier, a format occurs twice, two bundles share a target,
// or a different plug-in already lies at a target.
Result<std::vector<Plan>> plan_bundles(const platform::ToolPaths& tools,
                                       const std::vector<std::filesystem::path>& bundles,
                                       const std::filesystem::path& vst3_dir, const std::filesystem::path& au_dir);

// Places every plan in order, noting each step in `journal`, the copy tool inheriting `held`. A
// failure leaves what the journal notes for the caller to undo; the bundles the work replaced
// wait aside until it is finished.
Result<Placed> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans, const std::vector<int>& held,
                         Journal& journal);

// Takes away the bundles the work placed (only while they are the very copies it noted) and puts
// back the bundles they replaced where their names are free; the others stay aside.
Completion undo_plugin(const Work& work);

// Lets go of the bundles that waited aside (replaced by an install, or on their way out in an
// uninstall), and of copies the work was still making.
Completion finish_plugin(const Work& work);

// Takes away the bundles the work placed or was still making, as an undo does, and settles each
// bundle it set aside by the one table (see detail::fate_of), the product's later record being
// `now`; `tools` tell the identifier of a bundle.
Completion supersede_plugin(const Work& work, const std::optional<Installed>& now, const platform::ToolPaths& tools);

// One key of `<bundle>/Contents/Info.plist`, trimmed; none when it is missing, not a regular file
// of a sensible size or empty, or the property-list tool fails. The file is opened here and the
// tool reads that very file.
std::optional<std::string> plist_value(const platform::ToolPaths& tools, const std::filesystem::path& bundle,
                                       const std::string& key);

// The same for the bundle `name` in the open folder `dir`, which is never looked up again by its
// path.
std::optional<std::string> plist_value_at(const platform::ToolPaths& tools, int dir, const std::string& name,
                                          const std::string& key);

// The property-list tool's and the code-signature tool's time limits for tests (60 seconds and
// 30 minutes otherwise; zero restores them).
void set_plist_time_limit_ForTesting(std::chrono::milliseconds limit);
void set_codesign_time_limit_ForTesting(std::chrono::milliseconds limit);

}  // namespace hub::install
