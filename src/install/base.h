#pragma once

// What every part of an install shares, at the bottom of the module: the services an install
// uses, the locks, the counter that numbers workspaces, the set of files a product may overwrite,
// and the rules that make a name from a package safe to use on the disk.
//
// Three locks keep the work apart, always taken in this order:
// - INSTALL_LOCK: one install or uninstall at a time in this process;
// - ProductLock: one install or uninstall of a product at a time across the user's Hubs (a lock
//   file per product in the data folder);
// - the manifest's lock (see install/manifest.h): each change of installed.json whole, read to
//   write, across the user's Hubs; held only for that change.
// Readers of the manifest take no lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/unique_fd.h"

namespace hub::install {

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

// One install or uninstall of a product at a time across every Hub process of the user's (two
// sessions may each run one, and the install lock keeps only one process's apart): an exclusive
// lock on the product's lock file in the data folder, held for as long as the value lives. A
// lock that another process holds is never waited for.
class ProductLock {
 public:
  // Takes the lock of `slug` in the open, trusted data folder `data` (see install/lock_files.h).
  // Fails at once, saying so, when another Hub holds it.
  static Result<ProductLock> take(const settings::DataFolder& data, std::string_view slug);
  // The same, answering none when another Hub holds it.
  static Result<std::optional<ProductLock>> try_take(const settings::DataFolder& data, std::string_view slug);

  ProductLock(ProductLock&&) = default;
  ProductLock& operator=(ProductLock&&) = delete;
  ProductLock(const ProductLock&) = delete;
  ProductLock& operator=(const ProductLock&) = delete;
  // The lock file goes while it is still held, so that no one else ever holds one of the same name
  // at the same time: whoever opened it meanwhile finds, once it has the lock, that the name leads
  // elsewhere now, and takes the lock again.
  ~ProductLock();

 private:
  ProductLock(support::UniqueFd data, std::string name, support::UniqueFd fd)
      : data_(std::move(data)), name_(std::move(name)), fd_(std::move(fd)) {}
  support::UniqueFd data_;
  std::string name_;
  support::UniqueFd fd_;
};

// The next number of the process-wide counter that names package workspaces and factory staging
// folders, starting at 0.
uint64_t next_workspace_id();

// The paths that the manifest records in `files` for a product: the only files that content and
// factory placement may overwrite. Held in normal form (see support/paths.h).
using Claimed = std::set<std::filesystem::path>;

// The safe relative form of a package member's path: plain names only, none starting with ".",
// all UTF-8 without "\"; none when the path breaks a rule or is empty.
std::optional<std::filesystem::path> checked_relative(const std::filesystem::path& path);

// True when a bundle's folder name passes the shape rules: extension "vst3" or "component", 5 to
// 64 characters of ASCII letters, digits, blanks, "-", "." and "_", no leading "." and no "..".
bool acceptable_bundle_name(std::string_view name);

// Appends the plug-in bundle folders (".vst3", ".component") found below `folder`, depth first in
// listing order, not entering bundles, links or anything deeper than seven components.
void collect_bundles(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out);

// Appends the regular files below `folder` as paths relative to `root`, skipping links and
// anything deeper than nine components.
void payload_files(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                   std::vector<std::filesystem::path>& out);

}  // namespace hub::install
