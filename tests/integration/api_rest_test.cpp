/*
 * Drives the REST calls for the profile and the product list through a signed-in Auth against the
 * in-process development backend, and checks both their results and the requests the backend
 * logged. RestTest signs the demo account in and then clears the log, so each test's paths() and
 * received() see only its own traffic. server->script makes the backend answer a method and path
 * with a chosen status and body; this is how refusals, bad bodies and failed refreshes are staged.
 * The last test goes through the dispatcher to check the JSON the page receives for the same
 * commands.
 */
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/products.h"
#include "api/profile.h"
#include "app/command_table.h"
#include "auth_fixture.h"
#include "shell/dispatcher.h"
#include "support/temp_dir.h"

namespace hub::test {
namespace {

// Every ended session carries this message. It is compared whole in the error checks and inside
// the dispatcher's JSON.
constexpr const char* kEnded = "Your session has ended. Please sign in again.";
constexpr const char* kForbidden = "Your account is not allowed to see that. If this looks wrong, contact support.";
constexpr const char* kAccounts = "/rest/v1/accounts";
constexpr const char* kProducts = "/rest/v1/v_my_products";
// The claim call that list_products posts before it reads the product view.
constexpr const char* kClaim = "/rest/v1/rpc/rpc_claim_pending_purchases_v2";

class RestTest : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
    // Clearing after the sign-in keeps its password grant out of every test's request log.
    server->clear_requests();
  }
  // Read again after each call, since a refresh replaces the access token.
  std::string token() { return auth->session_for_testing()->access_token; }
  // The paths of the requests the backend received, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(RestTest, a_401_is_answered_by_one_refresh_and_one_resend_with_the_new_token) {
  const std::string old_token = token();
  // Exactly one live token belongs to the demo account, so its next use draws a 401.
  ASSERT_EQ(server->expire_access_tokens(kDemoEmail), 1);
  auto profile = api::profile(*auth);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(json::dump_compact(profile->to_json()), R"({"email":"demo@kavrolabs.test","full_name":"Dana Demo"})");

  // The first read is refused, one refresh follows, and then the read is sent once more.
  EXPECT_EQ(paths(), (std::vector<std::string>{kAccounts, "/auth/v1/token", kAccounts}));
  auto reads = received(kAccounts);
  EXPECT_EQ(reads[0].header("authorization"), "Bearer " + old_token);
  EXPECT_EQ(reads[1].header("authorization"), "Bearer " + token());
  EXPECT_NE(old_token, token());
  for (const auto& r : reads) {
    // Both reads ask for the same two columns, with the comma percent-encoded as %2C, and for a
    // single row.
    EXPECT_EQ(r.query, "select=email%2Cfull_name&limit=1");
    EXPECT_EQ(r.header("apikey"), "dev-publishable-key");
    // A GET sends no content type.
    EXPECT_EQ(r.header("content-type"), "");
  }
}

// Both cases script two 401s, so the resend after the refresh is refused as well. Only the code in
// the body decides between an ended session and a server fault.
TEST_F(RestTest, a_second_401_ends_the_session_unless_the_database_refused) {
  struct Case {
    std::string body;
    HubError error;
  } cases[] = {
      {R"({"code":"PGRST301","message":"JWT cryptographic operation failed"})",
       HubError::make(ErrorKind::session_expired, kEnded)},
      {R"({"code":"42501","message":"permission denied for table accounts"})",
       HubError::server(
           "Your account cannot read that. This is a problem on our side \xE2\x80\x94 please contact support.")},
  };
  // The log is cleared for each case, so the counts below belong to that case alone.
  for (const auto& c : cases) {
    server->clear_requests();
    // The count of two covers the first read and the resend.
    server->script(devbackend::ScriptedAnswer{"GET", kAccounts, "", 2, 401, c.body});
    auto profile = api::profile(*auth);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), c.error);
    // Two reads and one refresh: a second 401 is never answered by another refresh.
    EXPECT_EQ(received(kAccounts).size(), 2u);
    EXPECT_EQ(refreshes(), 1u);
  }
}

