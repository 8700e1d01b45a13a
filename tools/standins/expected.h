#pragma once

// The stand-ins report failures as texts for their own messages.

#include <string>
#include <tl/expected.hpp>

namespace standins {

template <typename T>
using Expected = tl::expected<T, std::string>;

}  // namespace standins
