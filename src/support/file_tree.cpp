#include "support/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/owners.h"
#include "support/unique_fd.h"

namespace hub::support {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder `name` in `dir` without following a link. A folder whose bits keep its owner
// out is given the owner's bits first: `st` is what lstat found there, a folder of ours.
UniqueFd open_owned_folder(int dir, const char* name, const struct stat& st) {
  UniqueFd folder(::openat(dir, name, kFolderFlags));
  if (!folder.is_open() && errno == EACCES) {
    // The flag keeps a link that took the folder's place meanwhile from passing the change on.
    if (::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
      folder = UniqueFd(::openat(dir, name, kFolderFlags));
    }
  }
  return folder;
}

RemovalObserverForTesting& removal_observer() {
  static RemovalObserverForTesting observer;
  return observer;
}

void keep_first(int& first, int err) {
  if (first == 0) first = err;
}

// `umask` is read once for the whole walk: the process's mask is read from a file of the system,
// which is no cost to pay again for every file of a bundle.
int apply_umask_at(int dir, const char* name, mode_t umask) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  if (!S_ISDIR(st.st_mode)) {
    const mode_t wanted = st.st_mode & 0777 & ~umask;
    if ((st.st_mode & 07777) == wanted) return 0;
    return ::fchmodat(dir, name, wanted, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  const mode_t wanted = st.st_mode & kFolderMode & ~umask;
  UniqueFd folder = open_owned_folder(dir, name, st);
  if (!folder.is_open()) return errno;
  std::vector<std::string> names;
  int first = names_in(folder.get(), names);
  for (const auto& entry : names) {
    if (const int err = apply_umask_at(folder.get(), entry.c_str(), umask); err != 0) keep_first(first, err);
  }
  // Last, so that a folder that keeps its owner out could still be walked.
  if (::fchmod(folder.get(), wanted) != 0) keep_first(first, errno);
  return first;
}

}  // namespace

int names_in(int folder, std::vector<std::string>& out) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(listing);
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(listing);
  return err;
}

mode_t process_umask() {
  // The kernel reports the mask in the status file; asking umask() itself would have to set it.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

mode_t created_mode(mode_t mode, mode_t umask) {
  return mode & 0777 & ~umask;
}

int remove_tree_except(int folder, const char* keep) {
  int first = 0;
  struct stat own {};
  if (::fstat(folder, &own) == 0 && (own.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmod(folder, (own.st_mode & 07777) | S_IRWXU);
  }
  std::vector<std::string> names;
  if (const int err = names_in(folder, names); err != 0) keep_first(first, err);
  for (const auto& entry : names) {
    if (keep != nullptr && entry == keep) continue;
    if (const int err = remove_tree_at(folder, entry.c_str()); err != 0) keep_first(first, err);
  }
  return first;
}

int remove_tree_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // Another account's entry is never removed as the user's, even where the user may unlink it (in
  // a folder of the user's that was left open to others), and its folder is never entered: what it
  // holds is that account's business, and whatever of the user's could be found in it was put
  // there by someone else. (The rule of the folders the user works in: the user or root.)
  if (!owned_by_user_or_root(st.st_uid)) return EPERM;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0) return errno == ENOENT ? 0 : errno;
    if (removal_observer()) removal_observer()(name);
    return 0;
  }
  int first = 0;
  UniqueFd folder = open_owned_folder(dir, name, st);
  if (folder.is_open()) {
    keep_first(first, remove_tree_except(folder.get(), nullptr));
  } else if (errno != ENOENT) {
    keep_first(first, errno);
  }
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) keep_first(first, errno);
  return first;
}

int find_foreign_entry(int dir, const char* name, fs::path& found) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!owned_by_user_or_root(st.st_uid)) {
    found = name;
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  UniqueFd folder(::openat(dir, name, kFolderFlags));
  if (!folder.is_open()) return errno == ENOENT ? 0 : errno;
  std::vector<std::string> names;
  if (const int err = names_in(folder.get(), names); err != 0) return err;
  for (const auto& entry : names) {
    fs::path below;
    if (const int err = find_foreign_entry(folder.get(), entry.c_str(), below); err != 0) return err;
    if (!below.empty()) {
      found = fs::path(name) / below;
      return 0;
    }
  }
  return 0;
}

std::error_code make_folders(const fs::path& path) {
  fs::path made;
  for (const auto& part : path) {
    made /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(made.c_str(), kFolderMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
  }
  return {};
}

void on_removal_ForTesting(RemovalObserverForTesting observer) {
  removal_observer() = std::move(observer);
}

int apply_umask_below_at(int dir, const char* name, mode_t umask) {
  return apply_umask_at(dir, name, umask);
}

}  // namespace hub::support
