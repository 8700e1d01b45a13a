/*
 * Builds HubError values: kind_name maps each kind to its JSON name, the factories fix kind and
 * message, from() maps an HTTP failure class onto a kind, and to_json gives the page's rejection
 * object. Only keychain_unreadable has a side effect, writing the keychain's text to the hub log.
 */
#include "error/error.h"

#include "support/log.h"

namespace hub {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::offline: return "offline";
    case ErrorKind::credentials: return "credentials";
    case ErrorKind::session_expired: return "session_expired";
    case ErrorKind::server: return "server";
    case ErrorKind::keychain: return "keychain";
    case ErrorKind::untrusted: return "untrusted";
    case ErrorKind::not_yet_released: return "not_yet_released";
    case ErrorKind::internal: return "internal";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "internal";
}

HubError HubError::make(ErrorKind kind, std::string message) { return HubError(kind, std::move(message)); }

HubError HubError::server(std::string message) { return HubError(ErrorKind::server, std::move(message)); }

HubError HubError::internal(std::string_view cause) {
  std::string message = "Something went wrong: ";
  message += cause;
  return HubError(ErrorKind::internal, std::move(message));
}

// The message reads "Something went wrong: poisoned lock: another task failed inside".
HubError HubError::poisoned_lock() { return internal("poisoned lock: another task failed inside"); }

HubError HubError::keychain_unreadable(std::string_view keychain_error) {
  support::log_hub(fmt::format("keychain read refused: {}", keychain_error));
  return HubError(ErrorKind::keychain,
                  "Could not read your saved sign-in from the keychain, so you will need to sign in "
                  "again. This normally happens after the Hub has been updated.");
}

HubError HubError::from(const HttpFailure& failure) {
  // Timeout, connect and send all read as offline to the user, decode as an unreadable answer;
  // other falls through to internal, putting the client's description into the user's message.
  switch (failure.cls) {
    case HttpFailureClass::timeout:
    case HttpFailureClass::connect:
    case HttpFailureClass::send:
      return HubError(ErrorKind::offline, std::string(kOfflineMessage));
    case HttpFailureClass::decode:
      return HubError(ErrorKind::server, std::string(kUnreadableAnswerMessage));
    case HttpFailureClass::other:
      break;
  }
  return internal(failure.description);
}

nlohmann::ordered_json HubError::to_json() const {
  // ordered_json keeps insertion order, so "kind" precedes "message".
  nlohmann::ordered_json out;
  out["kind"] = kind_name(kind_);
  out["message"] = message_;
  return out;
}

}  // namespace hub
