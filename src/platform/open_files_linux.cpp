#include <string>

#include "platform/open_files.h"

namespace hub::platform {

std::filesystem::path path_of_open(int fd) {
  // The process's own descriptor table: each entry leads to the open file itself, not to a name.
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

}  // namespace hub::platform
