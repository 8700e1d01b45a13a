#include "selfupdate/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/rename.h"
#include "support/durable.h"
#include "support/file_tree.h"
#include "support/leftovers.h"
#include "support/text.h"
#include "trust/lock_file.h"
#include "trust/owners.h"

namespace hub::selfupdate {

namespace {

using support::UniqueFd;

std::atomic<uint64_t> next_workspace{0};

// The lock file in a workspace, which its update holds while it lives (see trust/lock_file.h).
constexpr std::string_view kLockName = ".lock";

constexpr std::string_view kMarkerPurpose =
    "This folder is the installed KAVRO Hub. Its updates replace the whole folder.";
constexpr size_t kMaxMarkerBytes = 4096;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool is_regular(const std::filesystem::path& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

// Pushes everything written to the file system of `folder` to the disk; best effort.
void flush_file_system(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)support::make_durable(fd, support::Durable::file_system);
  ::close(fd);
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)support::make_durable(fd, support::Durable::folder);
  ::close(fd);
}

// Removes the folder `name` of `parent`, open at `folder`, with everything in it, through folder
// handles only: no link inside it is followed, and the name is not looked up again before the
// folder is empty.
int remove_folder(int parent, const std::string& name, int folder) {
  if (const int error = support::remove_tree_except(folder, nullptr); error != 0) return error;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The lock file of the workspace `name` in the open folder `parent`, itself open at `folder`.
// What the Hub finds at its name in its stead goes beside the workspace, never into it, so that it
// is kept when the workspace is removed; no workspace name is ever taken for it.
trust::LockPlace workspace_lock(int parent, const std::string& name, int folder) {
  return trust::LockPlace{trust::Aside{folder, std::string(kLockName), parent, name + std::string(kLockName),
                                       fmt::format("{}/{}", name, kLockName)},
                          "update's lock file"};
}

int system_exchange(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), platform::RenameMode::exchange);
}

tl::expected<void, std::string> swap(const InstalledTree& tree, const Workspace& workspace,
                                     const ExchangeForTesting& exchange) {
  flush_file_system(workspace.path());
  if (const int error = exchange(workspace.new_tree(), tree.root); error != 0) {
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      return tl::unexpected(
          std::string("could not replace the installed application: its file system cannot exchange two folders in "
                      "one step"));
    }
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(error)));
  }
  flush_folder(tree.root.parent_path());
  return {};
}

}  // namespace

std::string TreeMarker::text() const {
  return fmt::format("{}\nversion: {}\nplatform: {}\n", kMarkerPurpose, version, platform);
}

tl::expected<TreeMarker, std::string> TreeMarker::parse(std::string_view text) {
  struct Field {
    std::string_view key;
    std::string_view name;
    std::optional<std::string> value;
  };
  Field fields[] = {{"version: ", "version", std::nullopt}, {"platform: ", "platform", std::nullopt}};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (auto& field : fields) {
      if (!line.starts_with(field.key)) continue;
      if (field.value) return tl::unexpected(fmt::format("the marker names its {} twice", field.name));
      field.value = std::string(line.substr(field.key.size()));
    }
  }
  for (const auto& field : fields) {
    if (!field.value || field.value->empty()) return tl::unexpected(fmt::format("the marker names no {}", field.name));
  }
  return TreeMarker{std::move(*fields[0].value), std::move(*fields[1].value)};
}

