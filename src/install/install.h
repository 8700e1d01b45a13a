#pragma once

// Installing a staged package: the process-wide install lock, the private package workspace, the
// expansion with pkgutil and the choice between plug-in, content and factory placement, plus the
// package walkers those placements share.
//
// An install runs start to end on the calling worker thread and blocks it (child processes, file
// copies); it never runs on the window's thread. Installs and uninstalls are serialised by
// INSTALL_LOCK; readers of the manifest take no lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/manifest.h"
#include "platform/platform.h"

namespace hub::install {

class Journal;

// What an install needs of the application: the environment (HOME, and through it the data,
// cache and settings folders) and the external tools. Both outlive the call.
struct Services {
  const platform::Environment& env;
  const platform::ToolPaths& tools;
};

// A mutex that guards no data: it only keeps installs and uninstalls apart. A holder that leaves
// the locked region through an exception poisons it for the rest of the process, since the disk
// may be half changed; every later acquire then fails.
class InstallLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class InstallLock;
    explicit Guard(InstallLock& lock);
    InstallLock* lock_;
    int exceptions_on_entry_;
  };

  // Waits for the lock; the poisoned-lock error, holding nothing, once a holder has failed.
  Result<Guard> acquire();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

extern InstallLock INSTALL_LOCK;

// The next number of the process-wide counter that names package workspaces and factory staging
// folders, starting at 0.
uint64_t next_workspace_id();

// The paths that the manifest records in `files` for `slug`: the only files that content and
// factory placement may overwrite. Held in normal form (see support/paths.h).
using Claimed = std::set<std::filesystem::path>;

// install_product's task: under `lock`, finish or undo the work that was cut short (see
// install/recovery.h), install the staged package `sha256` and record the product. An exception
// escaping the work poisons the lock and becomes an internal failure.
Result<Installed> install_product(InstallLock& lock, const Services& services, const std::string& slug,
                                  const std::string& kind, const std::string& sha256);

// Checks the arguments, finds and re-verifies the staged package, and installs it from a private
// workspace that is removed again whatever happens. Every placement is noted in `journal` (see
// install/journal.h); the answer is the record, settled but not yet written to the manifest.
Result<Installed> install(const Services& services, const std::string& slug, const std::string& kind,
                          const std::string& sha256, Journal& journal);

// Expands `package` into `workspace` (which must not exist yet) and places what it holds.
Result<Installed> install_from(const Services& services, const std::filesystem::path& package,
                               const std::filesystem::path& workspace, const std::string& slug, const std::string& kind,
                               const Claimed& claimed, Journal& journal);

// The version attribute of PackageInfo's pkg-info element, trimmed; "unknown" when there is none.
std::string package_version(std::string_view package_info);

// Appends the plug-in bundle folders (".vst3", ".component") found below `folder`, depth first in
// listing order, not entering bundles, links or anything deeper than seven components.
void collect_bundles(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out);

// Appends the regular files below `folder` as paths relative to `root`, skipping links and
// anything deeper than nine components.
void payload_files(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                   std::vector<std::filesystem::path>& out);

// The safe relative form of a package member's path: plain names only, none starting with ".",
// all UTF-8 without "\"; none when the path breaks a rule or is empty.
std::optional<std::filesystem::path> checked_relative(const std::filesystem::path& path);

}  // namespace hub::install
