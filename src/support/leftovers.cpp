/*
 * Reads the owner's process id out of a leftover's name and asks the kernel whether that id still
 * names a process.
 */
#include "support/leftovers.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

namespace hub::support {

std::optional<pid_t> leftover_owner(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The id must fill all the text before the dash and be positive, so a sign or an empty id gives
  // none.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  if (name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return pid;
}

bool process_lives(pid_t pid) {
  // Signal 0 only checks that the process exists, and EPERM means it exists under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace hub::support
