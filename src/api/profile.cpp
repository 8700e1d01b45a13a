/*
 * Reads the signed-in account's e-mail address and name. profile asks the accounts table for email
 * and full_name, limited to one row, through send_rest, and read_profile parses that answer and
 * keeps the first row. Profile::to_json gives the page the two fields.
 */
#include "api/profile.h"

#include <vector>

#include "api/api.h"

namespace hub::api {

namespace {

constexpr std::string_view kAccountsPath = "/rest/v1/accounts";
constexpr std::string_view kAccountRowFields[] = {"email", "full_name"};

// Every row must read, though only the first is used.
tl::expected<std::vector<Profile>, std::string> read_rows(std::string_view body) {
  const json::Json parsed = HUB_TRY(json::parse_strict(body));
  std::vector<Profile> out;
  // The answer must be a JSON array; an object or scalar fails the read here.
  for (const auto& value : *HUB_TRY(json::as_array(parsed))) {
    const json::Record row = HUB_TRY(json::Record::read(value, kAccountRowFields));
    // One field a statement: a failed read leaving mid-way through an initializer would leak
    // the fields already made.
    std::string email = HUB_TRY(row.get_string("email"));
    std::optional<std::string> full_name = HUB_TRY(row.get_optional_string("full_name"));
    out.push_back(Profile{std::move(email), std::move(full_name)});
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
  // An unreadable answer and an empty one get separate messages. For example, the body "[]" reads
  // fine but yields "could not be found".
  if (!rows) return fail(HubError::server("Could not read your account details."));
  if (rows->empty()) return fail(HubError::server("Your account details could not be found."));
  return std::move(rows->front());
}

Result<Profile> profile(auth::Auth& auth) {
  auto build = [&auth](const std::string& token) {
    // form_query encodes this query as select=email%2Cfull_name&limit=1, since the comma is
    // outside the kept characters.
    return backend_request(auth, http::Method::get, kAccountsPath, {{"select", "email,full_name"}, {"limit", "1"}},
                           token);
  };
  std::string body = HUB_TRY(send_rest(auth, build));
  return read_profile(body);
}

}  // namespace hub::api
