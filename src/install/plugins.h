#pragma once

// Placement of plug-in bundles: every bundle's code signature is checked against the maker's
// team, one placement is planned per bundle (at most one VST3 and one AU), and all of them are
// placed or none. Each bundle is copied beside its target as ".<name>.incoming" and swapped in
// with renames; a bundle it replaces waits at ".<name>.outgoing" until every bundle is in place,
// so any failure can put the folders back as they were. A bundle that the Hub did not install (a
// different CFBundleIdentifier) is never replaced.
//
// Everything here blocks (child processes, copies) and runs inside an install, under the install
// lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/install.h"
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

// Verifies, plans and places `bundles` (the non-empty list found in the package), notes it in
// `journal` and settles it, and returns the product's record. `package_version` serves when the
// first placed bundle names no version.
Result<Installed> install_plugin(const Services& services, const std::vector<std::filesystem::path>& bundles,
                                 const std::string& slug, const std::string& package_version, Journal& journal);

// One plan per bundle, VST3 before AU; fails before anything on disk is touched when a name has an
// unexpected shape, a bundle has no identifier, a format occurs twice, two bundles share a target,
// or a different plug-in already lies at a target.
Result<std::vector<Plan>> plan_bundles(const platform::ToolPaths& tools,
                                       const std::vector<std::filesystem::path>& bundles,
                                       const std::filesystem::path& vst3_dir, const std::filesystem::path& au_dir);

// The rename that place_all uses to swap bundles (answers 0 or an error number), for tests that
// make one of the renames fail.
struct PlacementStepsForTesting {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Places every plan in order, noting each step in `journal`; on failure removes what it placed
// and puts back what it replaced. The bundles it replaced wait aside until the answer is settled
// (see install/placement.h).
Result<Placed> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans, Journal& journal,
                         const PlacementStepsForTesting& steps = {});

// One key of `<bundle>/Contents/Info.plist`, trimmed; none when it is missing or empty or the
// property-list tool fails.
std::optional<std::string> plist_value(const platform::ToolPaths& tools, const std::filesystem::path& bundle,
                                       const std::string& key);

// The property-list tool's time limit for tests (60 seconds otherwise; zero restores it).
void set_plist_time_limit_ForTesting(std::chrono::milliseconds limit);

// True when a bundle's folder name passes the shape rules: extension "vst3" or "component", 5 to
// 64 characters of ASCII letters, digits, blanks, "-", "." and "_", no leading "." and no "..".
bool acceptable_bundle_name(std::string_view name);

}  // namespace hub::install