tl::expected<TreeMarker, std::string> read_tree_marker(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kTreeMarker;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.is_open() || ::fstat(file.get(), &st) != 0) {
    return tl::unexpected(fmt::format("could not read the marker: {}", errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("the marker is not a file"));
  std::string text(kMaxMarkerBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(fmt::format("could not read the marker: {}", errno_text(errno)));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kMaxMarkerBytes) {
    return tl::unexpected(fmt::format("the marker is larger than {} bytes", kMaxMarkerBytes));
  }
  text.resize(length);
  return TreeMarker::parse(text);
}

InstalledTree InstalledTree::of_executable(const std::filesystem::path& path) {
  return InstalledTree{path.parent_path(), path.filename().string()};
}

bool InstalledTree::holds_application(const std::filesystem::path& folder) const {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct stat exe {};
  return is_regular(folder / kTreeMarker) && is_regular(folder / executable, &exe) && (exe.st_mode & 0111) != 0;
}

tl::expected<Workspace, std::string> Workspace::create(const InstalledTree& tree) {
  auto failed = [](int error) {
    return tl::unexpected(
        fmt::format("could not prepare the update beside the installed application: {}", errno_text(error)));
  };
  const std::filesystem::path parent = tree.root.parent_path();
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.is_open()) return failed(errno);
  const std::string base = fmt::format(".{}.update-{}-", tree.root.filename().string(), ::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = base + std::to_string(next_workspace.fetch_add(1));
    // mkdir never follows a link at the new name: a planted link makes it fail with EEXIST.
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    // Until the lock is taken, this process's id in the name keeps others from reclaiming it.
    UniqueFd folder(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) return failed(errno);
    auto lock = trust::take_lock_file(workspace_lock(parent_fd.get(), name, folder.get()), trust::LockRules{});
    if (!lock || lock->state != trust::LockState::taken) {
      (void)remove_folder(parent_fd.get(), name, folder.get());
      // Held by something else at once: not this update's workspace after all.
      if (lock) return failed(EWOULDBLOCK);
      return tl::unexpected(
          fmt::format("could not prepare the update beside the installed application: {}", lock.error().text()));
    }
    return Workspace(parent / name, std::move(folder), std::move(lock->fd));
  }
  return tl::unexpected(std::string("could not prepare the update beside the installed application: no free name"));
}

Workspace::~Workspace() {
  if (!folder_.is_open()) return;
  const UniqueFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A workspace that cannot be removed now is a leftover for the next update or start to reclaim.
  if (parent.is_open()) (void)remove_folder(parent.get(), path_.filename().string(), folder_.get());
}

tl::expected<void, std::string> Workspace::make_new_tree(const InstalledTree& tree) const {
  struct stat st {};
  if (::stat(tree.root.c_str(), &st) != 0) {
    return tl::unexpected(fmt::format("could not read the installed application: {}", errno_text(errno)));
  }
  const mode_t mode = st.st_mode & 0755;
  if (::mkdir(new_tree().c_str(), 0700) != 0 || ::chmod(new_tree().c_str(), mode) != 0) {
    return tl::unexpected(fmt::format("could not prepare the update: {}", errno_text(errno)));
  }
  return {};
}

std::vector<std::string> reclaim_workspaces(const InstalledTree& tree) {
  std::vector<std::string> failures;
  const std::filesystem::path parent = tree.root.parent_path();
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::error_code listed(parent_fd.is_open() ? 0 : errno, std::generic_category());
  std::vector<std::string> names;
  if (!listed) {
    for (std::filesystem::directory_iterator it(parent, listed), end; !listed && it != end; it.increment(listed)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (listed) {
    failures.push_back(fmt::format("could not look for the leftovers of earlier updates in {}: {}",
                                   support::lossy_utf8(parent.string()), listed.message()));
    return failures;
  }
  const std::string prefix = fmt::format(".{}.update-", tree.root.filename().string());
  for (const auto& name : names) {
    const auto owner = support::leftover_owner(name, prefix);
    if (!owner) continue;
    const UniqueFd folder(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Only a folder that this user made as a workspace: another account's is not the Hub's to
    // remove, whatever its name.
    if (!folder.is_open() || ::fstat(folder.get(), &st) != 0 || !trust::private_owner(st.st_uid) ||
        (st.st_mode & 07777) != 0700) {
      continue;
    }
    // A live workspace is locked by its process. The process id covers the moment between its
    // creation and its lock, and a live process's workspace is not touched at all; this process's
    // own id is taken for a dead one's, since any workspace of its own in use holds the lock. The
    // lock file is not made here: a workspace without one is not in use.
    if (*owner != ::getpid() && support::process_lives(*owner)) continue;
    const auto lock = trust::take_lock_file(workspace_lock(parent_fd.get(), name, folder.get()),
                                            trust::LockRules{trust::LockRules::Missing::answer});
    if (!lock || lock->state == trust::LockState::held) continue;
    if (const int error = remove_folder(parent_fd.get(), name, folder.get()); error != 0) {
      failures.push_back(fmt::format("could not remove the leftovers of an earlier update at {}: {}",
                                     support::lossy_utf8((parent / name).string()), errno_text(error)));
    }
  }
  return failures;
}

tl::expected<void, std::string> swap_in(const InstalledTree& tree, const Workspace& workspace) {
  return swap(tree, workspace, system_exchange);
}

tl::expected<void, std::string> swap_in_ForTesting(const InstalledTree& tree, const Workspace& workspace,
                                                   const ExchangeForTesting& exchange) {
  return swap(tree, workspace, exchange);
}

}  // namespace hub::selfupdate
