#pragma once

// Renames that the portable rename cannot express: two names trading places in one step, and a
// rename that refuses to replace what is already at the new name. Each is a single call of the
// file system, so no other process ever sees a moment between the two halves. Its implementation
// for this system sits beside this header (rename_linux.cpp); it needs no toolkit, so the core
// links it.

namespace hub::platform {

enum class RenameMode {
  // Both names must exist; each takes the other's place.
  exchange,
  // The new name must not exist, as a link neither, or the rename fails with EEXIST.
  no_replace,
};

// Renames `from` in the open folder `from_dir` to `to` in the open folder `to_dir` (AT_FDCWD for
// names relative to the working folder, or absolute ones) in the given mode, never following a
// link at either name. Answers 0 or the system's error number; a system or file system that
// cannot do the rename in one step answers EINVAL, ENOSYS or ENOTSUP, and nothing has moved.
int rename_at(int from_dir, const char* from, int to_dir, const char* to, RenameMode mode);

}  // namespace hub::platform
