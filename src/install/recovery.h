#pragma once

// Recovery of work cut short: the journals (install/journal.h) whose lock no process holds any
// more are finished or undone, and the package workspaces of ended processes removed.
//
// A journal noted "placing" is undone: what the work placed at the targets it reached (the very
// copies it noted) is taken away, and what it moved aside goes back. A journal noted "placed" is
// finished: what was moved aside goes, and the record is written. A removal of plug-in bundles
// is finished. A journal whose product the manifest meanwhile records differently (a later
// install or uninstall) is neither: that later state is never undone, and only the work's own
// unfinished copies go. A journal that cannot be acted on yet (the manifest unreadable) stays
// for the next run.
//
// Recovery runs under the install lock, at start-up and at the start of every install and
// uninstall, and blocks on the disk and the property-list tool.

#include "install/install.h"

namespace hub::install {

// Finishes or undoes the work of ended processes (see above) and removes their package
// workspaces. Runs under the install lock; every problem is logged and left for the next run.
void recover_interrupted(const Services& services);

// recover_interrupted under `lock`, for start-up; does nothing when the lock is poisoned.
void recover_at_start(InstallLock& lock, const Services& services);

}  // namespace hub::install
