#include "api/profile.h"

#include <vector>

#include "api/api.h"

namespace hub::api {

namespace {

constexpr std::string_view kAccountsPath = "/rest/v1/accounts";

// Every row must read, though only the first is used.
tl::expected<std::vector<Profile>, std::string> read_rows(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return tl::unexpected(parsed.error());
  auto rows = json::as_array(*parsed);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<Profile> out;
  for (const auto& row : **rows) {
    auto email = json::get_string(row, "email");
    if (!email) return tl::unexpected(email.error());
    auto full_name = json::get_optional_string(row, "full_name");
    if (!full_name) return tl::unexpected(full_name.error());
    out.push_back(Profile{std::move(*email), std::move(*full_name)});
  }
  return out;
}

}  // namespace

json::OJson Profile::to_json() const {
  json::OJson out;
  out["email"] = email;
  out["full_name"] = full_name ? json::OJson(*full_name) : json::OJson(nullptr);
  return out;
}

Result<Profile> read_profile(std::string_view body) {
  auto rows = read_rows(body);
  if (!rows) return fail(HubError::server("Could not read your account details."));
  if (rows->empty()) return fail(HubError::server("Your account details could not be found."));
  return std::move(rows->front());
}

Result<Profile> profile(auth::Auth& auth) {
  auto build = [&auth](const std::string& token) {
    return backend_request(auth, http::Method::get, kAccountsPath, {{"select", "email,full_name"}, {"limit", "1"}},
                           token);
  };
  std::string body = HUB_TRY(send_rest(auth, build));
  return read_profile(body);
}

}  // namespace hub::api
