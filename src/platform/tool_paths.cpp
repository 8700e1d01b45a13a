/*
 * Builds the tool path sets: one from any given folder, and for this build either the fixed system
 * paths on Apple or the build's configured tools folder.
 */
#include "build_config.h"
#include "platform/platform.h"

namespace hub::platform {

ToolPaths ToolPaths::in_directory(const std::filesystem::path& dir) {
  return ToolPaths{dir / "spctl", dir / "pkgutil", dir / "codesign", dir / "PlistBuddy", dir / "cp"};
}

ToolPaths ToolPaths::for_this_build() {
#ifdef __APPLE__
  return ToolPaths{"/usr/sbin/spctl", "/usr/sbin/pkgutil", "/usr/bin/codesign", "/usr/libexec/PlistBuddy", "/bin/cp"};
#else
  return in_directory(build::kToolsDir);
#endif
}

}  // namespace hub::platform
