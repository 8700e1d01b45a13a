#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/open_files.h"

namespace hub::platform {

std::filesystem::path path_of_open(int fd) {
  // The process's own descriptor table: each entry leads to the open file itself, not to a name.
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

std::string known_paths_in(std::string_view text) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  std::string out;
  for (size_t at = 0;;) {
    const size_t found = text.find(kPrefix, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at));
    size_t end = found + kPrefix.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string open(text.substr(found, end - found));
    // The link the system keeps for each descriptor names what it has open, as it is named now.
    char target[4096];
    const ssize_t n = end > found + kPrefix.size() ? ::readlink(open.c_str(), target, sizeof target) : -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/') {
      out.append(target, static_cast<size_t>(n));
    } else {
      out.append(open);
    }
    at = end;
  }
}

}  // namespace hub::platform
