#pragma once

// The application configuration: identity, the one window, the content-security policies, the
// front-end folder, packaging and the self-updater's settings. Fixed when the executable is
// built; nothing here is read from a file or changed at run time.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace hub::config {

inline constexpr std::string_view kProductName = "KAVRO Hub";
inline constexpr std::string_view kPackageName = "kavro-hub";

// The package version in its dotted form ("0.1.11"), a build setting. It lives in a translation
// unit of its own (version.cpp), so that a build of the same objects with another version only
// relinks.
std::string_view version();

struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  double width, height;
  bool resizable, maximizable, minimizable, closable, decorations, visible, focused;
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", "KAVRO Hub", 1040.0, 720.0, false,
                                          false,  true,         true,        true,   true,  true};

inline constexpr std::string_view kReleasePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

inline constexpr std::string_view kDevelopmentServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

inline constexpr std::array<std::string_view, 5> kIcons = {"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

inline constexpr std::string_view kUpdateManifestPath = "/storage/v1/object/public/hub-releases/latest.json";
inline constexpr std::string_view kUpdateInstallModeWindows = "passive";

// The self-updater's entry: {"endpoints": [the manifest's https address], "public_key": the
// update-signing key (Base64 of a minisign public-key file), "windows": {"install_mode": ...}}.
// The updater checks its form when the application starts.
nlohmann::json updater_entry();

// The application configuration file in which the policy is set, for the watchdog's hint.
inline constexpr std::string_view kConfigFileName = "config/app_config.h";

}  // namespace hub::config
