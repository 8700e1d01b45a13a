#pragma once

// The Hub's own updater: the platform's UpdaterService, set up from the configuration's
// "updater" entry when the application starts.
//
// A check reads the update manifest at the configured https endpoint (at most kMaxManifestBytes,
// no redirects) and offers an update only when its version is newer than the running one and it
// names an archive for this platform. An install takes one update at a time, and none after one
// has replaced the application: it checks that the running executable lives in an installed tree,
// reclaims the workspaces that killed processes left beside it, fetches the archive (https on the
// endpoint's own host and port only, no user information, no redirects, at most kMaxArchiveBytes)
// into a workspace beside that tree, checks its minisign signature against the configured key,
// unpacks it into a new tree, checks that the new tree holds the application and that its marker
// names exactly the offered version and this platform, and swaps it in (see replace.h). The
// marker is inside the signed archive, so a genuine archive of another release cannot be offered
// as this one. Until the swap nothing of the installed application changes; the workspace is
// removed in every case.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "http/client.h"
#include "platform/platform.h"
#include "selfupdate/archive.h"
#include "selfupdate/minisign.h"
#include "selfupdate/replace.h"
#include "support/semver.h"

namespace hub::selfupdate {

inline constexpr uint64_t kMaxManifestBytes = 1 << 20;
inline constexpr uint64_t kMaxArchiveBytes = 256ull << 20;
inline constexpr UnpackLimits kUnpackLimits{1ull << 30, 10000};

// The "updater" entry of the configuration, read and checked.
struct Settings {
  std::string endpoint;  // the update manifest's https address
  PublicKey public_key;
  std::string install_mode;

  // Exactly {"endpoints": [one https address], "public_key": Base64 of a minisign public-key file,
  // "windows": {"install_mode": "passive" | "basic_ui" | "quiet"}}. The error names the entry.
  static tl::expected<Settings, std::string> from_entry(const nlohmann::json& entry);
};

// What an updater works with besides its settings.
struct Context {
  Settings settings;
  support::SemanticVersion running;  // the running Hub's version
  InstalledTree tree;                // where the running executable lives
  http::BackendSettings transport;   // trusted authorities and the backend host's address
  uint64_t max_archive_bytes = kMaxArchiveBytes;
  UnpackLimits unpack_limits = kUnpackLimits;
};

class Service : public platform::UpdaterService {
 public:
  // Checks the configuration's entry and the running version; the error names what is wrong.
  static tl::expected<std::unique_ptr<Service>, std::string> create(const nlohmann::json& entry,
                                                                    std::string_view running_version,
                                                                    InstalledTree tree,
                                                                    http::BackendSettings transport);
  explicit Service(Context context) : context_(std::move(context)) {}

  tl::expected<std::unique_ptr<platform::Updater>, std::string> updater() override;

  // Removes what earlier updates of the installed tree left when their process died (see
  // reclaim_workspaces); each failure is logged. Nothing happens for a copy that is not installed.
  void reclaim_leftovers() const;

  // Where the one install of this service stands; its updaters share it.
  enum class InstallState { idle, installing, installed };

 private:
  Context context_;
  std::atomic<InstallState> install_state_{InstallState::idle};
};

}  // namespace hub::selfupdate
