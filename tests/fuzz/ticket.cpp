// The download function's answers: a ticket, its checks, and the body of a refusal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/tickets.h"

// Runs each input through the download checks and the refusal classifier; neither may crash on any
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no status byte to read, so it is skipped.
  if (size < 1) return 0;
  // The first byte times three spans 0 to 765, which covers every HTTP status class: byte 134
  // gives 402, byte 167 gives 501.
  const uint16_t status = static_cast<uint16_t>(data[0] * 3);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // The ticket checks run only on a body that reads as a ticket, but the refusal is classified for
  // every body.
  if (auto ticket = hub::download::read_ticket(body)) {
    (void)hub::download::validate_component_ticket(*ticket, "merlox_factory", hub::download::Component::plugin);
    (void)hub::download::validate_component_ticket(*ticket, "merlox_factory",
                                                   hub::download::Component::factory_library);
    (void)hub::download::allowed_download_host(ticket->url, "https://api.kavrohub.test");
  }
  (void)hub::download::classify_download_failure(status, body).to_json();
  return 0;
}
