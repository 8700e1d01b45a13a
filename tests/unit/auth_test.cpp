/*
 * Unit tests for the sign-in layer: parsing token responses in object and array form into a
 * Session, clamping session lifetimes, turning failed HTTP answers into user-facing errors, and
 * how Auth behaves against a backend that refuses every connection. OfflineAuth pairs an in-memory
 * keychain with a clock the test moves, so expiry rules are tested by planting a session with a
 * chosen number of seconds left. Commands sends named calls through the real command table and
 * dispatcher to check the JSON the page receives. Each test builds its own fixture, so no state
 * passes between tests.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/command_table.h"
#include "auth/keychain.h"
#include "shell/command.h"
#include "shell/dispatcher.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace hub::auth {
namespace {

// The user-facing messages are compared exactly, so a change to their wording in the auth code
// must be made here too.
constexpr const char* kConfirm = "Confirm your email address first \xE2\x80\x94 check your inbox for the link we sent.";
constexpr const char* kWrong = "That email and password do not match an account.";
constexpr const char* kEnded = "Your session has ended. Please sign in again.";
constexpr const char* kTrouble = "KAVRO Labs is having trouble right now. Try again shortly.";
constexpr const char* kOffline = "Could not reach KAVRO Labs. Check your internet connection and try again.";

// From the cases: any expires_in under 60, including negatives and INT64_MIN, becomes 60; above
// 86400 becomes 86400; a missing value becomes 3600. For example, 61 stays 61 and 86401 becomes
// 86400.
TEST(SessionLifetime, is_held_between_a_minute_and_a_day) {
  struct Case {
    std::optional<int64_t> expires_in;
    int64_t lifetime;
  } cases[] = {
      {30, 60},     {0, 60},        {-5, 60},       {INT64_MIN, 60}, {59, 60},           {60, 60},   {61, 61},
      {3600, 3600}, {86400, 86400}, {86401, 86400}, {100000, 86400}, {INT64_MAX, 86400}, {{}, 3600},
  };
  for (const auto& c : cases) {
    // The streamed value names the failing case; -1 stands for a missing expires_in.
    EXPECT_EQ(session_lifetime(c.expires_in), c.lifetime) << (c.expires_in ? *c.expires_in : -1);
  }
}

TEST(TokenResponse, reads_the_session_and_the_account) {
  // The second argument is the current time, and expires_at is that time plus the clamped
  // lifetime: 1000 + 61 = 1061.
  auto session = read_token_response(
      R"({"access_token":"A","refresh_token":"R","expires_in":61,"token_type":"bearer",
          "user":{"id":"u1","email":"a@b.test","email_confirmed_at":"","role":"x"}})",
      1000);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->access_token, "A");
  EXPECT_EQ(session->refresh_token, "R");
  EXPECT_EQ(session->expires_at, 1061);
  // A present email_confirmed_at counts as confirmed, even as an empty string; the account's JSON
  // gives only the boolean, as email_confirmed.
  EXPECT_EQ(session->account, (Account{"u1", "a@b.test", true}));
  EXPECT_EQ(json::dump_compact(session->account.to_json()), R"({"id":"u1","email":"a@b.test","email_confirmed":true})");
}

TEST(TokenResponse, optional_values_may_be_missing_or_null) {
  auto session = read_token_response(
      R"({"access_token":"A","refresh_token":"R","expires_in":null,"user":{"id":"u1","email_confirmed_at":null}})", 50);
  ASSERT_TRUE(session) << session.error();
  // A null expires_in takes the one-hour default: 50 + 3600. A null confirmation reads as
  // unconfirmed, and a missing email reads as empty.
  EXPECT_EQ(session->expires_at, 50 + 3600);
  EXPECT_EQ(session->account, (Account{"u1", "", false}));
}

// The array form lists access token, refresh token, expires_in and the user in that order. The
// user may be an object or an array of id, email and confirmation. A null expires_in again gives
// 3600, with the time at 0.
TEST(TokenResponse, reads_the_array_form_and_skips_what_it_does_not_read) {
  struct Case {
    std::string body;
    Account account;
    int64_t expires_at;
  } cases[] = {
      {R"(["a1","r1",3600,{"id":"u-2","email":"a@b.test","email_confirmed_at":"2025-01-01"}])",
       {"u-2", "a@b.test", true},
       3600},
      {R"(["a1","r1",null,["u-3",null]])", {"u-3", "", false}, 3600},
      {R"(["a1","r1",120,["u-4","e@b.test","x"]])", {"u-4", "e@b.test", true}, 120},
      // Keys it does not read may come twice, with any value, at any depth.
      {R"({"token_type":"a","token_type":{"b":1,"b":2},"access_token":"a1","refresh_token":"r1",
          "user":{"id":"u-5","role":1,"role":2,"app_metadata":{"p":[{"q":1,"q":1}]}}})",
       {"u-5", "", false},
       3600},
  };
  for (const auto& c : cases) {
    auto session = read_token_response(c.body, 0);
    ASSERT_TRUE(session) << c.body << ": " << session.error();
    EXPECT_EQ(session->access_token, "a1");
    EXPECT_EQ(session->refresh_token, "r1");
    EXPECT_EQ(session->account, c.account) << c.body;
    EXPECT_EQ(session->expires_at, c.expires_at) << c.body;
  }
}

// Keys the reader uses given twice fail, unlike the unread keys in the test above. A number out of
// range fails even under an unread key. A zero byte, trailing text or a byte-order mark around
// otherwise good JSON also fails.
TEST(TokenResponse, refuses_what_it_cannot_use) {
  using namespace std::string_literals;
  const std::string bodies[] = {
      R"({"access_token":"A","refresh_token":"R"})",                                           // no user
      R"({"access_token":"A","refresh_token":"R","expires_in":3600.5,"user":{"id":"u"}})",     // fraction
      R"({"access_token":"A","refresh_token":"R","expires_in":"60","user":{"id":"u"}})",       // text
      R"({"access_token":1,"refresh_token":"R","user":{"id":"u"}})",                           // number as text
      R"({"access_token":"A","access_token":"B","refresh_token":"R","user":{"id":"u"}})",      // key twice
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u"}} x)",                       // trailing text
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u","email":5}})",               // wrong type
      R"({"access_token":"A","refresh_token":"R","user":{"email":"e"}})",                      // no id
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u","id":"v"}})",                // a key it reads twice
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u"},"user":{"id":"u"}})",       // the user twice
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u"},"x":1e400})",               // number out of range
      R"({"access_token":"A","refresh_token":"R","user":{"id":"u"}})" + "\0x"s,                // a zero byte
      "\xEF\xBB\xBF{\"access_token\":\"A\",\"refresh_token\":\"R\",\"user\":{\"id\":\"u\"}}",  // byte-order mark
      R"(["A","R",null,["u"],"extra"])",                                                       // a fifth field
      R"(["A","R",null])",                                                                     // no user
      "",
      "<html></html>",
  };
  // Only the failure is checked here, not its message.
  for (const auto& body : bodies) EXPECT_FALSE(read_token_response(body, 0)) << body;
}

// The confirmation check comes first at any status and for refresh or sign-in. It reads
// error_code, then error, and ignores case and spaces. Then 401, 403 and 422, and 400 with a code,
// give credentials on sign-in but session_expired on refresh. 429 is too many attempts, and 500 to
// 599 is trouble. Any other status takes its text from error_description, then msg, then message,
// or the generic line with the status.
TEST(ClassifyAuthFailure, follows_the_rules_in_order) {
  struct Case {
    uint16_t status;
    std::string body;
    bool is_refresh;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {400, R"({"error_code":"email_not_confirmed"})", false, ErrorKind::credentials, kConfirm},
      {400, R"({"error_code":"email_not_confirmed"})", true, ErrorKind::credentials, kConfirm},
      {500, R"({"error":"Email Not Confirmed"})", true, ErrorKind::credentials, kConfirm},
      {200, R"({"error":"EMAIL NOT CONFIRMED"})", false, ErrorKind::credentials, kConfirm},
      // error_code wins over error, and only those two are codes.
      {400, R"({"error_code":"invalid_grant","error":"email_not_confirmed"})", false, ErrorKind::credentials, kWrong},
      {400, R"({"msg":"email not confirmed"})", false, ErrorKind::credentials, kWrong},
      {404, R"({"message":"email not confirmed"})", false, ErrorKind::server, "email not confirmed"},
      {400, R"({"error_code":"invalid_credentials"})", false, ErrorKind::credentials, kWrong},
      {401, "", false, ErrorKind::credentials, kWrong},
      {403, "", false, ErrorKind::credentials, kWrong},
      {422, "", false, ErrorKind::credentials, kWrong},
      {400, R"({"error_code":"refresh_token_not_found"})", true, ErrorKind::session_expired, kEnded},
      {401, "", true, ErrorKind::session_expired, kEnded},
      {403, "", true, ErrorKind::session_expired, kEnded},
      {422, "", true, ErrorKind::session_expired, kEnded},
      {429, "", false, ErrorKind::server, "Too many attempts. Wait a minute or two, then try again."},
      {429, "", true, ErrorKind::server, "Too many attempts. Wait a minute or two, then try again."},
      {500, "", false, ErrorKind::server, kTrouble},
      {503, R"({"msg":"down"})", true, ErrorKind::server, kTrouble},
      {599, "", false, ErrorKind::server, kTrouble},
      {404, R"({"msg":"No API key found"})", false, ErrorKind::server, "No API key found"},
      {404, R"({"msg":"m","error_description":"d","message":"x"})", false, ErrorKind::server, "d"},
      {404, R"({"message":"x","msg":"m"})", false, ErrorKind::server, "m"},
      {404, R"({"msg":""})", false, ErrorKind::server, ""},
      {404, "", false, ErrorKind::server, "Unexpected response from the server (404)."},
      {404, "not json", false, ErrorKind::server, "Unexpected response from the server (404)."},
      // A field of the wrong type makes the whole body unreadable.
      {404, R"({"msg":"m","error":5})", false, ErrorKind::server, "Unexpected response from the server (404)."},
      // The array form, in the order error, error_code, error_description, msg, message.
      {400, R"([null,"email_not_confirmed"])", false, ErrorKind::credentials, kConfirm},
      {404, R"([null,null,null,"m"])", false, ErrorKind::server, "m"},
      {404, R"([null,null,null,"m",null,"sixth"])", false, ErrorKind::server,
       "Unexpected response from the server (404)."},
      // A key it reads given twice makes the body unreadable; any other is skipped.
      {404, R"({"msg":"m","error":"a","error":"b"})", false, ErrorKind::server,
       "Unexpected response from the server (404)."},
      {404, R"({"msg":"m","hint":1,"hint":{"x":1,"x":2}})", false, ErrorKind::server, "m"},
      {404, R"({"msg":"m","n":1e400})", false, ErrorKind::server, "Unexpected response from the server (404)."},
      {302, "", true, ErrorKind::server, "Unexpected response from the server (302)."},
      {600, "", false, ErrorKind::server, "Unexpected response from the server (600)."},
  };
  for (const auto& c : cases) {
    // The third argument marks a refresh. It only changes the outcome for the credential statuses,
    // not for confirmation, 429 or server errors.
    HubError e = classify_auth_failure(c.status, c.body, c.is_refresh);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

// An Auth whose backend refuses every connection, with a clock the test moves.
struct OfflineAuth {
  // Setting fail_read, fail_remove or fail_write makes that keychain operation fail with the given
  // text, as the tests below use it.
  test::MemoryKeychain keychain;
  // Auth reads the time only through the now callback, which loads this value; expiry is measured
  // in these seconds.
  std::atomic<int64_t> clock{1'000'000};
  std::shared_ptr<Auth> auth;

  OfflineAuth() {
    Auth::Options options;
    options.backend = http::BackendSettings{"https://api.kavrohub.test", "dev-publishable-key", "", "127.0.0.1:1"};
    options.now = [this] { return clock.load(); };
    // value() throws if creation fails, which ends the test at construction.
    auth = Auth::create(keychain, options).value();
  }
  void sign_in_locally(int64_t seconds_left) {
    // expires_at is the clock plus seconds_left, so a negative value plants a session that has
    // already expired.
    auth->set_session_for_testing(Session{"access", "refresh", Account{"u1", "a@b.test", true}, clock + seconds_left});
  }
  // keychain_service() and kKeychainAccount name the same item that Auth reads and writes.
  std::optional<std::string> stored() const { return keychain.item(keychain_service(), std::string(kKeychainAccount)); }
  void store(const std::string& token) {
    ASSERT_TRUE(keychain.write(keychain_service(), std::string(kKeychainAccount), token));
  }
};

TEST(AccessToken, without_a_session_ends_the_session_and_sends_nothing) {
  OfflineAuth f;
  // With no session there is no refresh token to send. So both calls end the session with kEnded
  // and make no request.
  for (auto result : {f.auth->access_token(), f.auth->refresh_now()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HubError::make(ErrorKind::session_expired, kEnded));
  }
}

// 121 seconds is one past the refresh margin, so the stored access token is returned without
// contacting the backend.
TEST(AccessToken, is_used_as_is_with_121_seconds_left) {
  OfflineAuth f;
  f.sign_in_locally(121);
  EXPECT_EQ(f.auth->access_token().value(), "access");
}

TEST(AccessToken, is_refreshed_with_120_seconds_left_or_after_expiry) {
  // At 120 seconds or fewer, or once expired, a refresh is attempted. Here it fails as offline,
  // which must leave the session and the stored token untouched. Each pass gets a fresh fixture.
  for (int64_t left : {120, 0, -3600}) {
    OfflineAuth f;
    f.store("refresh");
    f.sign_in_locally(left);
    auto token = f.auth->access_token();
    // The refresh was attempted (and could not reach the backend): the session and the stored
    // token stay as they were.
    ASSERT_FALSE(token) << left;
    EXPECT_EQ(token.error().kind(), ErrorKind::offline);
    EXPECT_EQ(token.error().message(), kOffline);
    ASSERT_TRUE(f.auth->session_for_testing());
    EXPECT_EQ(f.auth->session_for_testing()->access_token, "access");
    EXPECT_EQ(f.stored(), "refresh");
  }
}

TEST(Restore, answers_the_session_in_memory_without_a_request_even_when_expired) {
  OfflineAuth f;
  f.sign_in_locally(-10);
  // Any keychain read would fail, so the success shows restore answered from memory alone.
  f.keychain.fail_read = "must not be read";
  auto account = f.auth->restore();
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (Account{"u1", "a@b.test", true}));
}

// An empty keychain is a success holding no account, not an error.
TEST(Restore, without_a_stored_token_answers_null) {
  OfflineAuth f;
  auto account = f.auth->restore();
  ASSERT_TRUE(account);
  EXPECT_FALSE(*account);
}

TEST(Restore, an_unreadable_keychain_is_the_keychain_error) {
  OfflineAuth f;
  f.keychain.fail_read = "Data is not UTF-8 encoded";
  // Restore logs the keychain's refusal to stderr. The log is captured so its exact text can be
  // checked.
  testing::internal::CaptureStderr();
  auto account = f.auth->restore();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().kind(), ErrorKind::keychain);
  EXPECT_EQ(account.error().message(),
            "Could not read your saved sign-in from the keychain, so you will need to sign in again. This normally "
            "happens after the Hub has been updated.");
  EXPECT_EQ(err, "[hub] keychain read refused: Data is not UTF-8 encoded\n");
}

// The stored token survives an offline restore so a later one can retry, but no account becomes
// current.
TEST(Restore, while_offline_keeps_the_stored_token) {
  OfflineAuth f;
  f.store("kept");
  auto account = f.auth->restore();
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().kind(), ErrorKind::offline);
  EXPECT_EQ(f.stored(), "kept");
  EXPECT_FALSE(f.auth->current_account());
}

// The local session and the stored token go even though the backend cannot be told.
TEST(SignOut, while_offline_ends_the_session_and_deletes_the_stored_token) {
  OfflineAuth f;
  f.store("refresh");
  f.sign_in_locally(3600);
  EXPECT_TRUE(f.auth->sign_out());
  EXPECT_FALSE(f.auth->current_account());
  EXPECT_FALSE(f.stored());
  // Again, with nothing left: still a success.
  EXPECT_TRUE(f.auth->sign_out());
}

// The keychain failure is reported, yet the session in memory is already cleared.
TEST(SignOut, reports_a_failed_delete_but_the_session_is_gone) {
  OfflineAuth f;
  f.sign_in_locally(3600);
  f.keychain.fail_remove = "Couldn't access platform secure storage: no bus";
  auto result = f.auth->sign_out();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HubError::make(ErrorKind::keychain,
                                           "Could not use the system keychain: Couldn't access platform secure "
                                           "storage: no bus"));
  EXPECT_FALSE(f.auth->current_account());
}

// Reading or deleting a missing item succeeds, with nullopt for a read, and a second write
// replaces the first.
TEST(Keychain, operations_use_the_application_item) {
  test::MemoryKeychain keychain;
  EXPECT_EQ(keychain_read(keychain).value(), std::nullopt);
  EXPECT_TRUE(keychain_delete(keychain));
  ASSERT_TRUE(keychain_write(keychain, "one"));
  ASSERT_TRUE(keychain_write(keychain, "two"));
  // The item lives under a fixed service and account name, checked here directly in the memory
  // keychain.
  EXPECT_EQ(keychain.item("com.kavrolabs.hub", "supabase-refresh-token"), "two");
  EXPECT_EQ(keychain_read(keychain).value(), "two");
  ASSERT_TRUE(keychain_delete(keychain));
  EXPECT_EQ(keychain_read(keychain).value(), std::nullopt);

  // A write failure is wrapped with the keychain prefix and the platform's own text.
  keychain.fail_write = "Platform secure storage failure: refused";
  auto written = keychain_write(keychain, "three");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            HubError::make(ErrorKind::keychain,
                           "Could not use the system keychain: Platform secure storage failure: refused"));
}

// The commands read `auth` before anything else and answer in the page's JSON.
struct Commands {
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  shell::AppContext context{platform};
  // The task runner calls each task at once on the calling thread, so the answer is set before
  // dispatch returns.
  shell::Dispatcher dispatcher{context, app::build_command_table(), [](std::function<void()> task) { task(); }};

  shell::Answer call(const std::string& name, shell::Json args = shell::Json::object()) {
    std::optional<shell::Answer> answer;
    // dispatch must accept the name, and value() throws if the reply callback never ran.
    EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{name, std::move(args), [&](shell::Answer a) { answer = a; }}));
    return answer.value();
  }
};

// context.auth is never set, so each command refuses with the same message. This includes sign_in,
// whose missing arguments would otherwise be reported.
TEST(SessionCommands, refuse_without_auth_before_reading_arguments) {
  Commands c;
  for (const char* name : {"restore_session", "sign_in", "sign_out", "current_account"}) {
    auto answer = c.call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("state `auth` is not registered with the application")") << name;
  }
}

TEST(SessionCommands, answer_accounts_and_nulls) {
  Commands c;
  Auth::Options options;
  options.backend = http::BackendSettings{"https://api.kavrohub.test", "k", "", "127.0.0.1:1"};
  // Auth uses the fake platform's keychain and the unreachable backend, so every network call here
  // is offline.
  c.context.auth = Auth::create(c.fake.keychain, options).value();

  EXPECT_EQ(c.call("current_account").json, "null");
  // With nothing stored, restore_session answers null rather than an error.
  EXPECT_EQ(c.call("restore_session").json, "null");
  auto missing = c.call("sign_in", {{"email", "a@b.test"}});
  EXPECT_FALSE(missing.ok);
  // A sign_in without a password is refused, naming the missing argument.
  EXPECT_NE(missing.json.find("password"), std::string::npos);

  // An hour left keeps access_token clear of the refresh margin, so current_account and
  // restore_session answer without a request.
  c.context.auth->set_session_for_testing(Session{"a", "r", Account{"u1", "", false}, system_now() + 3600});
  EXPECT_EQ(c.call("current_account").json, R"({"id":"u1","email":"","email_confirmed":false})");
  EXPECT_EQ(c.call("restore_session").json, R"({"id":"u1","email":"","email_confirmed":false})");
  auto out = c.call("sign_out");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.json, "null");
  EXPECT_EQ(c.call("current_account").json, "null");

  auto offline = c.call("sign_in", {{"email", "a@b.test"}, {"password", "p"}});
  EXPECT_FALSE(offline.ok);
  // An error reaches the page as an object holding its kind and message.
  EXPECT_EQ(offline.json, std::string(R"({"kind":"offline","message":")") + kOffline + "\"}");
}

}  // namespace
}  // namespace hub::auth
