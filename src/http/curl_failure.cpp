/*
 * Turns a failed libcurl transfer into an HttpFailure. The description uses libcurl's error
 * buffer, or the standard text for the code when that buffer is empty, and strips the address's
 * query and redacts any URLs. The class follows the CURLcode: a time-out is timeout; resolving,
 * connecting, TLS and proxy codes are connect; broken sends and receives are send only before any
 * answer header arrived; all else is other.
 */
#include "http/curl_failure.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/text.h"

namespace hub::http {

HttpFailure classify_curl_failure(int curl_code, std::string_view detail, std::string_view url, bool answer_started) {
  const auto code = static_cast<CURLcode>(curl_code);
  std::string what = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  std::string description =
      support::redact_urls(fmt::format("error {} for url ({}): {}", answer_started ? "reading the answer" : "sending request",
                                       support::strip_query(url), what));
  HttpFailureClass cls = HttpFailureClass::other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      cls = HttpFailureClass::timeout;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
      cls = HttpFailureClass::connect;
      break;
    // Example: CURLE_RECV_ERROR with answer_started true gives class other and a description
    // beginning "error reading the answer"; with it false, class send and "error sending request".
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
      // Before any answer arrived the request itself did not go through; afterwards the body
      // broke off, which is a failure of its own.
      cls = answer_started ? HttpFailureClass::other : HttpFailureClass::send;
      break;
    default:
      cls = HttpFailureClass::other;
      break;
  }
  return HttpFailure{cls, std::move(description)};
}

}  // namespace hub::http
