// Version texts from the catalogue and from installed bundles: reading and ranking two of them.
// The input is the installed text, a zero byte, and the latest text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/updates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hub::updates::UpdateStatus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string installed(input.substr(0, split));
  const std::string latest(split == std::string_view::npos ? "" : input.substr(split + 1));
  (void)hub::updates::parse(installed);
  const UpdateStatus forward = hub::updates::compare(installed, latest);
  const UpdateStatus backward = hub::updates::compare(latest, installed);
  // Precedence is an order: a version below another is never also above it.
  if (forward == UpdateStatus::update_available && backward != UpdateStatus::up_to_date) __builtin_trap();
  if ((forward == UpdateStatus::unknown) != (backward == UpdateStatus::unknown)) __builtin_trap();
  return 0;
}
