/*
 * Checks how HubError turns failures into what the user reads. Internal causes get a fixed prefix,
 * and a keychain failure writes its cause to stderr but shows a fixed text. HTTP failures are
 * classified from a curl code and whether the answer had started, then mapped to the offline or
 * internal kind. The tests also pin the JSON form, the name of each kind, and that connection
 * details and URL query or fragment parts never reach a message.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "error/error.h"
#include "http/curl_failure.h"
#include "support/json.h"

namespace hub {
namespace {

TEST(HubError, internal_prefixes_the_cause) {
  EXPECT_EQ(HubError::internal("could not write").message(), "Something went wrong: could not write");
  // Even an empty cause keeps the prefix with its trailing space, so the message is never empty.
  EXPECT_EQ(HubError::internal("").message(), "Something went wrong: ");
  EXPECT_EQ(HubError::internal("x").kind(), ErrorKind::internal);
  // poisoned_lock goes through the same internal prefix as any other cause.
  EXPECT_EQ(HubError::poisoned_lock().message(), "Something went wrong: poisoned lock: another task failed inside");
}

TEST(HubError, json_form_has_kind_then_message_only) {
  // The key order is fixed, kind before message, and no other field appears.
  EXPECT_EQ(json::dump_compact(HubError::make(ErrorKind::not_yet_released, "a").to_json()),
            R"({"kind":"not_yet_released","message":"a"})");
  EXPECT_EQ(json::dump_compact(HubError::server("down").to_json()), R"({"kind":"server","message":"down"})");
}

TEST(HubError, every_kind_has_its_lower_case_name) {
  const std::pair<ErrorKind, const char*> table[] = {
      {ErrorKind::offline, "offline"},       {ErrorKind::credentials, "credentials"},
      {ErrorKind::session_expired, "session_expired"}, {ErrorKind::server, "server"},
      {ErrorKind::keychain, "keychain"},     {ErrorKind::untrusted, "untrusted"},
      {ErrorKind::not_yet_released, "not_yet_released"}, {ErrorKind::internal, "internal"},
  };
  // kind_name gives the same spelling that appears in the JSON kind field above.
  for (auto [kind, name] : table) EXPECT_EQ(kind_name(kind), name);
}

TEST(HubError, keychain_unreadable_logs_once_and_hides_the_cause) {
  // Capture must start before the call, because the cause is written to stderr while the error is
  // being built.
  testing::internal::CaptureStderr();
  HubError e = HubError::keychain_unreadable("errSecAuthFailed secret detail");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hub] keychain read refused: errSecAuthFailed secret detail\n");
  // The returned error holds none of the logged cause, only the fixed keychain text.
  EXPECT_EQ(e, HubError::make(ErrorKind::keychain,
                              "Could not read your saved sign-in from the keychain, so you will need to sign in "
                              "again. This normally happens after the Hub has been updated."));
}

// answer_started says whether any part of the answer had arrived. A timeout is offline in either
// phase, while receive, redirect and protocol failures after the start are internal.
TEST(HttpFailures, classes_by_phase) {
  struct Case {
    CURLcode code;
    bool answer_started;
    ErrorKind kind;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false, ErrorKind::offline},
      {CURLE_OPERATION_TIMEDOUT, true, ErrorKind::offline},
      {CURLE_COULDNT_CONNECT, false, ErrorKind::offline},
      {CURLE_COULDNT_RESOLVE_HOST, false, ErrorKind::offline},
      {CURLE_PEER_FAILED_VERIFICATION, false, ErrorKind::offline},
      {CURLE_SEND_ERROR, false, ErrorKind::offline},
      {CURLE_GOT_NOTHING, false, ErrorKind::offline},
      {CURLE_RECV_ERROR, true, ErrorKind::internal},
      {CURLE_TOO_MANY_REDIRECTS, true, ErrorKind::internal},
      {CURLE_UNSUPPORTED_PROTOCOL, true, ErrorKind::internal},
  };
  for (const auto& c : cases) {
    HubError e = HubError::from(http::classify_curl_failure(c.code, "", "https://api.example/x", c.answer_started));
    // The curl text for the code is streamed only to name the failing case.
    EXPECT_EQ(e.kind(), c.kind) << curl_easy_strerror(c.code);
    if (c.kind == ErrorKind::offline) {
      // Every offline failure shares one fixed message, so neither the code nor the URL shows.
      EXPECT_EQ(e.message(), kOfflineMessage);
    } else {
      EXPECT_TRUE(e.message().starts_with("Something went wrong: "));
    }
  }
  // A decode-class failure is built directly, without curl, and has its own fixed message.
  EXPECT_EQ(HubError::from(HttpFailure{HttpFailureClass::decode, "x"}).message(), kUnreadableAnswerMessage);
}

TEST(HttpFailures, connection_refused_details_never_reach_the_message) {
  // The curl detail carries an address and port; the offline message drops it entirely.
  HubError e = HubError::from(http::classify_curl_failure(CURLE_COULDNT_CONNECT, "Failed to connect to 10.0.0.1 port 443",
                                                          "https://api.example/rest", false));
  EXPECT_EQ(e.message(), kOfflineMessage);
}

TEST(HttpFailures, urls_lose_query_and_fragment) {
  HubError e = HubError::from(http::classify_curl_failure(
      CURLE_RECV_ERROR, "Recv failure at https://cdn.example/f.pkg?token=SECRET#frag",
      "https://cdn.example/f.pkg?X-Signature=SECRET2", true));
  // Both the curl detail and the request URL carry secrets in the query or fragment; neither may
  // survive.
  EXPECT_EQ(e.message().find("SECRET"), std::string::npos) << e.message();
  // The scheme, host and path of the URL are still kept in the internal message.
  EXPECT_NE(e.message().find("https://cdn.example/f.pkg"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace hub
