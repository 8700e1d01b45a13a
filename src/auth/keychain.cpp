/*
 * Reads, writes and removes the one keychain item that holds the refresh token, always under the
 * application identifier as service and kKeychainAccount as account.
 */
#include "auth/keychain.h"

#include <fmt/format.h>

#include "build_config.h"

namespace hub::auth {

namespace {

HubError unusable(std::string_view description) {
  return HubError::make(ErrorKind::keychain, fmt::format("Could not use the system keychain: {}", description));
}

}  // namespace

std::string keychain_service() {
  return build::kAppIdentifier;
}

Result<std::optional<std::string>> keychain_read(platform::Keychain& keychain) {
  auto secret = keychain.read(keychain_service(), std::string(kKeychainAccount));
  // A failed read becomes the keychain_unreadable error, while failed writes and removals get the
  // shared message built by unusable.
  if (!secret) return fail(HubError::keychain_unreadable(secret.error()));
  return std::move(*secret);
}

Result<void> keychain_write(platform::Keychain& keychain, const std::string& refresh_token) {
  auto written = keychain.write(keychain_service(), std::string(kKeychainAccount), refresh_token);
  if (!written) return fail(unusable(written.error()));
  return {};
}

Result<void> keychain_delete(platform::Keychain& keychain) {
  auto removed = keychain.remove(keychain_service(), std::string(kKeychainAccount));
  if (!removed) return fail(unusable(removed.error()));
  return {};
}

}  // namespace hub::auth
