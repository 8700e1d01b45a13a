#pragma once

// A temporary HOME for tests of installs: the folders an install reads and writes in it, this
// build's tools, a lock of the test's own, and packages staged there as downloads leave them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "install/install.h"
#include "install/manifest.h"
#include "install/placement.h"
#include "install/recovery.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/processes.h"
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

  // Made by a child process of a test where it stops, to be killed there.
  std::filesystem::path stopped = work.path() / "stopped";

  // Runs the install of `package` (a name among kPackages) in a child process that is killed once
  // the journal notes `step` for target `index`; false when the install never got there.
  bool install_killed_at(const std::string& step, size_t index, const std::string& slug, const std::string& kind,
                         const std::string& package) {
    const std::string sha = stage(kPackages / package);
    std::filesystem::remove(stopped);
    return kill_when_stopped(
        [&] {
          install::on_journal_step_ForTesting([&](std::string_view at, size_t i) {
            if (at != step || i != index) return;
            write_text(stopped, "");
            for (;;) ::pause();
          });
          (void)install::install_product(lock, services(), slug, kind, sha);
        },
        stopped);
  }

  // Recovery as at start-up, and what it said in the log.
  void recover() { install::recover_at_start(lock, services()); }
  std::string recover_and_log() {
    ::testing::internal::CaptureStderr();
    recover();
    return ::testing::internal::GetCapturedStderr();
  }

  // The journals in the data folder.
  std::vector<std::string> journals() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(data)) {
      if (name.ends_with(".journal")) out.push_back(name);
    }
    return out;
  }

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
