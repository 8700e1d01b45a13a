#include "api/products.h"

#include "api/api.h"

namespace hub::api {

namespace {

constexpr std::string_view kClaimPath = "/rest/v1/rpc/rpc_claim_pending_purchases_v2";
constexpr std::string_view kProductsPath = "/rest/v1/v_my_products";

json::OJson optional_text(const std::optional<std::string>& value) {
  return value ? json::OJson(*value) : json::OJson(nullptr);
}

tl::expected<Product, std::string> read_product(const json::Json& row) {
  if (!row.is_object()) return tl::unexpected(json::describe_value(row) + " is not a product row");
  Product p;
  auto fail_with = [](const std::string& e) { return tl::unexpected(e); };
  auto slug = json::get_string(row, "product_slug");
  if (!slug) return fail_with(slug.error());
  auto name = json::get_string(row, "product_name");
  if (!name) return fail_with(name.error());
  auto kind = json::get_string(row, "kind");
  if (!kind) return fail_with(kind.error());
  auto version = json::get_optional_string(row, "latest_version");
  if (!version) return fail_with(version.error());
  auto released = json::get_optional_string(row, "latest_released_at");
  if (!released) return fail_with(released.error());
  auto notes = json::get_optional_string(row, "release_notes_md");
  if (!notes) return fail_with(notes.error());
  // The size map may be missing (no sizes), but null is not a map.
  if (auto sizes = row.find("latest_download_sizes"); sizes != row.end()) {
    if (!sizes->is_object()) return fail_with("invalid type: " + json::describe_value(*sizes) + ", expected a map");
    for (const auto& [platform, size] : sizes->items()) {
      auto bytes = json::as_uint(size);
      if (!bytes) return fail_with(bytes.error());
      p.latest_download_sizes.emplace_back(platform, *bytes);
    }
  }
  auto download_size = json::get_optional_uint(row, "download_size");
  if (!download_size) return fail_with(download_size.error());

  p.product_slug = std::move(*slug);
  p.product_name = std::move(*name);
  p.kind = std::move(*kind);
  p.latest_version = std::move(*version);
  p.latest_released_at = std::move(*released);
  p.release_notes_md = std::move(*notes);
  p.download_size = *download_size;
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
  products.reserve((*rows)->size());
  for (const auto& row : **rows) {
    auto product = read_product(row);
    if (!product) return tl::unexpected(product.error());
    products.push_back(std::move(*product));
  }
  return products;
}

void claim_pending_purchases(auth::Auth& auth) {
  auto build = [&auth](const std::string& token) {
    return backend_request(auth, http::Method::post, kClaimPath, {}, token, std::string("{}"));
  };
  (void)send_rest(auth, build);
}

Result<std::vector<Product>> list_products(auth::Auth& auth) {
  claim_pending_purchases(auth);
  auto build = [&auth](const std::string& token) {
    return backend_request(auth, http::Method::get, kProductsPath, {{"select", "*"}, {"order", "product_name.asc"}},
                           token);
  };
  std::string body = HUB_TRY(send_rest(auth, build));
  auto products = read_products(body);
  if (!products) return fail(HubError::server("Could not read the product list from the server."));
  for (auto& product : *products) {
    // Only the exact key counts; whatever size the row carried itself is replaced.
    product.download_size.reset();
    for (const auto& [platform, bytes] : product.latest_download_sizes) {
      if (platform == "macos") product.download_size = bytes;
    }
  }
  return std::move(*products);
}

}  // namespace hub::api
