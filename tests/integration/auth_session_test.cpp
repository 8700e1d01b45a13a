/*
 * Exercises the whole session life of Auth against the in-process development backend: sign-in,
 * refresh by clock and on demand, restore after a relaunch, and sign-out. It also checks how each
 * failure treats the session in memory and the refresh token in the keychain. The fixture's clock
 * is moved by hand to cross the refresh margin, and make_auth plays a relaunch on the same
 * in-memory keychain. Scripted answers stage refusals, odd reply shapes, redirects and delays. The
 * last tests build an http::Client on the backend settings directly to check time-outs and
 * certificate trust.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/profile.h"
#include "auth_fixture.h"
#include "build_config.h"
#include "http/client.h"

namespace hub::test {
namespace {

using auth::Account;

constexpr const char* kEnded = "Your session has ended. Please sign in again.";
// The message shown for a refresh answered 503.
constexpr const char* kTrouble = "KAVRO Labs is having trouble right now. Try again shortly.";

// An answer that sends the request on to `location`.
devbackend::ScriptedAnswer redirect(const char* method, const char* path, const char* query, int status,
                                    std::string location) {
  // One answer with an empty plain-text body; the Location header added below is what makes it a
  // redirect.
  devbackend::ScriptedAnswer answer{method, path, query, 1, status, "", "text/plain"};
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// No extra setup: unlike RestTest, each test starts signed out with nothing stored.
class SessionTest : public BackendFixture {};

TEST_F(SessionTest, sign_in_sends_the_trimmed_email_and_the_password_unchanged) {
  // The email is trimmed of spaces, tabs and newlines, but the password is sent as typed. Its
  // padding therefore makes this sign-in fail.
  auto wrong = auth->sign_in(" \t demo@kavrolabs.test \n", "  kavro-demo-2026 ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), HubError::make(ErrorKind::credentials, "That email and password do not match an account."));

  auto account = auth->sign_in("  demo@kavrolabs.test\t", kDemoPassword);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(*account, (Account{"7b1e4c52-3f0a-4d8e-9a61-2c5f8e0d4a17", kDemoEmail, true}));

  // Both the failed and the good sign-in reached the backend as password grants.
  auto grants = received("/auth/v1/token", "grant_type=password");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].body, R"({"email":"demo@kavrolabs.test","password":"  kavro-demo-2026 "})");
  EXPECT_EQ(grants[1].body, R"({"email":"demo@kavrolabs.test","password":"kavro-demo-2026"})");
  for (const auto& r : grants) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, "grant_type=password");
    EXPECT_EQ(r.header("apikey"), "dev-publishable-key");
    // The user agent carries the Hub's own version.
    EXPECT_EQ(r.header("user-agent"), "KAVRO-Hub/0.1.11");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // No bearer token is sent before there is a session.
    EXPECT_EQ(r.header("authorization"), "");
  }
  // The refresh token, and nothing else, is stored.
  auto session = auth->session_for_testing();
  ASSERT_TRUE(session);
  EXPECT_EQ(stored(), session->refresh_token);
  // The backend's default lifetime of 3600 seconds counts from the test's clock.
  EXPECT_EQ(session->expires_at, clock + 3600);
}

TEST_F(SessionTest, a_failed_sign_in_keeps_the_earlier_session) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  const auto before = auth->session_for_testing();
  const auto token_before = stored();

  // A wrong password and an unconfirmed account both fail as credentials, and they touch neither
  // the session nor the keychain.
  auto failed = auth->sign_in("second@kavrolabs.test", "wrong");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::credentials);
  auto unconfirmed = auth->sign_in("unconfirmed@kavrolabs.test", "kavro-unconfirmed-2026");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(),
            HubError::make(ErrorKind::credentials,
                           "Confirm your email address first \xE2\x80\x94 check your inbox for the link we sent."));

  EXPECT_EQ(auth->session_for_testing()->access_token, before->access_token);
  EXPECT_EQ(stored(), token_before);
  // The kept session still answers access_token without a refresh.
  EXPECT_EQ(auth->access_token().value(), before->access_token);
}

TEST_F(SessionTest, a_short_lifetime_is_raised_to_a_minute_and_refreshed_on_every_call) {
  // A 30-second lifetime is raised to 60, which already lies inside the 120-second refresh margin.
  // So each access_token call refreshes: expires_at is now plus 60, and 60 is not more than 120.
  server->set_lifetimes(30, std::nullopt);
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  EXPECT_EQ(auth->session_for_testing()->expires_at, clock + 60);

  std::string previous = auth->session_for_testing()->access_token;
  for (int i = 1; i <= 2; ++i) {
    auto token = auth->access_token();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_NE(*token, previous);
    previous = *token;
    EXPECT_EQ(refreshes(), static_cast<size_t>(i));
    // Each refresh rotates the stored token.
    EXPECT_EQ(stored(), auth->session_for_testing()->refresh_token);
  }
}

TEST_F(SessionTest, the_token_is_refreshed_120_seconds_before_expiry_and_not_at_121) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  const std::string first = auth->session_for_testing()->access_token;
  // After 3479 seconds, 121 remain, so the token is used as it is. One second later only 120
  // remain, and the token is refreshed.
  clock += 3600 - 121;
  EXPECT_EQ(auth->access_token().value(), first);
  EXPECT_EQ(refreshes(), 0u);
  clock += 1;
  auto renewed = auth->access_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first);
  EXPECT_EQ(refreshes(), 1u);
  // The new lifetime counts from the clock at the time of the refresh.
  EXPECT_EQ(auth->session_for_testing()->expires_at, clock + 3600);
}

TEST_F(SessionTest, concurrent_callers_on_an_expiring_session_cause_one_refresh) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  // The clock is moved to the expiry itself, so every caller needs a refresh.
  clock += 3600;  // expired
  constexpr int kCallers = 8;
  // The latch releases all eight threads at once, so they meet the expired session together.
  std::latch start(kCallers);
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto token = auth->access_token();
      // A failure is kept as text so the comparison below shows it.
      tokens[i] = token ? *token : "failed: " + token.error().message();
    });
  }
  for (auto& t : threads) t.join();
  // One refresh serves every caller, and each caller gets the token that refresh produced.
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, auth->session_for_testing()->access_token);
}

TEST_F(SessionTest, a_refused_refresh_ends_the_session_and_deletes_the_stored_token) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  ASSERT_TRUE(server->revoke_refresh_token(auth->session_for_testing()->refresh_token));
  // refresh_now refreshes at once, whatever the clock says.
  auto token = auth->refresh_now();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), HubError::make(ErrorKind::session_expired, kEnded));
  EXPECT_FALSE(auth->session_for_testing());
  EXPECT_FALSE(stored());
  // Every later call fails the same way without a request.
  const size_t before = server->requests().size();
  EXPECT_EQ(auth->access_token().error().kind(), ErrorKind::session_expired);
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(SessionTest, a_refresh_answered_503_keeps_the_session_and_the_stored_token) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  const auto before = auth->session_for_testing();
  // Only the refresh grant is answered 503. A server failure keeps the token, which was not
  // rotated and so still works afterwards.
  server->script(
      devbackend::ScriptedAnswer{"POST", "/auth/v1/token", "grant_type=refresh_token", 1, 503, "", "text/plain"});
  auto token = auth->refresh_now();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), HubError::server(kTrouble));
  EXPECT_EQ(auth->session_for_testing()->refresh_token, before->refresh_token);
  EXPECT_EQ(stored(), before->refresh_token);
  // The kept token still works.
  EXPECT_TRUE(auth->refresh_now());
}

TEST_F(SessionTest, an_unreadable_success_reply_is_a_server_error) {
  server->script(
      devbackend::ScriptedAnswer{"POST", "/auth/v1/token", "", 1, 200,
                                 R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"user":{"id":"u"}})"});
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), HubError::server("The sign-in server sent a reply we could not read."));
  EXPECT_FALSE(stored());
}

TEST_F(SessionTest, replies_written_as_arrays_sign_in_and_refuse) {
  // An array reply is read by position: access token, refresh token, lifetime, then user.
  server->script(devbackend::ScriptedAnswer{
      "POST", "/auth/v1/token", "", 1, 200,
      R"(["a1","r1",3600,{"id":"u-2","email":"a@b.test","email_confirmed_at":"2025-01-01"}])"});
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(*account, (Account{"u-2", "a@b.test", true}));
  EXPECT_EQ(stored(), "r1");

  // A refusal written as an array still names the unconfirmed email and gives the same credentials
  // error.
  server->script(devbackend::ScriptedAnswer{"POST", "/auth/v1/token", "", 1, 400, R"([null,"email_not_confirmed"])"});
  auto unconfirmed = auth->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(),
            HubError::make(ErrorKind::credentials,
                           "Confirm your email address first \xE2\x80\x94 check your inbox for the link we sent."));
  // The refused sign-in leaves the session from the array reply in place.
  EXPECT_EQ(auth->session_for_testing()->access_token, "a1");
}

TEST_F(SessionTest, a_failed_keychain_write_is_only_reported) {
  // Every keychain write fails with this text.
  keychain.fail_write = "Platform secure storage failure: locked";
  testing::internal::CaptureStderr();
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  auto token = auth->refresh_now();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(account);
  ASSERT_TRUE(token);
  // Both failed writes are reported on stderr, while the sign-in and the refresh still succeed.
  EXPECT_EQ(err,
            "[hub] signed in, but staying signed in will not work: Could not use the system keychain: Platform secure "
            "storage failure: locked\n"
            "[hub] refreshed, but could not save the session: Could not use the system keychain: Platform secure "
            "storage failure: locked\n");
  // The report never carries the refresh token.
  EXPECT_EQ(err.find(auth->session_for_testing()->refresh_token), std::string::npos);
}

// restore_session across launches, through the state table.
TEST_F(SessionTest, restore_after_a_restart_uses_and_rotates_the_stored_token) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  const std::string first = *stored();
  // A second Auth on the same keychain, as the Hub is after a restart.
  auto relaunched = make_auth();
  auto account = relaunched->restore();
  ASSERT_TRUE(account) << account.error().message();
  ASSERT_TRUE(*account);
  EXPECT_EQ((*account)->email, kDemoEmail);
  // Restoring spends the stored token on a refresh and stores the rotated one.
  EXPECT_NE(stored(), first);
  EXPECT_EQ(stored(), relaunched->session_for_testing()->refresh_token);
  // A second restore answers from memory.
  const size_t before = server->requests().size();
  // The second restore answers the same account from memory, without sending a request.
  EXPECT_EQ(relaunched->restore().value(), account.value());
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(SessionTest, restore_with_a_refused_token_deletes_it_and_answers_null) {
  // For a token the backend does not know, restore succeeds with no account and deletes the token.
  ASSERT_TRUE(keychain_write_for_test("no-such-token"));
  auto account = auth->restore();
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_FALSE(*account);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(auth->current_account());
}

TEST_F(SessionTest, restore_keeps_the_stored_token_on_other_failures) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
  } cases[] = {
      {503, "", ErrorKind::server},
      {429, "", ErrorKind::server},
      {400, R"({"error_code":"email_not_confirmed"})", ErrorKind::credentials},
  };
  for (const auto& c : cases) {
    // The token is written again for each case, since the check is that it survives the failure.
    ASSERT_TRUE(keychain_write_for_test("kept-token"));
    server->script(devbackend::ScriptedAnswer{"POST", "/auth/v1/token", "", 1, c.status, c.body});
    auto account = auth->restore();
    ASSERT_FALSE(account) << c.status;
    EXPECT_EQ(account.error().kind(), c.kind);
    // A server failure, a rate limit and an unconfirmed email each keep the token for a later
    // launch.
    EXPECT_EQ(stored(), "kept-token");
    EXPECT_FALSE(auth->current_account());
  }
}

TEST_F(SessionTest, sign_out_tells_the_backend_and_forgets_everything) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  const auto session = *auth->session_for_testing();
  ASSERT_TRUE(auth->sign_out());
  EXPECT_FALSE(auth->current_account());
  EXPECT_FALSE(stored());
  auto logouts = received("/auth/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  // The logout carries the session's access token and no body.
  EXPECT_EQ(logouts[0].header("authorization"), "Bearer " + session.access_token);
  EXPECT_EQ(logouts[0].header("apikey"), "dev-publishable-key");
  EXPECT_EQ(logouts[0].body, "");
  // The backend ended the session: its refresh token is dead.
  auth->set_session_for_testing(session);
  EXPECT_EQ(auth->refresh_now().error().kind(), ErrorKind::session_expired);

  // Without a session nothing is sent.
  server->clear_requests();
  // Without a session, sign_out still succeeds and sends nothing.
  EXPECT_TRUE(auth->sign_out());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SessionTest, a_failing_logout_does_not_matter) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  server->script(devbackend::ScriptedAnswer{"POST", "/auth/v1/logout", "", 1, 500, "{}"});
  // A 500 on the logout still counts as signed out, and the stored token is gone.
  EXPECT_TRUE(auth->sign_out());
  EXPECT_FALSE(stored());
}

// A sign-out that waits for a slow logout must not take away the stored token of a sign-in that
// finished meanwhile. The logout is slow enough for a sign-in on a busy machine to finish first.
TEST_F(SessionTest, a_sign_in_during_a_slow_logout_keeps_its_stored_token) {
  ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
  // The logout answer is delayed so the sign-in below can finish first.
  server->script(devbackend::ScriptedAnswer{"POST", "/auth/v1/logout", "", 1, 204, "", "text/plain", 15000});
  std::atomic<bool> logout_answered{false};
  // It starts as a failure, so a thread that never ran fails the check.
  Result<void> signed_out = fail(HubError::internal("not run"));
  std::thread logout([&] {
    signed_out = auth->sign_out();
    logout_answered = true;
  });
  // The session is taken out before the logout is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the sign-out has taken the session out, which happens before the logout is sent.
  // The deadline keeps the test from hanging if that never happens.
  while (auth->current_account() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  // Read before the join, this is true only if the logout is still unanswered after the sign-in.
  const bool raced = !logout_answered;
  logout.join();
  ASSERT_TRUE(account) << account.error().message();
  ASSERT_TRUE(raced) << "the sign-in ended after the logout was answered, so nothing raced";
  EXPECT_TRUE(signed_out);
  const auto session = auth->session_for_testing();
  ASSERT_TRUE(session);
  // The late-finishing sign-out left the new session's token stored.
  EXPECT_EQ(stored(), session->refresh_token);
  EXPECT_EQ(received("/auth/v1/logout").size(), 1u);
}

// The backend may move a request within its own host; callers see the answer at the end of it.
TEST_F(SessionTest, a_redirect_within_the_backend_host_is_followed_to_the_final_answer) {
  const std::string base = server->base_url();
  // 307 keeps the method and the body.
  server->script(
      redirect("POST", "/auth/v1/token", "grant_type=password", 307, base + "/auth/v1/token?grant_type=password"));
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->email, kDemoEmail);
  EXPECT_EQ(stored(), auth->session_for_testing()->refresh_token);
  auto grants = received("/auth/v1/token", "grant_type=password");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].status, 307);
  EXPECT_EQ(grants[1].status, 200);
  EXPECT_EQ(grants[1].method, "POST");
  // The followed request keeps the method and resends the same body.
  EXPECT_EQ(grants[1].body, grants[0].body);

  // A REST read moved to a path given relative to the host.
  server->script(redirect("GET", "/rest/v1/accounts", "", 302, "/rest/v1/accounts?select=email%2Cfull_name&limit=1"));
  auto profile = api::profile(*auth);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(json::dump_compact(profile->to_json()), R"({"email":"demo@kavrolabs.test","full_name":"Dana Demo"})");
  auto reads = received("/rest/v1/accounts");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].status, 302);
  EXPECT_EQ(reads[1].status, 200);
  // The followed read still carries the bearer token.
  EXPECT_EQ(reads[1].header("authorization"), "Bearer " + auth->session_for_testing()->access_token);
}

// Requests carry passwords and tokens: a redirect may never lead them off https. Following one
// would fail to connect (offline); refusing it is the client's own failure (internal).
TEST_F(SessionTest, a_redirect_to_http_is_refused) {
  // A 307 that points to plain http is not followed.
  server->script(redirect("POST", "/auth/v1/token", "grant_type=password", 307,
                          "http://api.kavrohub.test/auth/v1/token?grant_type=password"));
  auto account = auth->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().kind(), ErrorKind::internal);
  // The result is an internal error whose message never contains the password.
  EXPECT_TRUE(account.error().message().starts_with("Something went wrong: ")) << account.error().message();
  EXPECT_EQ(account.error().message().find(kDemoPassword), std::string::npos);
  // Only the first request reached the backend, and no session or token was kept.
  EXPECT_EQ(received("/auth/v1/token").size(), 1u);
  EXPECT_FALSE(auth->current_account());
  EXPECT_FALSE(stored());
}

// The way the development build reaches the backend: the build's trust bundle and the address
// from HUB_DEV_BACKEND_ADDRESS, with BACKEND_URL left as it is.
TEST_F(SessionTest, the_development_build_reaches_the_backend_through_its_environment) {
  // Release builds skip this test.
  if constexpr (!build::kDevelopmentBuild) GTEST_SKIP() << "release build";
  FakeEnvironment env;
  env.set("HUB_DEV_BACKEND_ADDRESS", "127.0.0.1:" + std::to_string(server->port()));
  // The address comes from the environment, while the base URL stays the backend's public host.
  auto app_auth = auth::Auth::create(keychain, auth::Auth::Options::for_this_build(env));
  ASSERT_TRUE(app_auth);
  EXPECT_EQ((*app_auth)->backend().base_url, "https://api.kavrohub.test");
  auto account = (*app_auth)->sign_in(kDemoEmail, kDemoPassword);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->email, kDemoEmail);
}

// The client against a real TLS server: time-outs by phase, and answers cut short on purpose.
TEST_F(SessionTest, a_slow_answer_runs_into_the_total_time_out_as_offline) {
  http::Options options = http::backend_client_options(settings());
  // 300 ms is allowed for the whole exchange, against an answer delayed far longer.
  options.total_timeout = std::chrono::milliseconds(300);
  auto client = http::Client::create(options).value();
  // The answer would come long after the limit, however late the client gets to stopping.
  server->script(devbackend::ScriptedAnswer{"GET", "/rest/v1/accounts", "", 1, 200, "[]", "application/json", 30000});
  auto response = client->send(http::Request{http::Method::get, server->base_url() + "/rest/v1/accounts", {}, {}});
  ASSERT_FALSE(response);
  // The client reports a timeout, and HubError turns that into the offline kind.
  EXPECT_EQ(response.error().cls, HttpFailureClass::timeout);
  EXPECT_EQ(HubError::from(response.error()).kind(), ErrorKind::offline);
}

TEST_F(SessionTest, an_untrusted_certificate_is_a_connect_failure) {
  http::BackendSettings untrusted = settings();
  // With the system trust bundle in place of the build's, the development authority is not
  // trusted, and the failure is classed as connect.
  untrusted.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  auto client = http::Client::create(http::backend_client_options(untrusted)).value();
  auto response = client->send(http::Request{http::Method::get, server->base_url() + "/rest/v1/accounts", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().cls, HttpFailureClass::connect);
}

}  // namespace
}  // namespace hub::test
