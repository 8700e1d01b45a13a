#pragma once

// A temporary HOME for tests of installs: the folders an install reads and writes in it, this
// build's tools, a lock of the test's own, and packages staged there as downloads leave them.

#include <filesystem>
#include <string>

#include "build_config.h"
#include "install/install.h"
#include "install/manifest.h"
#include "install/placement.h"
#include "install/recovery.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace hub::test {

// A placement's answer as an install leaves it: finished when it succeeded (its kept-aside copies
// gone), undone from its journal when it failed.
template <typename T>
Result<T> settled(install::Journal& journal, Result<T> placed) {
  if (!journal.begun()) return placed;
  if (!placed) {
    install::log_kept(install::undo(journal.work()));
    return placed;
  }
  // A placement on its own is settled here, as the install settles it with its record.
  if constexpr (std::is_same_v<T, install::Placed>) {
    if (auto noted = install::settle(journal, *placed, install::Installed{}); !noted) return fail(noted.error());
  }
  install::log_kept(install::finish(journal.work()));
  return placed;
}

inline const std::filesystem::path kPackages = std::filesystem::path(HUB_BINARY_DIR) / "packages";

struct InstallHome {
  TempDir home;
  TempDir work;
  FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  install::InstallLock lock;
  std::filesystem::path cache = home.path() / "Library/Caches" / build::kAppIdentifier;
  std::filesystem::path staging = cache / "staging";
  std::filesystem::path workspaces = cache / "package-workspaces";
  std::filesystem::path data = home.path() / "Library/Application Support" / build::kAppIdentifier;
  std::filesystem::path content = home.path() / "Library/Application Support/KAVRO Labs/Content";
  std::filesystem::path vst3 = home.path() / "Library/Audio/Plug-Ins/VST3";
  std::filesystem::path au = home.path() / "Library/Audio/Plug-Ins/Components";

  InstallHome() { env.set("HOME", home.path().string()); }

  install::Services services(const platform::ToolPaths* with = nullptr) {
    return install::Services{env, with != nullptr ? *with : tools};
  }

  // Copies a package into the staging folder under its SHA-256 name; returns the SHA-256 text.
  std::string stage(const std::filesystem::path& package) {
    std::filesystem::create_directories(staging);
    const std::string sha = *support::sha256_file_hex(package);
    std::filesystem::copy_file(package, staging / (sha + ".pkg"), std::filesystem::copy_options::overwrite_existing);
    return sha;
  }

  std::filesystem::path staged(const std::string& sha) const { return staging / (sha + ".pkg"); }

  // The records as installed.json holds them, read from the file itself: the test reads what an
  // unprivileged user's Hub wrote in a data folder that the Hub, as root, would not trust. None
  // when there is no file.
  Result<std::vector<install::Installed>> records() const {
    const std::filesystem::path file = data / "installed.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<install::Installed>{};
    auto parsed = install::parse_manifest(read_text(file));
    if (!parsed) return fail(HubError::internal(parsed.error()));
    return std::move(*parsed);
  }
};

}  // namespace hub::test
