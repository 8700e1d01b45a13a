#pragma once

// Whether a product has an update: the installed version, as the disk tells it now, against the
// catalogue's latest version. Version texts are read by this module's own rules, which are close
// to semantic versions but not the same: white space around the text and one leading "v" are
// dropped, numbers may have leading zeros and a leading "+", there is no build metadata, and a
// pre-release identifier may hold any character. An unreadable version is an answer ("unknown"),
// never a failure.
//
// `parse` and `compare` are pure. `update_state` reads the install state and so blocks on the disk
// and the property-list tool; it takes no lock and may run while an install is under way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/install.h"
#include "support/json.h"

namespace hub::updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers in order; empty for a release

  bool operator==(const Version&) const = default;
};

enum class UpdateStatus { not_installed, up_to_date, update_available, no_release, unknown };

// "not_installed", "up_to_date", "update_available", "no_release", "unknown".
std::string_view status_name(UpdateStatus status);

// The version that `text` names, or none when it cannot be read.
std::optional<Version> parse(std::string_view text);

// Where an installed version stands against the latest one; "update_available" exactly when the
// installed version ranks below the latest.
UpdateStatus compare(const std::optional<std::string>& installed, const std::optional<std::string>& latest);

struct UpdateState {
  std::string product_slug;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;  // as the caller gave it, untrimmed
  UpdateStatus status = UpdateStatus::not_installed;

  // {"product_slug", "installed_version", "latest_version", "status"}, absent versions as null.
  json::OJson to_json() const;
};

// The installed version of `slug` (install::state's record: the live version of the first bundle
// still there) compared with `latest`. Fails only where the install state cannot be read.
Result<UpdateState> update_state(const install::Services& services, const std::string& slug,
                                 const std::optional<std::string>& latest);

}  // namespace hub::updates
