/*
 * Maps each RenameMode onto its renameat2 flag; a failure answers errno, so the caller sees 0 or
 * the system's error number.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/rename.h"

namespace hub::platform {

int rename_at(int from_dir, const char* from, int to_dir, const char* to, RenameMode mode) {
  const unsigned flags = mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  return ::renameat2(from_dir, from, to_dir, to, flags) == 0 ? 0 : errno;
}

}  // namespace hub::platform
