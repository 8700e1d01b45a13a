// The authentication service: password and refresh grants with single-use, rotating refresh
// tokens, and logout. Errors carry the hosted service's shape: {"code", "error_code", "msg"}.

#include "impl.h"

namespace devbackend {

namespace {

// "code" repeats the HTTP status inside the body, as in the hosted shape.
void auth_error(httplib::Response& res, int status, const char* error_code, const std::string& msg) {
  reply_json(res, status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// "last_sign_in_at" and "updated_at" are set to the current time on every answer and are not
// stored. The confirmation time fills both confirmation fields, and only when it is set.
Json user_json(const Account& account, std::int64_t now) {
  Json user{{"id", account.id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", account.email}};
  if (account.email_confirmed_at) {
    user["email_confirmed_at"] = *account.email_confirmed_at;
    user["confirmed_at"] = *account.email_confirmed_at;
  }
  user["phone"] = "";
  user["last_sign_in_at"] = iso_time(now);
  user["app_metadata"] = Json{{"provider", "email"}, {"providers", Json::array({"email"})}};
  user["user_metadata"] = Json::object();
  user["identities"] = Json::array();
  user["created_at"] = account.created_at;
  user["updated_at"] = iso_time(now);
  user["is_anonymous"] = false;
  return user;
}

// Issues a new access and refresh token on `session_id` and answers the session.
void answer_session_locked(Server::Impl& s, const std::string& session_id, const Account& account,
                           httplib::Response& res) {
  // Expiry is now plus the lifetime in force. For example, now 1000 with 3600 seconds gives
  // expires_at 4600 and expires_in 3600.
  const std::int64_t now = s.now_locked();
  const std::string access = random_hex(32);
  const std::string refresh = random_hex(16);
  // Records are keyed by token_key of the token, the same key refresh_grant looks them up by. The
  // earlier refresh token of the session is kept and only flagged as used by the caller.
  s.access_tokens[token_key(access)] = AccessTokenRecord{session_id, account.id, now + s.access_token_seconds};
  s.refresh_tokens[token_key(refresh)] = RefreshTokenRecord{session_id, false};
  // Saved before replying, so the new tokens are on file before the client sees them.
  s.save_sessions_locked();
  reply_json(res, 200,
             Json{{"access_token", access},
                  {"token_type", "bearer"},
                  {"expires_in", s.access_token_seconds},
                  {"expires_at", now + s.access_token_seconds},
                  {"refresh_token", refresh},
                  {"user", user_json(account, now)}});
}

// A missing or non-text field reads as "", so wrong types end up in the "required" or credential
// errors.
std::string text_field(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The email matches without regard to case, the password exactly. An unknown account and a wrong
// password get the same reply. The confirmation check comes only after the credentials match, and
// each successful login opens a new session.
void password_grant(Server::Impl& s, const Json& body, httplib::Response& res) {
  const std::string email = text_field(body, "email");
  const std::string password = text_field(body, "password");
  if (email.empty()) {
    auth_error(res, 400, "validation_failed", "missing email or phone");
    return;
  }
  // Held through answer_session_locked, which changes the shared token tables.
  std::scoped_lock lock(s.mutex);
  const Account* account = s.catalog.account_by_email(email);
  if (!account || account->password != password) {
    auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
    return;
  }
  if (!account->email_confirmed_at) {
    auth_error(res, 400, "email_not_confirmed", "Email not confirmed");
    return;
  }
  const std::string session_id = random_uuid();
  s.sessions[session_id] = SessionRecord{account->id, false};
  answer_session_locked(s, session_id, *account, res);
}

// Rotates single-use refresh tokens: token A gives a new pair with B, and A sent again gets
// "already used". An unknown token, a missing session or an ended session is reported as "not
// found" before the used check runs.
void refresh_grant(Server::Impl& s, const Json& body, httplib::Response& res) {
  const std::string token = text_field(body, "refresh_token");
  if (token.empty()) {
    auth_error(res, 400, "validation_failed", "refresh_token required");
    return;
  }
  std::scoped_lock lock(s.mutex);
  const auto it = s.refresh_tokens.find(token_key(token));
  // The session is looked up only when the token is known, so the token iterator is never
  // dereferenced at end.
  const auto session = it == s.refresh_tokens.end() ? s.sessions.end() : s.sessions.find(it->second.session_id);
  if (it == s.refresh_tokens.end() || session == s.sessions.end() || session->second.ended) {
    auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    return;
  }
  if (it->second.used) {
    auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    return;
  }
  const Account* account = s.catalog.account_by_id(session->second.account_id);
  if (!account) {
    auth_error(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
    return;
  }
  // The token is flagged only after every check passes, so a refused refresh leaves it usable. The
  // new pair stays on the same session.
  it->second.used = true;
  answer_session_locked(s, it->second.session_id, *account, res);
}

// The body must be a JSON object for every grant. The grant type comes from the request
// parameters, for example ?grant_type=password.
void token(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
    return;
  }
  const std::string grant = req.get_param_value("grant_type");
  if (grant == "password") {
    password_grant(s, *body, res);
  } else if (grant == "refresh_token") {
    refresh_grant(s, *body, res);
  } else {
    auth_error(res, 400, "validation_failed", "unsupported_grant_type");
  }
}

// Logout ends the bearer's sessions: all of the account's by default ("global"), only this one
// ("local") or all but this one ("others"). Access tokens already issued stay valid until they
// expire, as signed tokens of the hosted service do.
void logout(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::scoped_lock lock(s.mutex);
  const Bearer bearer = s.bearer_locked(req);
  if (bearer.state == Bearer::State::missing) {
    auth_error(res, 401, "no_authorization", "This endpoint requires a Bearer token");
    return;
  }
  if (bearer.state != Bearer::State::valid) {
    auth_error(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
    return;
  }
  const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
  if (scope != "global" && scope != "local" && scope != "others") {
    auth_error(res, 400, "validation_failed", "Unsupported logout scope");
    return;
  }
  // Only the bearer account's sessions change. With sessions S1 (the bearer's) and S2, "local"
  // ends S1, "others" ends S2 and "global" ends both.
  for (auto& [id, session] : s.sessions) {
    if (session.account_id != bearer.account_id) continue;
    const bool mine = id == bearer.session_id;
    if (scope == "global" || (scope == "local" && mine) || (scope == "others" && !mine)) session.ended = true;
  }
  // Saved even when no session changed.
  s.save_sessions_locked();
  res.status = 204;
}

}  // namespace

// Only POST to these two exact paths is served; anything else gets a 404 in the auth error shape.
void handle_auth(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/auth/v1/token" && req.method == "POST") {
    token(s, req, res);
  } else if (req.path == "/auth/v1/logout" && req.method == "POST") {
    logout(s, req, res);
  } else {
    auth_error(res, 404, "not_found", "Not found");
  }
}

}  // namespace devbackend
