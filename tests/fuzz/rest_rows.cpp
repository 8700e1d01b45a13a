// The REST layer's answers: product rows, the account row and the error body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"
#include "api/products.h"
#include "api/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks a status from 400 to 655, and the remaining bytes are the body.
  const uint16_t status = static_cast<uint16_t>(400 + data[0]);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // The same body goes to all three readers, and each row that is read is serialised again.
  if (auto products = hub::api::read_products(body)) {
    for (const auto& product : *products) (void)hub::json::dump_compact(product.to_json());
  }
  if (auto profile = hub::api::read_profile(body)) (void)hub::json::dump_compact(profile->to_json());
  (void)hub::api::classify_api_failure(status, body).to_json();
  return 0;
}
