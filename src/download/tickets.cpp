/*
 * Builds the ticket request, sends it through the authorized backend call, reads a success body
 * into a Ticket or a refusal into a HubError, and checks a ticket's fields and address host.
 * request_ticket chains ticket_request_body, api::send_authorized, then either
 * classify_download_failure (which reads the body with read_download_error) or read_ticket.
 * validate_component_ticket and allowed_download_host are separate checks for the caller to run
 * afterwards. Only request_ticket touches the network.
 */
#include "download/tickets.h"

#include <fmt/format.h>

#include <cstddef>

#include "api/api.h"
#include "support/json.h"
#include "support/text.h"

namespace hub::download {

namespace {

// Upper bounds are inclusive in validate_component_ticket: a plug-in of exactly 1 << 30 bytes
// passes, one of (1 << 30) + 1 fails.
constexpr uint64_t kPluginMaxBytes = 1ull << 30;          // 1 GiB
constexpr uint64_t kFactoryLibraryMaxBytes = 1ull << 36;  // 64 GiB

// The seven keys the record is read with; url, file_name, byte_size and version are read as
// required below, the other three as optional.
constexpr std::string_view kTicketFields[] = {"url",    "file_name", "byte_size",   "version",
                                              "sha256", "component", "content_slug"};

}  // namespace

std::string_view component_name(Component component) {
  // Any value other than factory_library maps to "plugin".
  return component == Component::factory_library ? "factory_library" : "plugin";
}

tl::expected<Ticket, std::string> read_ticket(std::string_view body) {
  // Here HUB_TRY passes on the reader's std::string description, because this function's error
  // type is std::string, not HubError.
  const json::Json parsed = HUB_TRY(json::parse_strict(body));
  const json::Record record = HUB_TRY(json::Record::read(parsed, kTicketFields));
  Ticket ticket;
  ticket.url = HUB_TRY(record.get_string("url"));
  ticket.file_name = HUB_TRY(record.get_string("file_name"));
  ticket.byte_size = HUB_TRY(record.get_uint("byte_size"));
  ticket.version = HUB_TRY(record.get_string("version"));
  ticket.sha256 = HUB_TRY(record.get_optional_string("sha256"));
  ticket.component = HUB_TRY(record.get_optional_string("component"));
  ticket.content_slug = HUB_TRY(record.get_optional_string("content_slug"));
  return ticket;
}

DownloadError read_download_error(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  auto error = json::get_optional_string(*parsed, "error");
  auto reason = json::get_optional_string(*parsed, "reason");
  // Both fields must be present: a body with "error" but no "reason" loses its error text too.
  if (!error || !reason) return {};
  return DownloadError{std::move(*error), std::move(*reason)};
}

std::string ticket_request_body(std::string_view product_slug, Component component) {
  // The unordered JSON object keeps its keys sorted, which is exactly the order the body needs.
  json::Json body = json::Json::object();
  if (component == Component::factory_library) body["component"] = "factory_library";
  body["platform"] = "macos";
  body["product_slug"] = std::string(product_slug);
  // Only the exact slug "merlox" advertises factory-library support, for either component.
  if (product_slug == "merlox") body["supports_factory_library"] = true;
  return json::dump_compact(body);
}

Result<Ticket> request_ticket(auth::Auth& auth, std::string_view product_slug, Component component) {
  const std::string body = ticket_request_body(product_slug, component);
  // The request is built inside the lambda so send_authorized can resend it with a new token.
  api::Answer answer = HUB_TRY(api::send_authorized(auth, [&](const std::string& token) {
    return api::backend_request(auth, http::Method::post, "/functions/v1/download", {}, token, body);
  }));
  // Every status outside 2xx, 3xx included, becomes a classified error; a 2xx whose body does not
  // read as a ticket gets a fixed message without the reader's description.
  if (answer.status < 200 || answer.status > 299) return fail(classify_download_failure(answer.status, answer.body));
  auto ticket = read_ticket(answer.body);
  if (!ticket) return fail(HubError::server(std::string(kUnreadableTicketMessage)));
  return std::move(*ticket);
}

HubError classify_download_failure(uint16_t status, std::string_view body) {
  const DownloadError error = read_download_error(body);
  // A 401 wins whatever the body says.
  if (status == 401) return HubError::make(ErrorKind::session_expired, std::string(kSessionEndedMessage));
  // A 404 splits on the reason: only "no_artifact" means not yet released.
  if (status == 404 && error.reason == "no_artifact") {
    return HubError::make(ErrorKind::not_yet_released,
                          "There is no download for this yet. You will get an email the moment there is.");
  }
  if (status == 404) {
    return HubError::server("That download is not available on this account. If this looks wrong, contact support.");
  }
  if (status == 429) return HubError::server("Too many downloads at once. Give it a moment and try again.");
  if (status >= 500 && status <= 599) {
    return HubError::server("KAVRO Labs is having trouble right now. Try again shortly.");
  }
  // For other statuses the body's text is used when both fields were read; e.g. 403 with no
  // readable body gives "Could not start the download (status 403)."
  const std::string detail = error.error ? *error.error : fmt::format("status {}", status);
  return HubError::server(fmt::format("Could not start the download ({}).", detail));
}

Result<void> validate_component_ticket(const Ticket& ticket, std::string_view expected_content_slug,
                                       Component component) {
  // An absent hash passes; only a present one must be SHA-256 text.
  if (ticket.sha256 && !is_sha256_text(*ticket.sha256)) {
    return fail(HubError::make(ErrorKind::untrusted, "The release hash is invalid."));
  }
  // A version of only whitespace counts as missing.
  if (support::trim_unicode(ticket.version).empty()) return fail(HubError::make(ErrorKind::untrusted, "The release version is missing."));
  const uint64_t max_bytes = component == Component::factory_library ? kFactoryLibraryMaxBytes : kPluginMaxBytes;
  // A zero-byte ticket always fails.
  if (ticket.byte_size < 1 || ticket.byte_size > max_bytes) {
    return fail(HubError::make(ErrorKind::untrusted, "Unexpected download size."));
  }
  if (component == Component::factory_library) {
    // An absent component or content_slug compares unequal here, so a factory-library ticket
    // missing either fails with the server message, not as untrusted.
    if (ticket.component != "factory_library" || ticket.content_slug != expected_content_slug) {
      return fail(
          HubError::server("The server has not enabled Merlox's factory-library download yet. Nothing was installed."));
    }
  } else if (ticket.component && *ticket.component != "plugin") {
    return fail(HubError::make(ErrorKind::untrusted, "Unexpected download component."));
  }
  return {};
}

std::string backend_host(std::string_view backend_url) {
  constexpr std::string_view scheme = "https://";
  if (backend_url.substr(0, scheme.size()) == scheme) backend_url.remove_prefix(scheme.size());
  return std::string(backend_url.substr(0, backend_url.find_first_of("/:")));
}

bool allowed_download_host(std::string_view address, std::string_view backend_url) {
  constexpr std::string_view scheme = "https://";
  if (address.substr(0, scheme.size()) != scheme) return false;
  std::string_view authority = address.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Only the address side is lower-cased here.
  return support::ascii_lower(host) == backend_host(backend_url);
}

bool is_sha256_text(std::string_view text) {
  return support::is_sha256_text(text);
}

}  // namespace hub::download
