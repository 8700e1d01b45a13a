#pragma once

// The products the signed-in account owns, for the page's library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "error/error.h"
#include "support/json.h"

namespace hub::api {

// One row of the backend's product view.
struct Product {
  std::string product_slug;
  std::string product_name;
  std::string kind;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_released_at;
  std::optional<std::string> release_notes_md;
  // Download size in bytes per platform name.
  std::vector<std::pair<std::string, uint64_t>> latest_download_sizes;
  std::optional<uint64_t> download_size;  // the "macos" size

  // Every key in this order, absent values as null.
  json::OJson to_json() const;
};

// The product view's answer: a JSON array of rows. One unreadable row fails the whole list; the
// error is the reader's own description.
tl::expected<std::vector<Product>, std::string> read_products(std::string_view body);

// Asks the backend to attach purchases still waiting for the account. Whatever comes of it is
// dropped: the list that follows is what the user sees.
void claim_pending_purchases(auth::Auth& auth);

// Claims pending purchases, then reads the account's products in the backend's order (by
// name), each with its macOS download size.
Result<std::vector<Product>> list_products(auth::Auth& auth);

}  // namespace hub::api
