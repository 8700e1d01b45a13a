/*
 * Holds the signed-in session and talks to the backend's token endpoint. token_request posts a
 * grant, decodes the answer to text, and either reads a Session or turns the refusal into a
 * user-facing error. sign_in, restore and both refresh paths go through it while holding the
 * mutex, and each success writes the new refresh token to the keychain, where a failed write is
 * only logged. access_token hands out the cached token until two minutes or less remain, then
 * refreshes it. sign_out clears the session under the lock but calls the backend outside it.
 */
#include "auth/auth.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "auth/keychain.h"
#include "http/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace hub::auth {

namespace {

constexpr std::string_view kConfirmEmailMessage =
    "Confirm your email address first \xE2\x80\x94 check your inbox for the link we sent.";
constexpr std::string_view kWrongCredentialsMessage = "That email and password do not match an account.";
constexpr std::string_view kTooManyAttemptsMessage = "Too many attempts. Wait a minute or two, then try again.";
constexpr std::string_view kTroubleMessage = "KAVRO Labs is having trouble right now. Try again shortly.";

// A token is renewed once this many seconds or fewer remain.
constexpr int64_t kRefreshMargin = 120;

HubError session_ended() {
  return HubError::make(ErrorKind::session_expired, std::string(kSessionEndedMessage));
}

struct AuthErrorBody {
  std::optional<std::string> error, error_code, error_description, msg, message;
};

constexpr std::string_view kAuthErrorFields[] = {"error", "error_code", "error_description", "msg", "message"};
constexpr std::string_view kTokenFields[] = {"access_token", "refresh_token", "expires_in", "user"};
constexpr std::string_view kUserFields[] = {"id", "email", "email_confirmed_at"};

// An unreadable body counts as one with every field absent.
AuthErrorBody read_auth_error(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return {};
  auto record = json::Record::read(*parsed, kAuthErrorFields);
  if (!record) return {};
  AuthErrorBody out;
  // A field that is neither absent, null nor text discards every field, not just that one.
  std::pair<std::string_view, std::optional<std::string>*> fields[] = {{"error", &out.error},
                                                                       {"error_code", &out.error_code},
                                                                       {"error_description", &out.error_description},
                                                                       {"msg", &out.msg},
                                                                       {"message", &out.message}};
  for (auto& [key, target] : fields) {
    auto value = record->get_optional_string(key);
    if (!value) return {};
    *target = std::move(*value);
  }
  return out;
}

}  // namespace

json::OJson Account::to_json() const {
  json::OJson out;
  out["id"] = id;
  out["email"] = email;
  out["email_confirmed"] = email_confirmed;
  return out;
}

int64_t system_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The floor at zero keeps a clock set before the epoch from giving a negative time.
  return std::max<int64_t>(0, seconds.count());
}

int64_t session_lifetime(std::optional<int64_t> expires_in) {
  // Examples: a missing expires_in gives 3600, 30 gives 60, 3600 stays 3600, and 604800 is cut to
  // 86400.
  if (!expires_in) return 3600;
  return std::clamp<int64_t>(*expires_in, 60, 86400);
}

tl::expected<Session, std::string> read_token_response(std::string_view body, int64_t now) {
  const json::Json parsed = HUB_TRY(json::parse_strict(body));
  const json::Record token = HUB_TRY(json::Record::read(parsed, kTokenFields));
  std::string access_token = HUB_TRY(token.get_string("access_token"));
  std::string refresh_token = HUB_TRY(token.get_string("refresh_token"));
  std::optional<int64_t> expires_in = HUB_TRY(token.get_optional_int("expires_in"));
  const json::Record user = HUB_TRY(token.get_record("user", kUserFields));
  std::string id = HUB_TRY(user.get_string("id"));
  std::optional<std::string> email = HUB_TRY(user.get_optional_string("email"));
  std::optional<std::string> confirmed_at = HUB_TRY(user.get_optional_string("email_confirmed_at"));

  Session session;
  session.access_token = std::move(access_token);
  session.refresh_token = std::move(refresh_token);
  // A missing email becomes empty text. email_confirmed is true whenever email_confirmed_at is
  // present, whatever its value.
  session.account = Account{std::move(id), email.value_or(""), confirmed_at.has_value()};
  // expires_at is absolute: now 1000 with expires_in 3600 gives 4600.
  session.expires_at = now + session_lifetime(expires_in);
  return session;
}

