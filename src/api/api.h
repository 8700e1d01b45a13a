#pragma once

// Requests to the backend on behalf of the signed-in user.
//
// send_authorized takes a current access token from Auth, sends the request built with it and,
// when the backend answers 401, forces one refresh and sends a freshly built request once more.
// send_rest adds the REST layer's reading of a refusal. Neither holds the session lock while a
// request is under way, writes anything, or retries beyond that one resend. Both block the
// calling worker.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "error/error.h"
#include "http/client.h"

namespace hub::api {

// Makes one complete request for the given access token. It is called again for the resend
// after a 401, so it must build the same request each time apart from the token.
using RequestBuilder = std::function<http::Request(const std::string& access_token)>;

// The answer that was used: its status and its body as text.
struct Answer {
  uint16_t status = 0;
  std::string body;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// Judges no status. Fails with Auth's token or refresh failure, or HubError::from of a
// transport failure.
Result<Answer> send_authorized(auth::Auth& auth, const RequestBuilder& build);

// The body of a 2xx answer, unchanged (even when empty); any other status is
// classify_api_failure of the answer.
Result<std::string> send_rest(auth::Auth& auth, const RequestBuilder& build);

// The user-facing error for a REST answer outside 200-299.
HubError classify_api_failure(uint16_t status, std::string_view body);

// A request to the backend: BACKEND_URL, `path` and the form-encoded `query`, the bearer token
// in Authorization and, when there is a body, Content-Type application/json. The client adds
// `apikey` and the user agent.
http::Request backend_request(const auth::Auth& auth, http::Method method, std::string_view path, const Query& query,
                              const std::string& access_token, std::optional<std::string> json_body = std::nullopt);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+", every
// other byte "%XX" in upper-case hexadecimal; pairs joined with "&".
std::string form_encode(std::string_view text);
std::string form_query(const Query& query);

}  // namespace hub::api
