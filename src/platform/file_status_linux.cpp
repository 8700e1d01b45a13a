#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/file_status.h"
#include "support/unique_fd.h"

namespace hub::platform {

namespace {

FileTime time_of(const struct statx_timestamp& at) {
  return FileTime{at.tv_sec, at.tv_nsec};
}

FileTime time_of(const struct timespec& at) {
  return FileTime{static_cast<int64_t>(at.tv_sec), static_cast<uint32_t>(at.tv_nsec)};
}

// The status without a birth time, for a kernel that does not know statx.
int plain_status_at(int dir, const char* name, FileStatus& out) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  out = FileStatus{};
  out.mode = st.st_mode;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified = time_of(st.st_mtim);
  out.changed = time_of(st.st_ctim);
  return 0;
}

int status_at(int dir, const char* name, FileStatus& out) {
  struct statx sx {};
  constexpr unsigned kWanted =
      STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &sx) != 0) {
    return errno == ENOSYS ? plain_status_at(dir, name, out) : errno;
  }
  out = FileStatus{};
  out.mode = static_cast<mode_t>(sx.stx_mode);
  out.device = static_cast<uint64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.inode = sx.stx_ino;
  out.size = sx.stx_size;
  out.modified = time_of(sx.stx_mtime);
  out.changed = time_of(sx.stx_ctime);
  if ((sx.stx_mask & STATX_BTIME) != 0) out.born = time_of(sx.stx_btime);
  return 0;
}

// The generation of the regular file or folder `name` in `dir` that `seen` describes; none when
// the file system keeps none, or when what could be opened at the name is another entry now.
std::optional<uint64_t> generation_at(int dir, const char* name, const FileStatus& seen) {
  // Never blocks on a pipe or a lease that took the name meanwhile, and never makes a terminal
  // this process's.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (S_ISDIR(seen.mode)) flags |= O_DIRECTORY;
  support::UniqueFd entry(::openat(dir, name, flags));
  struct stat st {};
  if (!entry.is_open() || ::fstat(entry.get(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != seen.inode ||
      static_cast<uint64_t>(st.st_dev) != seen.device) {
    return std::nullopt;
  }
  // The file systems that keep one answer it as an int.
  int generation = 0;
  if (::ioctl(entry.get(), FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
  return static_cast<uint32_t>(generation);
}

}  // namespace

int file_status_at(int dir, const char* name, FileStatus& out, Origin origin) {
  if (const int err = status_at(dir, name, out); err != 0) return err;
  if (origin == Origin::read && (S_ISREG(out.mode) || S_ISDIR(out.mode))) {
    out.generation = generation_at(dir, name, out);
  }
  return 0;
}

}  // namespace hub::platform
