#pragma once

// Sorts a libcurl failure into the classes that decide the user-facing message.

#include <string_view>

#include "error/error.h"

namespace hub::http {

// `curl_code` is the CURLcode of the failed transfer, `detail` libcurl's error buffer (may be
// empty), `url` the request's address, and `answer_started` whether any response header had
// arrived before the failure (a failure while reading a body is not a failure to send).
HttpFailure classify_curl_failure(int curl_code, std::string_view detail, std::string_view url, bool answer_started);

}  // namespace hub::http
