#pragma once

// The signed-in account's e-mail address and name, as the backend's account row holds them.

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "error/error.h"
#include "support/json.h"

namespace hub::api {

struct Profile {
  std::string email;
  std::optional<std::string> full_name;

  // {"email", "full_name"} in this order; no name is null.
  json::OJson to_json() const;
};

// The first row of the accounts answer; every row must read. Fails with the user-facing errors
// for an unreadable answer and for no row at all.
Result<Profile> read_profile(std::string_view body);

Result<Profile> profile(auth::Auth& auth);

}  // namespace hub::api
