#pragma once

// Whether another account on this computer can change a folder: the question every walk to a
// folder the Hub writes in asks of each folder on the way. Who counts as another account, and what
// lets one change a folder, is the system's own business (groups, access lists), so the answer sits
// here; its implementation for this system sits beside this header (accounts_linux.cpp) and needs
// no toolkit, so the core links it.

#include <sys/stat.h>

namespace hub::platform {

// True when an account other than the one running the Hub (root aside, which can change anything
// anyway) can add, rename or remove entries of the open folder `folder`, whose status is `st`. A
// folder with the sticky bit counts as unchangeable: there only an entry's owner (and the
// folder's) may rename or remove it, and whoever walks through it checks each entry's owner.
// `folder` must be open for reading (not only as a path); `st` is its fstat.
bool others_can_change(int folder, const struct stat& st);

}  // namespace hub::platform
