#include "selfupdate/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace hub::selfupdate {

namespace {

std::atomic<uint64_t> next_workspace{0};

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
  ::syncfs(fd);
  ::close(fd);
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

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
  const std::filesystem::path parent = tree.root.parent_path();
  const std::string base = fmt::format(".{}.update-{}-", tree.root.filename().string(), ::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path = parent / (base + std::to_string(next_workspace.fetch_add(1)));
    // mkdir never follows a link at the new name: a planted link makes it fail with EEXIST.
    if (::mkdir(path.c_str(), 0700) == 0) return Workspace(path);
    if (errno != EEXIST) {
      return tl::unexpected(
          fmt::format("could not prepare the update beside the installed application: {}", errno_text(errno)));
    }
  }
  return tl::unexpected(std::string("could not prepare the update beside the installed application: no free name"));
}

Workspace::~Workspace() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Workspace::Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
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

tl::expected<void, std::string> swap_in(const InstalledTree& tree, const Workspace& workspace) {
  flush_file_system(workspace.path());
  const std::filesystem::path parent = tree.root.parent_path();
  if (::renameat2(AT_FDCWD, workspace.new_tree().c_str(), AT_FDCWD, tree.root.c_str(), RENAME_EXCHANGE) == 0) {
    flush_folder(parent);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(errno)));
  }
  // No atomic exchange on this file system: move the old tree aside, then the new one in, and
  // put the old one back when the second step fails.
  const std::filesystem::path old_tree = workspace.path() / "old";
  if (::rename(tree.root.c_str(), old_tree.c_str()) != 0) {
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(errno)));
  }
  if (::rename(workspace.new_tree().c_str(), tree.root.c_str()) != 0) {
    const int error = errno;
    ::rename(old_tree.c_str(), tree.root.c_str());
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(error)));
  }
  flush_folder(parent);
  return {};
}

}  // namespace hub::selfupdate
