// settings.json as the Hub reads it: never a crash, and what it reads it writes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = hub::settings::parse(text);
  if (!settings) return 0;
  // Folders are written as lossy UTF-8 and read back as strings, so a read file round-trips.
  auto again = hub::settings::parse(hub::settings::serialise(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
