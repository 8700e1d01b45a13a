// installed.json as the Hub reads it: never a crash, and what it reads it writes back and reads
// again to the same records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = hub::install::parse_manifest(text);
  if (!records) return 0;
  const std::string written = hub::install::serialise_manifest(*records);
  auto again = hub::install::parse_manifest(written);
  if (!again || hub::install::serialise_manifest(*again) != written) std::abort();
  return 0;
}
