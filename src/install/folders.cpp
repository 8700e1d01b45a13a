#include "install/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/rename.h"
#include "support/paths.h"

namespace hub::install::detail {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

tl::expected<support::UniqueFd, int> open_below(int base, const fs::path& relative, MissingFolders missing) {
  support::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current.is_open()) return tl::unexpected(errno);
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::create) {
      // Another program making the same folder meanwhile is as good as making it.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(errno);
      fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (fd < 0) {
      // A link opened as a folder without following it fails as "not a folder"; it is named for
      // what it is, so callers can tell a planted link from a file.
      const int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return tl::unexpected(ELOOP);
      }
      return tl::unexpected(err);
    }
    current = support::UniqueFd(fd);
  }
  return current;
}

tl::expected<support::UniqueFd, int> open_folder(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return tl::unexpected(errno);
  return fd;
}

tl::expected<support::UniqueFd, int> open_product_folder(const fs::path& path, MissingFolders missing) {
  const fs::path normal = support::normal_form(path);
  const fs::path name = normal.filename();
  if (name.empty() || name == "/" || name == "." || name == "..") return tl::unexpected(EINVAL);
  if (missing == MissingFolders::create) {
    std::error_code ec;
    fs::create_directories(normal.parent_path(), ec);
    if (ec) return tl::unexpected(ec.value());
  }
  auto parent = open_folder(normal.has_parent_path() ? normal.parent_path() : fs::path("."));
  if (!parent) return parent;
  return open_below(parent->get(), name, missing);
}

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const int error = platform::rename_at(from_dir, from.c_str(), to_dir, to.c_str(), platform::RenameMode::no_replace);
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
  return errno;
}

}  // namespace hub::install::detail
