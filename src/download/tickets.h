#pragma once

// Download tickets: no installer is fetched without one. A ticket is the backend's short
// description of one release file (a pre-signed https address, the exact size, the version and,
// optionally, the SHA-256 and what the file installs). This header asks the backend's download
// function for a ticket, reads its answers, turns a refusal into the user's message, checks a
// ticket before anything touches the disk and tests that a ticket's address names the backend's
// own host.
//
// `request_ticket` blocks the calling worker on the network; everything else is pure. A ticket's
// address is a secret for as long as it is valid: nothing here logs it or puts it in a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "error/error.h"

namespace hub::download {

// What a download installs; chooses the ticket checks and the progress events' component.
enum class Component { plugin, factory_library };

// "plugin" or "factory_library".
std::string_view component_name(Component component);

struct Ticket {
  std::string url;  // pre-signed; fetched without any credential
  std::string file_name;
  uint64_t byte_size = 0;
  std::string version;
  std::optional<std::string> sha256;
  std::optional<std::string> component;
  std::optional<std::string> content_slug;
};

// The body of a refused ticket request.
struct DownloadError {
  std::optional<std::string> error;   // a short explanation
  std::optional<std::string> reason;  // a machine-readable cause such as "no_artifact"
};

inline constexpr std::string_view kUnreadableTicketMessage = "The download server sent a reply we could not read.";

// Reads a successful answer's body. Keys in any order, unknown keys ignored, null for an optional
// key means absent; a missing required key, a repeated key, a wrong type or trailing text fails
// with the reader's description.
tl::expected<Ticket, std::string> read_ticket(std::string_view body);

// Reads a refusal's body; one that does not read as the record counts as both fields absent.
DownloadError read_download_error(std::string_view body);

// The compact request body, keys in ascending order: `component` (factory library only),
// `platform`, `product_slug`, and `supports_factory_library` when the slug is exactly "merlox".
std::string ticket_request_body(std::string_view product_slug, Component component);

// Asks the download function for a ticket, refreshing and resending once after a 401. The slug
// has already passed the product slug rule. The ticket comes back unchecked: the caller's next
// step is validate_component_ticket.
Result<Ticket> request_ticket(auth::Auth& auth, std::string_view product_slug, Component component);

// The user-facing error for a ticket request answered outside 200-299.
HubError classify_download_failure(uint16_t status, std::string_view body);

// The checks a ticket passes before anything touches the disk, in this order: the hash's form,
// a non-blank version, the size bounds (1 GiB for a plug-in, 64 GiB for the factory library),
// then the component (and, for the factory library, the content slug).
Result<void> validate_component_ticket(const Ticket& ticket, std::string_view expected_content_slug,
                                       Component component);

// True when `address` is "https://" followed by the host of `backend_url` (letter case aside),
// optionally behind user information, with nothing but a path, query or fragment after it.
// `backend_url` is an https origin without port or path, such as "https://api.kavrohub.test".
bool allowed_download_host(std::string_view address, std::string_view backend_url);

// The host of an https origin: the text after "https://" up to a "/" or ":".
std::string backend_host(std::string_view backend_url);

// SHA-256 text: exactly 64 characters of 0-9 and a-f.
bool is_sha256_text(std::string_view text);

}  // namespace hub::download
