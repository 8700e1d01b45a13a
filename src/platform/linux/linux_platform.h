#pragma once

// The Linux implementations of the platform interfaces.

#include "platform/platform.h"

namespace hub::platform::linux_impl {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

}  // namespace hub::platform::linux_impl