TEST_F(RestTest, a_refused_refresh_stops_the_resend_and_ends_the_session) {
  ASSERT_EQ(server->expire_access_tokens(kDemoEmail), 1);
  // With the refresh token revoked, the refresh is refused and the read is never resent.
  ASSERT_TRUE(server->revoke_refresh_token(auth->session_for_testing()->refresh_token));
  auto profile = api::profile(*auth);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), HubError::make(ErrorKind::session_expired, kEnded));
  EXPECT_EQ(received(kAccounts).size(), 1u);
  // A refused refresh drops the session in memory and the token in the keychain.
  EXPECT_FALSE(auth->session_for_testing());
  EXPECT_FALSE(stored());
}

TEST_F(RestTest, a_refresh_that_fails_otherwise_keeps_the_session) {
  const auto before = auth->session_for_testing();
  server->script(devbackend::ScriptedAnswer{"GET", kAccounts, "", 1, 401, ""});
  // A 401 followed by a 502 on the refresh makes the failure the server's, not the session's.
  server->script(devbackend::ScriptedAnswer{"POST", "/auth/v1/token", "", 1, 502, ""});
  auto profile = api::profile(*auth);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().kind(), ErrorKind::server);
  EXPECT_EQ(received(kAccounts).size(), 1u);
  // The session and the stored token both survive for a later attempt.
  EXPECT_EQ(auth->session_for_testing()->refresh_token, before->refresh_token);
  EXPECT_EQ(stored(), before->refresh_token);
}

TEST_F(RestTest, a_403_is_not_retried) {
  // A 403 draws no refresh and no resend. The message in its body is not shown; the fixed
  // forbidden text is.
  server->script(devbackend::ScriptedAnswer{"GET", kAccounts, "", 1, 403, R"({"message":"m"})"});
  auto profile = api::profile(*auth);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), HubError::server(kForbidden));
  EXPECT_EQ(paths(), std::vector<std::string>{kAccounts});
}

TEST_F(RestTest, the_body_is_decoded_with_the_named_charset) {
  // The body holds one Latin-1 byte. With the charset named, it is decoded to its two-byte UTF-8
  // form.
  server->script(devbackend::ScriptedAnswer{"GET", kAccounts, "", 1, 200,
                                            "[{\"email\":\"a@b.test\",\"full_name\":\"Ren\xE9\"}]",
                                            "application/json; charset=iso-8859-1"});
  auto profile = api::profile(*auth);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->full_name, "Ren\xC3\xA9");

  // Without a charset the same byte is read as UTF-8. It is invalid there, so it becomes the
  // three-byte replacement character.
  server->script(devbackend::ScriptedAnswer{
      "GET", kAccounts, "", 1, 200, "[{\"email\":\"a@b.test\",\"full_name\":\"Ren\xE9\"}]", "application/json"});
  profile = api::profile(*auth);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->full_name, "Ren\xEF\xBF\xBD");
}

TEST_F(RestTest, list_products_claims_first_then_lists_in_the_backends_order) {
  auto products = api::list_products(*auth);
  ASSERT_TRUE(products) << products.error().message();
  // The claim comes first, so a pending purchase is owned before the view is read.
  EXPECT_EQ(paths(), (std::vector<std::string>{kClaim, kProducts}));

  auto claim = received(kClaim).at(0);
  EXPECT_EQ(claim.method, "POST");
  // The claim posts an empty JSON object with a JSON content type and the session's token.
  EXPECT_EQ(claim.body, "{}");
  EXPECT_EQ(claim.header("content-type"), "application/json");
  EXPECT_EQ(claim.header("authorization"), "Bearer " + token());
  auto view = received(kProducts).at(0);
  EXPECT_EQ(view.method, "GET");
  // The view is read whole and sorted by product name, ascending, on the backend.
  EXPECT_EQ(view.query, "select=*&order=product_name.asc");
  EXPECT_EQ(view.header("content-type"), "");

  // The pending purchase was claimed and shows up at once.
  std::vector<std::string> names;
  for (const auto& p : *products) names.push_back(p.product_name);
  // The backend's order is kept, so the names come back sorted.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);
  auto has = [&](const std::string& slug) {
    return std::any_of(products->begin(), products->end(),
                       [&](const api::Product& p) { return p.product_slug == slug; });
  };
  EXPECT_TRUE(has("dust_tapes"));
  EXPECT_TRUE(has("kavro"));
  EXPECT_FALSE(has("tidal_bass"));  // owned by another account
  for (const auto& p : *products) {
    if (p.product_slug == "kavro") {
      // These values come from the backend's demo data for the kavro row.
      EXPECT_EQ(p.download_size, 187432960u);
      EXPECT_EQ(p.latest_version, "2.4.1");
      EXPECT_EQ(p.kind, "instrument");
    }
    if (p.product_slug == "merlox_starter_presets") {
      // A null release note is read as an absent value, not as an empty text.
      EXPECT_EQ(p.release_notes_md, std::nullopt);
    }
  }
}