HubError classify_auth_failure(uint16_t status, std::string_view body, bool is_refresh) {
  AuthErrorBody error = read_auth_error(body);
  // error_code wins over error when both are present, and lower-casing lets "Email_Not_Confirmed"
  // match.
  std::string code = support::ascii_lower(error.error_code ? *error.error_code : error.error ? *error.error : "");
  // This test comes before any status check, so an unconfirmed address is reported whatever the
  // status.
  if (code.find("email_not_confirmed") != std::string::npos || code.find("email not confirmed") != std::string::npos) {
    return HubError::make(ErrorKind::credentials, std::string(kConfirmEmailMessage));
  }
  if (status == 400 || status == 401 || status == 403 || status == 422) {
    // These statuses mean a dead refresh token when refreshing; callers react to session_expired
    // by dropping the stored token. On sign-in they mean wrong credentials.
    if (is_refresh) return session_ended();
    return HubError::make(ErrorKind::credentials, std::string(kWrongCredentialsMessage));
  }
  if (status == 429) return HubError::server(std::string(kTooManyAttemptsMessage));
  if (status >= 500 && status <= 599) return HubError::server(std::string(kTroubleMessage));
  // Only for other statuses is the body's own text shown: the first present of error_description,
  // msg, message. For example, 404 with msg "gone" gives "gone", and 404 with none of them gives
  // "Unexpected response from the server (404)."
  for (const auto* text : {&error.error_description, &error.msg, &error.message}) {
    if (*text) return HubError::server(**text);
  }
  return HubError::server(fmt::format("Unexpected response from the server ({}).", status));
}

Auth::Options Auth::Options::for_this_build(const platform::Environment& env) {
  return Options{http::BackendSettings::for_this_build(env), system_now};
}

Result<std::shared_ptr<Auth>> Auth::create(platform::Keychain& keychain, Options options) {
  // A missing clock falls back to the system clock, so expiry can always be computed.
  if (!options.now) options.now = system_now;
  auto client = HUB_TRY(http::Client::create(http::backend_client_options(options.backend)));
  return std::shared_ptr<Auth>(new Auth(keychain, std::move(options), std::move(client)));
}

Result<Session> Auth::token_request(std::string_view grant_type, const json::OJson& body, bool is_refresh) const {
  http::Request request;
  request.method = http::Method::post;
  request.url = fmt::format("{}/auth/v1/token?grant_type={}", options_.backend.base_url, grant_type);
  request.headers.push_back(http::Header{"Content-Type", "application/json"});
  request.body = json::dump_compact(body);
  auto response = client_->send(request);
  if (!response) return fail(HubError::from(response.error()));
  // The body is decoded with the charset the content-type names before either the success or the
  // failure branch reads it.
  std::string text = http::decode_text(response->body, response->head.header("content-type"));
  const uint16_t status = response->head.status;
  if (status < 200 || status > 299) return fail(classify_auth_failure(status, text, is_refresh));
  // The clock is read when the answer arrives, so the lifetime counts from then.
  auto session = read_token_response(text, options_.now());
  if (!session) return fail(HubError::server(std::string(kUnreadableSignInMessage)));
  return std::move(*session);
}

Result<std::string> Auth::refresh_locked(std::optional<Session>& session) {
  if (!session) return fail(session_ended());
  json::OJson body;
  body["refresh_token"] = session->refresh_token;
  auto renewed = token_request("refresh_token", body, true);
  if (renewed) {
    // The token is copied before the session is moved in, so it can still be returned.
    std::string token = renewed->access_token;
    session = std::move(*renewed);
    if (auto saved = keychain_write(keychain_, session->refresh_token); !saved) {
      support::log_hub(fmt::format("refreshed, but could not save the session: {}", saved.error().message()));
    }
    return token;
  }
  // Only a session_expired error clears anything. Offline or server failures keep the session for
  // a later call.
  if (renewed.error().kind() == ErrorKind::session_expired) {
    // The service has ended the session; a later launch must not try the dead token again.
    session.reset();
    (void)keychain_delete(keychain_);
  }
  return fail(std::move(renewed).error());
}

