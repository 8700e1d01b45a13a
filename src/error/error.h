#pragma once

// The one error value of the Hub. A HubError carries a kind that the page can act on and a
// complete sentence that the page shows to the user unchanged; it holds no nested cause.
// Every fallible function returns Result<T>; failures never cross a module border as exceptions.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace hub {

enum class ErrorKind {
  offline,
  credentials,
  session_expired,
  server,
  keychain,
  untrusted,
  not_yet_released,
  internal,
};

// The lower-case JSON name of a kind.
std::string_view kind_name(ErrorKind kind);

// How an HTTP client failure came about, as far as the user-facing message cares.
enum class HttpFailureClass {
  timeout,  // any phase: connecting, sending, waiting for or reading the answer
  connect,  // the connection (or its TLS handshake) could not be made
  send,     // the request could not be sent, or no answer arrived
  decode,   // the body is not the JSON the caller asked for
  other,    // building the request, a refused redirect, reading the body, ...
};

struct HttpFailure {
  HttpFailureClass cls;
  // The client's description of the failure. Any URL in it has already lost its query and
  // fragment (download tickets are pre-signed addresses, i.e. secrets).
  std::string description;
};

class [[nodiscard]] HubError {
 public:
  // Named factories are the only way to make one.
  static HubError make(ErrorKind kind, std::string message);
  static HubError server(std::string message);
  // "Something went wrong: " followed by the cause's text.
  static HubError internal(std::string_view cause);
  // A process-wide lock whose holder failed: it stays unusable for good.
  static HubError poisoned_lock();
  // Logs the keychain's own error text and returns the fixed keychain message; the text never
  // reaches the message.
  static HubError keychain_unreadable(std::string_view keychain_error);
  static HubError from(const HttpFailure& failure);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The rejection value of a failed command: {"kind": ..., "message": ...} in this order.
  nlohmann::ordered_json to_json() const;

  bool operator==(const HubError&) const = default;

 private:
  HubError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
};

template <typename T>
using Result = tl::expected<T, HubError>;

inline tl::unexpected<HubError> fail(HubError error) { return tl::unexpected<HubError>(std::move(error)); }

inline constexpr std::string_view kOfflineMessage =
    "Could not reach KAVRO Labs. Check your internet connection and try again.";
inline constexpr std::string_view kUnreadableAnswerMessage = "The server sent something we could not read.";
inline constexpr std::string_view kSessionEndedMessage = "Your session has ended. Please sign in again.";

}  // namespace hub

// Propagates a failed Result to the caller; yields the value otherwise. Works for any
// tl::expected whose error converts to the enclosing function's error type.
#define HUB_TRY(expr)                                             \
  ({                                                              \
    auto&& hub_try_result_ = (expr);                              \
    if (!hub_try_result_) return tl::unexpected(std::move(hub_try_result_).error()); \
    std::move(hub_try_result_).value();                           \
  })

// For a Result<void>.
#define HUB_TRY_VOID(expr)                                        \
  do {                                                            \
    auto&& hub_try_result_ = (expr);                              \
    if (!hub_try_result_) return tl::unexpected(std::move(hub_try_result_).error()); \
  } while (0)
