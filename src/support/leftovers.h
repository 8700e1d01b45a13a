#pragma once

// Files and folders that a process names after itself ("<prefix><pid>-<n><suffix>") while it
// works, and whether that process still lives, for cleaning up after processes that ended.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace hub::support {

// The process id in `name` when it reads "<prefix><pid>-<n><suffix>", both numbers decimal and
// the id positive; none for any other name.
std::optional<pid_t> leftover_owner(std::string_view name, std::string_view prefix, std::string_view suffix = {});

// True while a process has the id `pid`, whether or not this user may signal it.
bool process_lives(pid_t pid);

}  // namespace hub::support
