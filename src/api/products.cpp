/*
 * Fetches the products the signed-in account owns. list_products first fires the pending-purchase
 * claim, then reads the product view through send_rest, parses the JSON array row by row into
 * Product and keeps each row's "macos" size as download_size. Product::to_json turns a row back
 * into the object the page receives. A single unreadable row turns the whole answer into one
 * user-facing server error.
 */
#include "api/products.h"

#include "api/api.h"

namespace hub::api {

namespace {

constexpr std::string_view kClaimPath = "/rest/v1/rpc/rpc_claim_pending_purchases_v2";
constexpr std::string_view kProductsPath = "/rest/v1/v_my_products";

json::OJson optional_text(const std::optional<std::string>& value) {
  return value ? json::OJson(*value) : json::OJson(nullptr);
}

constexpr std::string_view kProductFields[] = {"product_slug",          "product_name",       "kind",
                                               "latest_version",        "latest_released_at", "release_notes_md",
                                               "latest_download_sizes", "download_size"};

tl::expected<Product, std::string> read_product(const json::Json& value) {
  const json::Record row = HUB_TRY(json::Record::read(value, kProductFields));
  Product p;
  p.product_slug = HUB_TRY(row.get_string("product_slug"));
  p.product_name = HUB_TRY(row.get_string("product_name"));
  p.kind = HUB_TRY(row.get_string("kind"));
  p.latest_version = HUB_TRY(row.get_optional_string("latest_version"));
  p.latest_released_at = HUB_TRY(row.get_optional_string("latest_released_at"));
  p.release_notes_md = HUB_TRY(row.get_optional_string("release_notes_md"));
  // The size map may be missing (no sizes), but null is not a map.
  if (const json::Json* sizes = HUB_TRY(row.find("latest_download_sizes"))) {
    // A present size map must be a JSON object whose every value reads as an unsigned integer, and
    // one bad entry fails the row and so the list. For example, {"macos": 52428800, "linux":
    // 48000000} gives two platform-size pairs.
    const json::Json& map = *HUB_TRY(json::as_object(*sizes));
    for (const auto& [platform, size] : map.items()) {
      uint64_t bytes = HUB_TRY(json::as_uint(size));
      p.latest_download_sizes.emplace_back(platform, bytes);
    }
  }
  p.download_size = HUB_TRY(row.get_optional_uint("download_size"));
  return p;
}

}  // namespace

json::OJson Product::to_json() const {
  json::OJson out;
  out["product_slug"] = product_slug;
  out["product_name"] = product_name;
  out["kind"] = kind;
  out["latest_version"] = optional_text(latest_version);
  out["latest_released_at"] = optional_text(latest_released_at);
  out["release_notes_md"] = optional_text(release_notes_md);
  json::OJson sizes = json::OJson::object();
  // An empty size list still becomes an empty object, never null, so the page always gets a map.
  for (const auto& [platform, bytes] : latest_download_sizes) sizes[platform] = bytes;
  out["latest_download_sizes"] = std::move(sizes);
  out["download_size"] = download_size ? json::OJson(*download_size) : json::OJson(nullptr);
  return out;
}

tl::expected<std::vector<Product>, std::string> read_products(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return tl::unexpected(parsed.error());
  auto rows = json::as_array(*parsed);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<Product> products;
  // The row count of the array is known up front, so the vector is sized once.
  products.reserve((*rows)->size());
  for (const auto& row : **rows) {
    auto product = read_product(row);
    if (!product) return tl::unexpected(product.error());
    products.push_back(std::move(*product));
  }
  return products;
}

void claim_pending_purchases(auth::Auth& auth) {
  // The claim posts "{}" as its body, so backend_request also sets Content-Type application/json
  // on it.
  auto build = [&auth](const std::string& token) {
    return backend_request(auth, http::Method::post, kClaimPath, {}, token, std::string("{}"));
  };
  (void)send_rest(auth, build);
}

Result<std::vector<Product>> list_products(auth::Auth& auth) {
  // The claim runs before the read so that purchases it attaches show up in the same list; its
  // failure never stops the read.
  claim_pending_purchases(auth);
  auto build = [&auth](const std::string& token) {
    return backend_request(auth, http::Method::get, kProductsPath, {{"select", "*"}, {"order", "product_name.asc"}},
                           token);
  };
  // A failed request or a non-2xx answer leaves here with send_rest's error.
  std::string body = HUB_TRY(send_rest(auth, build));
  auto products = read_products(body);
  // The parser's own description is dropped for the user-facing message.
  if (!products) return fail(HubError::server("Could not read the product list from the server."));
  for (auto& product : *products) {
    // Only the exact key counts; whatever size the row carried itself is replaced.
    product.download_size.reset();
    for (const auto& [platform, bytes] : product.latest_download_sizes) {
      // Every pair is scanned, so a repeated "macos" key ends with the last size. For example,
      // [("linux", 40), ("macos", 52)] gives 52, and a row with no "macos" key keeps download_size
      // empty.
      if (platform == "macos") product.download_size = bytes;
    }
  }
  return std::move(*products);
}

}  // namespace hub::api
