#pragma once

// The staging folder: the one folder every installer package passes through on its way from the
// network to the disk. It holds finished downloads named "<sha256>.pkg" and the ".partial" files
// of running downloads, directly (never in subfolders). This module yields the folder (created
// and restricted to its owner on every call), restricts other private folders the same way,
// sweeps partial files that a dead download left behind, and keeps the process-wide registry of
// partial files that running downloads still own, so that a sweep never removes one of them.
// Everything here is synchronous and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/unique_fd.h"

namespace hub::staging {

// The staging folder, open: every step that creates, removes, renames or hands on a file in it
// goes through `fd`, never through the path again; `path` names the folder to the user.
struct Folder {
  std::filesystem::path path;
  support::UniqueFd fd;
};

// The staging folder (the download folder of the settings), created with its missing parents and
// set to mode 0700, reached one name at a time from the root through folders and links that
// belong to the user or root and that no other account can change (see trust/folders.h). A way
// that is not trusted is refused with kind untrusted, naming the place and saying that the Hub
// does not `doing` ("download", "install") through it. The folder's parents keep the mode they
// were created with.
Result<Folder> open_staging(const platform::Environment& env, std::string_view doing);

// The same, for the stored choices `chosen` that the caller read already.
Result<Folder> open_staging(const platform::Environment& env, const settings::Settings& chosen, std::string_view doing);

// The path of the staging folder as open_staging finds it, for downloads.
Result<std::filesystem::path> staging_dir(const platform::Environment& env);

// Sets the permission bits of the open folder `folder` (not recursively) to 0700; the error names
// it `shown`.
Result<void> restrict(int folder, const std::filesystem::path& shown);

// Removes the "*.partial" files directly in the open folder `folder` that were last modified more
// than an hour before `now` and that no running download has registered; the registry knows the
// folder's entries below `folder.path`. Never fails: whatever cannot be read or removed is left
// alone. Holds the registry's lock for the whole scan.
void sweep_partials_in(const Folder& folder, std::chrono::system_clock::time_point now);

// Lower-case hexadecimal text of `bytes`, high half of each byte first.
std::string hex(std::span<const uint8_t> bytes);

// Registers a partial file's path for as long as the guard lives, so the sweep leaves the file
// alone. The guard never creates, opens or deletes the file. A moved-from guard registers nothing.
class ActivePartial {
 public:
  explicit ActivePartial(std::filesystem::path path);
  ~ActivePartial();
  ActivePartial(ActivePartial&& other) noexcept;
  ActivePartial& operator=(ActivePartial&&) = delete;
  ActivePartial(const ActivePartial&) = delete;
  ActivePartial& operator=(const ActivePartial&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool owns_ = true;
};

// A copy of the registry, in registration order.
std::vector<std::filesystem::path> active_partials_for_testing();

}  // namespace hub::staging
