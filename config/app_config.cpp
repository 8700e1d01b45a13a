#include "app_config.h"

#include "build_config.h"

namespace hub::config {

UpdaterConfig updater() {
  return UpdaterConfig{std::string(build::kBackendUrl) + std::string(kUpdateManifestPath),
                       std::string(build::kUpdatePublicKey), std::string(kUpdateInstallModeWindows)};
}

}  // namespace hub::config
