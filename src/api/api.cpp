#include "api/api.h"

#include <fmt/format.h>

#include "http/charset.h"
#include "support/json.h"

namespace hub::api {

namespace {

// One send. A 401 is answered by a resend, so its body is not waited for when `drop_401` is set.
Result<Answer> send_once(const auth::Auth& auth, const http::Request& request, bool drop_401) {
  std::string body;
  http::Handlers handlers;
  handlers.on_head = [drop_401](const http::ResponseHead& head) {
    return drop_401 && head.status == 401 ? http::Flow::stop : http::Flow::proceed;
  };
  handlers.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return http::Flow::proceed;
  };
  auto transfer = auth.client().perform(request, handlers);
  if (!transfer) return fail(HubError::from(transfer.error()));
  return Answer{transfer->head.status, http::decode_text(body, transfer->head.header("content-type"))};
}

// The REST layer's error body; one that does not read counts as one with every field absent.
struct PostgrestError {
  std::optional<std::string> code, message, hint;
};

PostgrestError read_postgrest_error(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  auto code = json::get_optional_string(*parsed, "code");
  auto message = json::get_optional_string(*parsed, "message");
  auto hint = json::get_optional_string(*parsed, "hint");
  if (!code || !message || !hint) return {};
  return PostgrestError{std::move(*code), std::move(*message), std::move(*hint)};
}

}  // namespace

Result<Answer> send_authorized(auth::Auth& auth, const RequestBuilder& build) {
  std::string token = HUB_TRY(auth.access_token());
  Answer first = HUB_TRY(send_once(auth, build(token), true));
  if (first.status != 401) return first;
  // The token was refused although it looked current: renew it once and try once more,
  // whatever that second answer is.
  std::string renewed = HUB_TRY(auth.refresh_now());
  return send_once(auth, build(renewed), false);
}

Result<std::string> send_rest(auth::Auth& auth, const RequestBuilder& build) {
  Answer answer = HUB_TRY(send_authorized(auth, build));
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  return fail(classify_api_failure(answer.status, answer.body));
}

HubError classify_api_failure(uint16_t status, std::string_view body) {
  PostgrestError error = read_postgrest_error(body);
  if (status == 401) {
    // Class 42 (syntax errors and access rules) means the database refused the query itself,
    // which no new sign-in would fix.
    if (error.code && error.code->size() >= 2 && error.code->compare(0, 2, "42") == 0) {
      return HubError::server(
          "Your account cannot read that. This is a problem on our side \xE2\x80\x94 please contact support.");
    }
    return HubError::make(ErrorKind::session_expired, std::string(kSessionEndedMessage));
  }
  if (status == 403)
    return HubError::server("Your account is not allowed to see that. If this looks wrong, contact support.");
  if (status == 429) return HubError::server("Too many requests. Give it a moment and try again.");
  if (status >= 500 && status <= 599)
    return HubError::server("KAVRO Labs is having trouble right now. Try again shortly.");
  std::string detail = error.message ? *error.message : error.hint ? *error.hint : fmt::format("status {}", status);
  return HubError::server(fmt::format("Could not load your products ({}).", detail));
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_query(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

http::Request backend_request(const auth::Auth& auth, http::Method method, std::string_view path, const Query& query,
                              const std::string& access_token, std::optional<std::string> json_body) {
  http::Request request;
  request.method = method;
  request.url = auth.backend().base_url + std::string(path);
  if (!query.empty()) request.url += "?" + form_query(query);
  // The token is never printed: the client never turns on libcurl's verbose output.
  request.headers.push_back(http::Header{"Authorization", "Bearer " + access_token});
  if (json_body) {
    request.headers.push_back(http::Header{"Content-Type", "application/json"});
    request.body = std::move(json_body);
  }
  return request;
}

}  // namespace hub::api
