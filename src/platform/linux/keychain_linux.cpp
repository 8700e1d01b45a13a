/*
 * Reads, writes and removes secrets in the Secret Service through libsecret's blocking calls. Each
 * item is keyed by service and account attributes under one shared schema. Every call passes the
 * keychain's cancellable, so close makes a waiting call and every later call end with an error.
 * describe turns errors into one of two messages: an unreachable or locked store, or another
 * failure.
 */
#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {

namespace {

// Items are matched by their two attributes alone, so an item made by another tool for the same
// service and account is the same item, as with a generic password.
const SecretSchema* generic_password_schema() {
  // The schema is made on first use and kept for the process; the static is initialised once even
  // when several workers call at the same time.
  static const SecretSchema* schema =
      secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// Frees the GError a call leaves, on every return path; it cannot be copied, so the error is freed
// once.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
};

// The store's failure in the words the rest of the Hub passes on.
std::string describe(const GError* error) {
  const char* text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  // D-Bus and I/O errors or a locked collection mean the store could not be reached; any other
  // error is a failure of the store itself.
  const bool unreachable =
      error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
  if (unreachable) return fmt::format("Couldn't access platform secure storage: {}", text);
  return fmt::format("Platform secure storage failure: {}", text);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() : closing_(g_cancellable_new()) {}

SecretServiceKeychain::~SecretServiceKeychain() {
  g_object_unref(closing_);
}

void SecretServiceKeychain::close() {
  g_cancellable_cancel(closing_);
}

tl::expected<std::optional<std::string>, std::string> SecretServiceKeychain::read(const std::string& service,
                                                                                  const std::string& account) {
  ErrorHolder holder;
  // The lookup is binary so that the bytes can be checked for UTF-8 here. When no item matches,
  // the answer is null with no error, which gives an empty result.
  SecretValue* value = secret_password_lookup_binary_sync(generic_password_schema(), closing_, &holder.error, "service",
                                                          service.c_str(), "account", account.c_str(), nullptr);
  if (holder.error != nullptr) return tl::unexpected(describe(holder.error));
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::optional<std::string> secret;
  // Invalid UTF-8 leaves secret empty; the value is unreffed before either return, so both paths
  // free it.
  if (g_utf8_validate_len(data, length, nullptr)) secret.emplace(data, length);
  secret_value_unref(value);
  if (!secret) return tl::unexpected(std::string("Data is not UTF-8 encoded"));
  return secret;
}

tl::expected<void, std::string> SecretServiceKeychain::write(const std::string& service, const std::string& account,
                                                             const std::string& secret) {
  ErrorHolder holder;
  std::string label = fmt::format("Password for '{}' on '{}'", account, service);
  // The value is given the exact byte count, so the secret is stored whole even if it holds zero
  // bytes.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  gboolean stored = secret_password_store_binary_sync(generic_password_schema(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, closing_, &holder.error, "service",
                                                      service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  // A false answer without a GError hands describe a null error, which it reports as "unknown
  // error".
  if (holder.error != nullptr || !stored) return tl::unexpected(describe(holder.error));
  return {};
}

tl::expected<bool, std::string> SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  ErrorHolder holder;
  gboolean removed = secret_password_clear_sync(generic_password_schema(), closing_, &holder.error, "service",
                                                service.c_str(), "account", account.c_str(), nullptr);
  if (holder.error != nullptr) return tl::unexpected(describe(holder.error));
  // True when an item was deleted and false when none matched; finding no item is not an error.
  return removed == TRUE;
}

}  // namespace hub::platform::linux_impl