TEST_F(RestTest, failures_of_the_claim_never_stop_the_listing) {
  // Whether the claim is missing, failing or forbidden, the view is still read and its rows are
  // returned.
  for (int status : {404, 500, 403}) {
    server->clear_requests();
    server->script(devbackend::ScriptedAnswer{"POST", kClaim, "", 1, status, R"({"message":"no"})"});
    auto products = api::list_products(*auth);
    ASSERT_TRUE(products) << status << ": " << products.error().message();
    EXPECT_EQ(paths(), (std::vector<std::string>{kClaim, kProducts})) << status;
  }
}

TEST_F(RestTest, a_401_on_the_claim_refreshes_and_the_view_uses_the_new_token) {
  const std::string old_token = token();
  ASSERT_EQ(server->expire_access_tokens(kDemoEmail), 1);
  auto products = api::list_products(*auth);
  ASSERT_TRUE(products) << products.error().message();
  // One refresh serves both calls: the claim is resent with the new token, and the view uses that
  // token without refreshing again.
  EXPECT_EQ(paths(), (std::vector<std::string>{kClaim, "/auth/v1/token", kClaim, kProducts}));
  auto claims = received(kClaim);
  EXPECT_EQ(claims[0].header("authorization"), "Bearer " + old_token);
  EXPECT_EQ(claims[1].header("authorization"), "Bearer " + token());
  EXPECT_EQ(received(kProducts).at(0).header("authorization"), "Bearer " + token());
}

TEST_F(RestTest, a_session_ended_during_the_claim_fails_the_listing_without_a_view_request) {
  ASSERT_EQ(server->expire_access_tokens(kDemoEmail), 1);
  ASSERT_TRUE(server->revoke_refresh_token(auth->session_for_testing()->refresh_token));
  auto products = api::list_products(*auth);
  ASSERT_FALSE(products);
  EXPECT_EQ(products.error(), HubError::make(ErrorKind::session_expired, kEnded));
  // The refresh during the claim is refused, so the listing fails and the view is never requested.
  EXPECT_EQ(paths(), (std::vector<std::string>{kClaim, "/auth/v1/token"}));
}

TEST_F(RestTest, rows_are_kept_in_the_order_sent_with_the_exact_macos_size) {
  // Rows come back in the order sent, not re-sorted. The size is taken only from the lowercase
  // macos key of latest_download_sizes. So z, which names macOS, gets none despite its own
  // download_size of 9. a gets 7. m has no size map and gets none despite its 3.
  server->script(devbackend::ScriptedAnswer{
      "GET", kProducts, "", 1, 200,
      R"([{"product_slug":"z","product_name":"Zed","kind":"expansion","latest_download_sizes":{"macOS":1,"windows":2},"download_size":9},
          {"product_slug":"a","product_name":"Alpha","kind":"instrument","latest_download_sizes":{"macos":7,"windows":8}},
          {"product_slug":"m","product_name":"Mid","kind":"preset_pack","download_size":3}])"});
  auto products = api::list_products(*auth);
  ASSERT_TRUE(products) << products.error().message();
  ASSERT_EQ(products->size(), 3u);
  EXPECT_EQ((*products)[0].product_slug, "z");
  EXPECT_EQ((*products)[0].download_size, std::nullopt);
  EXPECT_EQ((*products)[1].download_size, 7u);
  EXPECT_EQ((*products)[2].download_size, std::nullopt);
  // to_json writes all eight keys in a fixed order, with missing ones as null and the derived size
  // last.
  EXPECT_EQ(json::dump_compact((*products)[1].to_json()),
            R"({"product_slug":"a","product_name":"Alpha","kind":"instrument","latest_version":null,)"
            R"("latest_released_at":null,"release_notes_md":null,"latest_download_sizes":{"macos":7,"windows":8},)"
            R"("download_size":7})");
}

