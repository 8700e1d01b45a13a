#include <fcntl.h>
#include <sys/stat.h>

#include "platform/mounts.h"

namespace hub::platform {

bool is_mount_root(int dir) {
  struct statx seen {};
  if (::statx(dir, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &seen) == 0 &&
      (seen.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // A system older than that attribute: ".." of a mount's root lies in the file system it is
  // mounted on, and "/" is its own "..".
  struct stat self {};
  struct stat above {};
  if (::fstat(dir, &self) != 0 || ::fstatat(dir, "..", &above, 0) != 0) return false;
  return self.st_dev != above.st_dev || self.st_ino == above.st_ino;
}

}  // namespace hub::platform
