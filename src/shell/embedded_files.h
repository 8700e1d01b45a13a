#pragma once

// The page's built files, compiled into the executable brotli-compressed, and the policy hash of
// the bridge script that the shell injects into the page. The generated table lives in the
// hub_web_assets library; the core only ever receives it as a value.

#include <cstddef>
#include <span>
#include <string_view>

namespace hub::shell {

struct EmbeddedFile {
  std::string_view key;       // the path it is served under, such as "/index.html"
  const unsigned char* data;  // brotli stream
  size_t size;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  std::string_view bridge_script;              // injected before the page's own script
  std::string_view bridge_script_hash;         // "'sha256-<base64>'"
  std::span<const unsigned char> window_icon;  // 32 x 32 PNG
};

// Defined by the generated code of the hub_web_assets library.
EmbeddedAssets embedded_assets();

}  // namespace hub::shell
