#include "platform/linux/linux_platform.h"

#include <cstdlib>

namespace hub::platform::linux_impl {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace hub::platform::linux_impl
