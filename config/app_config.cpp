/*
 * Builds the self-updater's JSON entry from build settings; its single endpoint is the backend
 * address joined to the manifest path.
 */
#include "app_config.h"

#include "build_config.h"

namespace hub::config {

nlohmann::json updater_entry() {
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string(build::kBackendUrl) + std::string(kUpdateManifestPath)})},
      {"public_key", build::kUpdatePublicKey},
      {"windows", {{"install_mode", kUpdateInstallModeWindows}}},
  };
}

}  // namespace hub::config
