#pragma once

// Reading a symbolic link so that what is known of it (its owner) and where it leads come from one
// and the same link, even while someone renames another link into its place. Its implementation
// for this system sits beside this header (links_linux.cpp); it needs no toolkit, so the core
// links it.

#include <sys/stat.h>

#include <string>

namespace hub::platform {

// The link `name` in the open folder `dir`: `st` receives its own status (never its target's)
// and `target` its contents. Answers 0, EINVAL when `name` is not a link (or no longer one), or
// the system's error number.
int read_link_at(int dir, const char* name, struct stat& st, std::string& target);

}  // namespace hub::platform
