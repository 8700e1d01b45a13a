#pragma once

// The installed application tree and its replacement. The tree is the folder that the install
// step writes (the executable and what it needs at run time), recognised by a marker file; an
// executable run from anywhere else, such as a build folder, never replaces itself.
//
// An update is prepared in a private workspace folder beside the tree, on the same file system:
// the archive is downloaded there and unpacked into a new tree, which then takes the installed
// one's place in one atomic exchange. Until that exchange the installed tree is untouched, and at
// every moment the installed path holds one whole tree, even when the process is killed. The
// workspace, with the old tree in it after the exchange, is removed when it goes out of scope; the
// workspaces of processes that died first are reclaimed later (reclaim_workspaces).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/unique_fd.h"

namespace hub::selfupdate {

// The marker file at the top of every installed tree.
inline constexpr std::string_view kTreeMarker = ".kavro-hub-tree";

// What the marker says: the version and platform of the build that wrote the tree. An update
// archive is signed with its marker in it, so the version it installs is part of what is signed.
struct TreeMarker {
  std::string version;
  std::string platform;

  // A line for people, then "version: <version>" and "platform: <platform>", each ending in a line
  // feed; the install step writes the same text.
  std::string text() const;
  // Reads a marker's text: the "version: " and "platform: " lines must each be there once, with a
  // value; other lines are for people. The error is a short lower-case phrase.
  static tl::expected<TreeMarker, std::string> parse(std::string_view text);
};

// The marker of the tree at `folder`, read as a regular file without following a link and
// refused above a few kilobytes.
tl::expected<TreeMarker, std::string> read_tree_marker(const std::filesystem::path& folder);

struct InstalledTree {
  std::filesystem::path root;  // the folder that an update replaces
  std::string executable;      // the executable's name inside it

  // The tree of the executable at `path` (an absolute path without links).
  static InstalledTree of_executable(const std::filesystem::path& path);

  // True when `folder` looks like such a tree: a real folder (not a link) holding the marker and
  // the executable as regular files, the executable with an execute bit.
  bool holds_application(const std::filesystem::path& folder) const;
};

// A private folder beside the installed tree, named ".<tree>.update-<pid>-<n>", created with
// permissions 0700 and removed with all its contents when the workspace ends. The workspace holds
// an exclusive lock on the file ".lock" in it while it lives (see trust/lock_file.h), so that no
// other process takes it for the leftover of a dead one.
class Workspace {
 public:
  static tl::expected<Workspace, std::string> create(const InstalledTree& tree);
  ~Workspace();
  Workspace(Workspace&& other) noexcept = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  Workspace& operator=(Workspace&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path archive() const { return path_ / "archive.tar.gz"; }
  // The new tree, created empty with the installed tree's permission bits.
  std::filesystem::path new_tree() const { return path_ / "tree"; }
  tl::expected<void, std::string> make_new_tree(const InstalledTree& tree) const;

 private:
  Workspace(std::filesystem::path path, support::UniqueFd folder, support::UniqueFd lock)
      : path_(std::move(path)), folder_(std::move(folder)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  support::UniqueFd folder_;  // the workspace folder
  support::UniqueFd lock_;    // its lock file, locked
};

// Removes the workspaces beside `tree` that no live process holds: those of processes killed or
// ended before they could remove them. Only real folders of this user with a workspace's name and
// permissions are touched, a folder that another process holds locked or whose process is alive
// is left alone, and nothing inside is followed through a link. What stands at a leftover's lock
// file name that the Hub never makes there is set aside beside it and kept. Answers a line for each
// leftover that could not be removed.
std::vector<std::string> reclaim_workspaces(const InstalledTree& tree);

// Exchanges the workspace's new tree with the installed one in one step; the old tree goes into
// the workspace. Flushes the new tree to the disk first, so a crash after the exchange finds it
// whole. A file system that cannot exchange two folders in one step is refused: moving the old
// tree aside first would leave a moment with no application at the installed path, and a process
// killed in that moment would leave the user none to start.
tl::expected<void, std::string> swap_in(const InstalledTree& tree, const Workspace& workspace);

// swap_in with the exchange replaced; `exchange` answers 0 or an error number.
using ExchangeForTesting = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
tl::expected<void, std::string> swap_in_ForTesting(const InstalledTree& tree, const Workspace& workspace,
                                                   const ExchangeForTesting& exchange);

}  // namespace hub::selfupdate
