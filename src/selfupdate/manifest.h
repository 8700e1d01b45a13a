#pragma once

// The update manifest ("latest.json"): the newest published version of the Hub, its release
// notes and publication date, and per target platform the archive's address and its minisign
// signature file in Base64. An update is offered only when the manifest's version is newer than
// the running one and the manifest has an entry for this platform; an equal or older version is
// never offered, so the Hub never goes back.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/semver.h"

namespace hub::selfupdate {

// The manifest's key for the platform this executable was built for, such as "linux-x86_64".
std::string_view this_platform();

struct PlatformRelease {
  std::string url;        // the update archive
  std::string signature;  // the whole minisign signature file of the archive, Base64-encoded
};

struct Manifest {
  std::string version;  // as written in the manifest
  support::SemanticVersion parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease, std::less<>> platforms;  // only the entry for this platform is read

  // Reads the manifest's text. The error is a short lower-case phrase.
  static tl::expected<Manifest, std::string> parse(std::string_view text, std::string_view platform = this_platform());
};

// What the updater offers: the manifest's version, notes and this platform's archive.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  PlatformRelease release;
};

// The offer for a Hub running `running` on `platform`; none when the manifest's version is not
// newer or the manifest has nothing for this platform.
std::optional<Offer> offer_for(const Manifest& manifest, const support::SemanticVersion& running,
                               std::string_view platform = this_platform());

}  // namespace hub::selfupdate
