/*
 * Serves the page's embedded, Brotli-compressed files and works out the headers sent with them.
 * serve_page_file normalizes the request path and tries a fixed series of keys, ending at
 * "/index.html". It decompresses the first hit through embedded_file. It then adds a cross-origin
 * header and, for HTML, the release policy with the bridge script's hash. The development
 * functions map a page address onto the development server and give the headers for answers
 * relayed from it.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>

#include "app_config.h"
#include "support/text.h"

namespace hub::shell {

namespace {

// Runs the input through the decoder in 64 KiB rounds until the decoder stops asking for more
// output room. Truncated or corrupt input ends in a result other than success and yields none.
std::optional<std::string> decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[65536];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // sizeof buffer minus the room left is the number of bytes this round produced.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  // The decoder is destroyed before the result is checked, so it is released on the failure path
  // too.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two characters after it; a trailing "%2" or a non-hex "%zz" is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%20" gives hi 2 and lo 0, so the byte 32, a space.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return support::lossy_utf8(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> embedded_file(const EmbeddedAssets& assets, std::string_view key) {
  for (const auto& file : assets.files) {
    if (file.key == key) return decompress(file.data, file.size);
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".jpg") || ends_with(key, ".jpeg")) return "image/jpeg";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string page_policy(std::string_view bridge_script_hash) {
  std::string policy(config::kReleasePolicy);
  const std::string_view directive = "script-src 'self'";
  size_t at = policy.find(directive);
  // The hash goes right after "script-src 'self'", separated by a space. Without that directive,
  // or with an empty hash, the policy is returned as configured.
  if (at != std::string::npos && !bridge_script_hash.empty()) {
    policy.insert(at + directive.size(), " " + std::string(bridge_script_hash));
  }
  return policy;
}

ServedFile serve_page_file(const EmbeddedAssets& assets, std::string_view request_path) {
  // Drop any query or fragment the view may pass along.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  // The trailing slash is dropped before decoding, so "/library/" is looked up like "/library".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A request for "/" ends up empty here and is served as "/index.html".
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // Tried in order: "/library" tries "/library", "/library.html", "/library/index.html", then
  // "/index.html". A path naming no file therefore gets the page itself.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = embedded_file(assets, candidate);
    if (!body) continue;
    // The content type comes from the key that matched, so a fallback to the page is sent as
    // text/html.
    ServedFile served{candidate, content_type_for(candidate), std::move(*body), {}};
    served.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    if (ends_with(candidate, ".html")) {
      served.headers.emplace_back("Content-Security-Policy", page_policy(assets.bridge_script_hash));
    }
    return served;
  }
  // Only reachable with a broken build that lacks the page.
  return ServedFile{"", "text/plain", "", {}};
}

// Checked at compile time because development_server_address removes that final slash with
// pop_back.
static_assert(config::kDevelopmentServerUrl.ends_with('/'));

std::optional<std::string> development_server_address(std::string_view page_uri) {
  if (!page_uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = page_uri.substr(kPageOrigin.size());
  // "hub://localhost.example" or "hub://localhost:8" is another origin, not a path of this one.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  std::string address(config::kDevelopmentServerUrl);
  address.pop_back();  // the server's address ends in the slash that starts every path
  if (rest.empty() || rest.front() != '/') address += '/';
  address += rest;
  return address;
}

std::vector<std::pair<std::string, std::string>> development_headers(std::string_view content_type) {
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  // A prefix test, so a type such as "text/html; charset=utf-8" also gets the policy.
  if (content_type.starts_with("text/html")) {
    headers.emplace_back("Content-Security-Policy", std::string(config::kDevelopmentPolicy));
  }
  return headers;
}

}  // namespace hub::shell
