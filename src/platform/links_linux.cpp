#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/links.h"
#include "support/unique_fd.h"

namespace hub::platform {

int read_link_at(int dir, const char* name, struct stat& st, std::string& target) {
  // A descriptor of the link itself: its status and its contents are then read from it alone.
  support::UniqueFd link(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.is_open()) return errno;
  if (::fstat(link.get(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return EINVAL;
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link.get(), "", text.data(), text.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= text.size()) return ENAMETOOLONG;
  text.resize(static_cast<size_t>(n));
  target = std::move(text);
  return 0;
}

}  // namespace hub::platform
