#pragma once

// Drives mounted at fixed folders. A drive, a network share or a bind mount covers a folder that
// stays behind, empty, while nothing is mounted there (a mount folder the user made, one the
// system mounts at start-up): a product folder or bundle missing from it then is out of reach,
// not deleted by hand, and forgetting it would leave its files unrecorded once the drive is back.
// An install notes in the product's record which of the folders that hold its folder or bundles
// are such mounts; an uninstall that finds one of them no longer mounted refuses as it does for a
// drive whose folder is missing altogether.

#include <filesystem>

#include "install/manifest.h"

namespace hub::install {

// Notes in `record` each folder that holds its product folder (content) or one of its bundles
// (plug-ins) and is the root of a mounted file system now, once each, in the record's order. A
// folder that cannot be reached is not noted.
void note_mount_roots(Installed& record);

// Whether `record` noted `parent`, open as `folder`, as the root of a mounted file system that it
// is no longer: nothing is mounted there now.
bool unmounted_since(const Installed& record, const std::filesystem::path& parent, int folder);

}  // namespace hub::install
