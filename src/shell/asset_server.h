#pragma once

// Answers the window's requests for the page's files from the embedded table. Every request is
// answered: a path that names no file receives the page itself. Files are decompressed anew for
// each request; nothing is cached.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_files.h"

namespace hub::shell {

// The origin the page is served from, and the scheme the shell registers for it.
inline constexpr std::string_view kPageScheme = "hub";
inline constexpr std::string_view kPageOrigin = "hub://localhost";

struct ServedFile {
  std::string key;  // the table entry that answered
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request path after the scheme and host, e.g. "/", "/assets/x.js", "/library".
ServedFile serve_page_file(const EmbeddedAssets& assets, std::string_view request_path);

// The content-security policy sent with an HTML answer: the release policy with the bridge
// script's hash added to script-src.
std::string page_policy(std::string_view bridge_script_hash);

// A development build started against the page's development server shows that server's live
// page under the page's own origin: every request for a page file is fetched from the server,
// so the bridge, the navigation rules and the origin the page's commands come from stay exactly
// those of the embedded page. These two functions hold what that mode decides.

// The development server's address for a page request ("hub://localhost/src/x.tsx?t=1" gives
// "http://localhost:1420/src/x.tsx?t=1"); none for an address outside the page's origin.
std::optional<std::string> development_server_address(std::string_view page_uri);

// The headers of an answer relayed from the development server: the development policy, unchanged,
// on HTML. No hash is added to it: a hash in script-src would switch off its 'unsafe-inline',
// which the development server's own inline scripts need.
std::vector<std::pair<std::string, std::string>> development_headers(std::string_view content_type);

// Looks a key up and decompresses it; none when missing or broken.
std::optional<std::string> embedded_file(const EmbeddedAssets& assets, std::string_view key);

std::string content_type_for(std::string_view key);

}  // namespace hub::shell
