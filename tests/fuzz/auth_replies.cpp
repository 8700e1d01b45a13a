// The sign-in service's replies: the token reply, and the error body behind every status.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the status and the grant; the rest is the body.
  const uint16_t status = static_cast<uint16_t>(data[0] * 3);
  const bool is_refresh = (data[1] & 1) != 0;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto session = hub::auth::read_token_response(body, static_cast<int64_t>(data[1]) << 56)) {
    (void)hub::json::dump_compact(session->account.to_json());
  }
  (void)hub::auth::classify_auth_failure(status, body, is_refresh).to_json();
  return 0;
}
