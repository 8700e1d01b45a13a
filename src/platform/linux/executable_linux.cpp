/*
 * Reads the /proc/self/exe link for the running executable's path; an error, empty or relative
 * answer gives an empty path.
 */
#include <system_error>

#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {

std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return {};
  return path;
}

}  // namespace hub::platform::linux_impl
