// The self-updater's manifest as the backend's public storage serves it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = hub::selfupdate::Manifest::parse(text, "linux-x86_64")) {
    if (auto running = hub::support::SemanticVersion::parse("0.1.11")) {
      (void)hub::selfupdate::offer_for(*manifest, *running, "linux-x86_64");
    }
  }
  return 0;
}