Result<std::string> Auth::access_token() {
  std::scoped_lock lock(mutex_);
  if (!session_) return fail(session_ended());
  const int64_t remaining = session_->expires_at - options_.now();
  // Example: with expires_at 4600 and now 4400, 200 seconds remain, so the cached token is
  // returned; at now 4480, 120 remain and it is refreshed. The mutex is held through the refresh,
  // so concurrent callers wait and then find the renewed session instead of refreshing again.
  if (remaining > kRefreshMargin) return session_->access_token;
  return refresh_locked(session_);
}

Result<std::string> Auth::refresh_now() {
  std::scoped_lock lock(mutex_);
  // Refreshes however much time remains, for a token the backend has already refused.
  return refresh_locked(session_);
}

Result<std::optional<Account>> Auth::restore() {
  std::scoped_lock lock(mutex_);
  // An existing session answers without a keychain read or network call.
  if (session_) return std::optional<Account>(session_->account);
  // A keychain read failure is returned as the error; no stored token means signed out.
  auto stored = HUB_TRY(keychain_read(keychain_));
  if (!stored) return std::optional<Account>();
  json::OJson body;
  body["refresh_token"] = *stored;
  auto restored = token_request("refresh_token", body, true);
  if (!restored) {
    if (restored.error().kind() == ErrorKind::session_expired) {
      (void)keychain_delete(keychain_);
      // A dead stored token reads as signed out rather than as an error.
      return std::optional<Account>();
    }
    // Offline, a server fault and the like keep the stored token for the next attempt.
    return fail(std::move(restored).error());
  }
  Account account = restored->account;
  session_ = std::move(*restored);
  if (auto saved = keychain_write(keychain_, session_->refresh_token); !saved) {
    support::log_hub(fmt::format("signed in, but staying signed in will not work: {}", saved.error().message()));
  }
  return std::optional<Account>(std::move(account));
}

Result<Account> Auth::sign_in(std::string_view email, std::string_view password) {
  json::OJson body;
  // The email is trimmed, while the password is sent exactly as given.
  body["email"] = std::string(support::trim_unicode(email));
  body["password"] = std::string(password);
  // The lock is held across the request, so sign-in, restore and refresh never overlap.
  std::scoped_lock lock(mutex_);
  auto session = HUB_TRY(token_request("password", body, false));
  Account account = session.account;
  session_ = std::move(session);
  if (auto saved = keychain_write(keychain_, session_->refresh_token); !saved) {
    support::log_hub(fmt::format("signed in, but staying signed in will not work: {}", saved.error().message()));
  }
  return account;
}

Result<void> Auth::sign_out() {
  std::optional<Session> taken;
  {
    std::scoped_lock lock(mutex_);
    // Taking the session out under the lock frees the lock before the network call; any
    // access_token from here on fails with the session-ended error.
    taken = std::exchange(session_, std::nullopt);
  }
  if (taken) {
    // The backend is told as a courtesy: a slow or failing logout must not keep the user signed
    // in, so its outcome is ignored and its answer is not read.
    http::Request request;
    request.method = http::Method::post;
    request.url = fmt::format("{}/auth/v1/logout", options_.backend.base_url);
    request.headers.push_back(http::Header{"Authorization", fmt::format("Bearer {}", taken->access_token)});
    http::Handlers handlers;
    handlers.on_head = [](const http::ResponseHead&) { return http::Flow::stop; };
    (void)client_->perform(request, handlers);
  }
  std::scoped_lock lock(mutex_);
  // A sign-in that finished while the logout was under way stored its own refresh token; that
  // one belongs to the new session and stays.
  if (session_) return {};
  // The keychain deletion's result is the only failure sign_out reports.
  return keychain_delete(keychain_);
}

std::optional<Account> Auth::current_account() {
  std::scoped_lock lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->account;
}

void Auth::set_session_for_testing(std::optional<Session> session) {
  std::scoped_lock lock(mutex_);
  // Replaces the session directly, with no keychain write and no request.
  session_ = std::move(session);
}

std::optional<Session> Auth::session_for_testing() {
  std::scoped_lock lock(mutex_);
  return session_;
}

}  // namespace hub::auth