TEST_F(RestTest, an_unreadable_list_is_a_server_error) {
  // An object instead of a list, a row missing its kind, and text that is not JSON all fail the
  // same way.
  for (const char* body : {R"({"product_slug":"a"})", R"([{"product_slug":"a","product_name":"A"}])", "oops"}) {
    server->script(devbackend::ScriptedAnswer{"GET", kProducts, "", 1, 200, body});
    auto products = api::list_products(*auth);
    ASSERT_FALSE(products) << body;
    EXPECT_EQ(products.error(), HubError::server("Could not read the product list from the server."));
  }
}

TEST_F(RestTest, each_account_sees_its_own_rows) {
  // Signing in again on the same Auth replaces the demo session with the second account's.
  ASSERT_TRUE(auth->sign_in("second@kavrolabs.test", "kavro-second-2026"));
  auto profile = api::profile(*auth);
  ASSERT_TRUE(profile);
  EXPECT_EQ(json::dump_compact(profile->to_json()), R"({"email":"second@kavrolabs.test","full_name":null})");
  auto products = api::list_products(*auth);
  ASSERT_TRUE(products);
  std::vector<std::string> slugs;
  for (const auto& p : *products) slugs.push_back(p.product_slug);
  // Only that account's two products appear, in name order.
  EXPECT_EQ(slugs, (std::vector<std::string>{"glasshouse_pianos", "tidal_bass"}));
}

// The commands through the dispatcher, as the page calls them.
TEST_F(RestTest, the_commands_answer_the_pages_json) {
  TempDir home;
  FakePlatform fake(home.path());
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  context.auth = auth;
  // The runner calls each task at once, so the answer is set before dispatch returns.
  shell::Dispatcher dispatcher(context, app::build_command_table(), [](std::function<void()> task) { task(); });
  auto call = [&](const std::string& name) {
    std::optional<shell::Answer> answer;
    EXPECT_TRUE(
        dispatcher.dispatch(shell::Invocation{name, shell::Json::object(), [&](shell::Answer a) { answer = a; }}));
    // value() throws if the callback never answered.
    return answer.value();
  };
  auto profile = call("profile");
  EXPECT_TRUE(profile.ok);
  EXPECT_EQ(profile.json, R"({"email":"demo@kavrolabs.test","full_name":"Dana Demo"})");
  auto products = call("list_products");
  ASSERT_TRUE(products.ok) << products.json;
  auto parsed = nlohmann::ordered_json::parse(products.json);
  ASSERT_TRUE(parsed.is_array());
  for (const auto& p : parsed) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // Every row carries the same keys, in the order the page reads them.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"product_slug", "product_name", "kind", "latest_version", "latest_released_at",
                                        "release_notes_md", "latest_download_sizes", "download_size"}));
  }

  ASSERT_TRUE(auth->sign_out());
  // Without a session, each command answers the session_expired kind with the ended-session
  // message as JSON.
  EXPECT_EQ(call("profile").json, std::string(R"({"kind":"session_expired","message":")") + kEnded + "\"}");
  server->clear_requests();
  EXPECT_EQ(call("list_products").json, std::string(R"({"kind":"session_expired","message":")") + kEnded + "\"}");
  // The listing fails before its claim is sent, so nothing reaches the backend.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace hub::test
