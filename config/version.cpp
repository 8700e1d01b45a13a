#include "app_config.h"

// The build passes the version; a build of the same sources under another version compiles only
// this file again.
#ifndef HUB_VERSION_TEXT
#error "HUB_VERSION_TEXT must be defined by the build"
#endif

namespace hub::config {

std::string_view version() {
  return HUB_VERSION_TEXT;
}

}  // namespace hub::config
