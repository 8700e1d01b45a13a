#pragma once

// The stored refresh token: one generic-password item in the system's secret store, so the next
// launch can restore the session without the password. It holds the refresh token and nothing
// else. These calls block; they run on the command's own worker.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/platform.h"

namespace hub::auth {

inline constexpr std::string_view kKeychainAccount = "supabase-refresh-token";
// The item's service: the application identifier.
std::string keychain_service();

// The stored token, none when there is no item. Any other failure is the keychain_unreadable
// error (the store's own text only goes to standard error).
Result<std::optional<std::string>> keychain_read(platform::Keychain& keychain);
// Stores the token, replacing any earlier one.
Result<void> keychain_write(platform::Keychain& keychain, const std::string& refresh_token);
// Removes the item; none stored counts as success.
Result<void> keychain_delete(platform::Keychain& keychain);

}  // namespace hub::auth
