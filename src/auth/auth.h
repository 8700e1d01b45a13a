#pragma once

// The signed-in session: one Auth for the whole process, created by the setup hook and shared
// with every command that talks to the backend.
//
// Auth owns the backend HTTP client and the optional Session. The session lives only in memory;
// its refresh token is kept across launches in the keychain. One lock guards the session. It is
// held across a token request and the keychain call that follows it, so only one refresh runs at
// a time and a caller that waited finds the renewed session; it is never held across a REST or
// ticket request, which are sent with a copy of the access token. Every method blocks the calling
// worker (network, keychain); none may run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/client.h"
#include "platform/platform.h"
#include "support/json.h"

namespace hub::auth {

// The signed-in identity as the page sees it.
struct Account {
  std::string id;
  std::string email;  // empty when the authentication service gave none
  bool email_confirmed = false;

  // {"id", "email", "email_confirmed"} in this order.
  json::OJson to_json() const;
  bool operator==(const Account&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  Account account;
  int64_t expires_at = 0;  // Unix seconds at which the access token stops being used
};

// Unix seconds; 0 when the clock reads earlier than 1970.
using Clock = std::function<int64_t()>;
int64_t system_now();

// The lifetime of an access token: `expires_in` held between 60 seconds and one day, an hour
// when the service gave none.
int64_t session_lifetime(std::optional<int64_t> expires_in);

// Reads the token endpoint's successful reply into a session that starts at `now`. The error is
// the reader's description of what was wrong.
tl::expected<Session, std::string> read_token_response(std::string_view body, int64_t now);

// The user-facing error for a refusal of the authentication service. `is_refresh` chooses
// between an ended session and wrong credentials.
HubError classify_auth_failure(uint16_t status, std::string_view body, bool is_refresh);

inline constexpr std::string_view kUnreadableSignInMessage = "The sign-in server sent a reply we could not read.";

class Auth {
 public:
  struct Options {
    http::BackendSettings backend;
    Clock now = system_now;

    // The build's backend, reached as the build says (see BackendSettings::for_this_build).
    static Options for_this_build(const platform::Environment& env);
  };

  // Builds the backend client; fails when it cannot be built. `keychain` must outlive the Auth.
  static Result<std::shared_ptr<Auth>> create(platform::Keychain& keychain, Options options);

  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // The current access token, refreshed first when 120 seconds or less remain.
  Result<std::string> access_token();
  // Refreshes whatever the expiry (after a 401) and returns the new access token.
  Result<std::string> refresh_now();

  // The session commands. restore: the account in memory, else one restored with the stored
  // refresh token, else none.
  Result<std::optional<Account>> restore();
  Result<Account> sign_in(std::string_view email, std::string_view password);
  // Forgets the session, tells the backend, removes the stored refresh token.
  Result<void> sign_out();
  // The account in memory; no network, no keychain.
  std::optional<Account> current_account();

  // One request to the token endpoint. Does not touch the session; callers store the result.
  Result<Session> token_request(std::string_view grant_type, const json::OJson& body, bool is_refresh) const;

  const http::Client& client() const { return *client_; }
  const http::BackendSettings& backend() const { return options_.backend; }
  int64_t now() const { return options_.now(); }

  void set_session_for_testing(std::optional<Session> session);
  std::optional<Session> session_for_testing();

 private:
  Auth(platform::Keychain& keychain, Options options, std::unique_ptr<http::Client> client)
      : keychain_(keychain), options_(std::move(options)), client_(std::move(client)) {}

  // Runs the refresh grant on the session; the caller holds mutex_.
  Result<std::string> refresh_locked(std::optional<Session>& session);

  platform::Keychain& keychain_;
  Options options_;
  std::unique_ptr<http::Client> client_;
  std::mutex mutex_;
  std::optional<Session> session_;  // guarded by mutex_
};

}  // namespace hub::auth
