#pragma once

// Whether a folder is where a file system is mounted: a drive, a network share, a bind mount of
// another folder. The folder that a mount covers stays behind, empty, when nothing is mounted
// there, so a product that seems deleted from it may only be on a drive that is not connected.
// Device numbers do not tell it: a bind mount of the same file system shares its device, and a
// drive may get another number each time it is mounted. Its implementation for this system sits
// beside this header (mounts_linux.cpp); it needs no toolkit, so the core links it.

namespace hub::platform {

// Whether the open folder `dir` is the root of a mounted file system. Where the system cannot
// say so itself, a folder counts as one when it lies on another device than the folder above it
// (which misses a bind mount of the same file system). A folder that cannot be looked at is not
// one.
bool is_mount_root(int dir);

}  // namespace hub::platform
