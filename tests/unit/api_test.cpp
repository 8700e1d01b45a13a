/*
 * Checks the account API's pure parts: how a failed response's status and body become an error
 * kind and message, how queries are form-encoded, and how product and profile bodies are read and
 * written back as JSON. The last two tests build an `Auth` from an in-memory keychain to check
 * that nothing is sent when signed out, and what headers a backend request carries.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include "api/products.h"
#include "api/profile.h"
#include "support/fake_platform.h"

namespace hub::api {
namespace {

constexpr const char* kEnded = "Your session has ended. Please sign in again.";
constexpr const char* kCannotRead =
    "Your account cannot read that. This is a problem on our side \xE2\x80\x94 please contact support.";
constexpr const char* kForbidden = "Your account is not allowed to see that. If this looks wrong, contact support.";
constexpr const char* kTrouble = "KAVRO Labs is having trouble right now. Try again shortly.";
constexpr const char* kTooMany = "Too many requests. Give it a moment and try again.";

TEST(ClassifyApiFailure, follows_the_table) {
  // Rules shown by the table. A 401 whose "code" is a string starting with "42" is a server fault;
  // any other 401 means the session ended. 403, 429 and 500–599 have fixed messages, and 600 falls
  // through to the status number. Other failures quote "message", or else "hint" when the message
  // is missing or null, keeping an empty message. A body that is empty, not JSON, has trailing
  // text, repeats a key, or has a non-string code falls back to the status number.
  struct Case {
    uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {401, R"({"code":"42501","message":"permission denied for view v_my_products"})", ErrorKind::server, kCannotRead},
      {401, R"({"code":"42"})", ErrorKind::server, kCannotRead},
      {401, R"({"code":"4"})", ErrorKind::session_expired, kEnded},
      {401, R"({"code":"PGRST301","message":"JWT expired"})", ErrorKind::session_expired, kEnded},
      {401, R"({"message":"no code"})", ErrorKind::session_expired, kEnded},
      {401, R"({"code":42501})", ErrorKind::session_expired, kEnded},
      {401, "", ErrorKind::session_expired, kEnded},
      {403, R"({"code":"42501","message":"m"})", ErrorKind::server, kForbidden},
      {429, R"({"message":"m"})", ErrorKind::server, kTooMany},
      {500, "", ErrorKind::server, kTrouble},
      {503, R"({"message":"m"})", ErrorKind::server, kTrouble},
      {599, "<html>", ErrorKind::server, kTrouble},
      {600, "", ErrorKind::server, "Could not load your products (status 600)."},
      {400, R"({"message":"bad filter","hint":"use eq"})", ErrorKind::server,
       "Could not load your products (bad filter)."},
      {400, R"({"hint":"use eq"})", ErrorKind::server, "Could not load your products (use eq)."},
      {400, R"({"message":null,"hint":"use eq"})", ErrorKind::server, "Could not load your products (use eq)."},
      {400, R"({"message":"","hint":"use eq"})", ErrorKind::server, "Could not load your products ()."},
      {400, "", ErrorKind::server, "Could not load your products (status 400)."},
      {400, "not json", ErrorKind::server, "Could not load your products (status 400)."},
      {400, R"({"message":"a"} trailing)", ErrorKind::server, "Could not load your products (status 400)."},
      {400, R"({"message":"a","message":"b"})", ErrorKind::server, "Could not load your products (status 400)."},
      {404, "<html><body>Not found</body></html>", ErrorKind::server, "Could not load your products (status 404)."},
      {409, R"({"code":23505,"message":"duplicate"})", ErrorKind::server, "Could not load your products (status 409)."},
      {409, R"({"code":"23505","message":"duplicate","details":"x"})", ErrorKind::server,
       "Could not load your products (duplicate)."},
  };
  // Each failure is reported with the case's status and body, so one wrong row is easy to find.
  for (const auto& c : cases) {
    HubError e = classify_api_failure(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

TEST(FormQuery, encodes_as_a_form) {
  // In these cases letters, digits, '*', '.', '-' and '_' pass through unchanged. A space becomes
  // '+', and ',', '~' and '/' are percent-encoded, as is each byte of a UTF-8 character (é becomes
  // %C3%A9).
  EXPECT_EQ(form_query({{"select", "*"}, {"order", "product_name.asc"}}), "select=*&order=product_name.asc");
  EXPECT_EQ(form_query({{"select", "email,full_name"}, {"limit", "1"}}), "select=email%2Cfull_name&limit=1");
  EXPECT_EQ(form_encode("a b~c/d\xC3\xA9-_."), "a+b%7Ec%2Fd%C3%A9-_.");
  // An empty list gives an empty string, with no '?' or '&'.
  EXPECT_EQ(form_query({}), "");
}

// A full row plus an "extra" key the reader does not know.
const char* kFullRow = R"({"product_slug":"kavro","product_name":"Kavro","kind":"instrument","latest_version":"2.4.1",
  "latest_released_at":"2026-01-14T10:00:00+00:00","release_notes_md":"notes",
  "latest_download_sizes":{"macos":187432960,"windows":201326592},"download_size":5,"extra":[1,2]})";

TEST(Products, a_row_is_written_with_every_key_in_order) {
  auto products = read_products(std::string("[") + kFullRow + "]");
  ASSERT_TRUE(products) << products.error();
  ASSERT_EQ(products->size(), 1u);
  // Writing back drops "extra" and emits every known key in a fixed order, whatever order the body
  // had.
  EXPECT_EQ(json::dump_compact((*products)[0].to_json()),
            R"({"product_slug":"kavro","product_name":"Kavro","kind":"instrument","latest_version":"2.4.1",)"
            R"("latest_released_at":"2026-01-14T10:00:00+00:00","release_notes_md":"notes",)"
            R"("latest_download_sizes":{"macos":187432960,"windows":201326592},"download_size":5})");

  // A row with only the required keys; the missing keys come back below as null, except the sizes,
  // which become an empty object.
  auto sparse =
      read_products(R"([{"product_slug":"a","product_name":"A","kind":"preset_pack","latest_version":null}])");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(json::dump_compact((*sparse)[0].to_json()),
            R"({"product_slug":"a","product_name":"A","kind":"preset_pack","latest_version":null,)"
            R"("latest_released_at":null,"release_notes_md":null,"latest_download_sizes":{},"download_size":null})");
}

TEST(Products, reading_accepts_and_refuses) {
  using namespace std::string_literals;
  // Rules shown by the table. The body must be one JSON list with nothing before or after it, not
  // even a byte-order mark or a NUL. Each row needs string product_slug, product_name and kind.
  // latest_version must be a string or null. Sizes must form an object of non-negative whole
  // numbers that fit in 64 bits. A known key may not repeat, and unknown keys are skipped, though
  // a number out of range is refused even there. A row written as an array takes its fields by
  // position, three to eight of them.
  struct Case {
    std::string body;
    bool readable;
  } cases[] = {
      {"[]", true},
      {" [ ] \n", true},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","download_size":null}])", true},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{}}])", true},
      {R"({"product_slug":"a","product_name":"A","kind":"k"})", false},  // an object, not a list
      {R"([{"product_slug":"a","product_name":"A"}])", false},           // no kind
      {R"([{"product_slug":"a","product_name":null,"kind":"k"}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_version":2}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":null}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":[1]}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{"macos":-1}}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{"macos":1.5}}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{"macos":"1"}}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{"macos":18446744073709551616}}])",
       false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","download_size":"big"}])", false},
      {R"([{"product_slug":"a","product_slug":"b","product_name":"A","kind":"k"}])", false},
      {R"([{"Product_Slug":"a","product_name":"A","kind":"k"}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k"}, 5])", false},
      {R"([] x)", false},
      {"", false},
      // Keys a row does not read are skipped whatever their value, repeats inside it included.
      {R"([{"product_slug":"a","product_name":"A","kind":"k","extra":{"a":1,"a":2}},)"
       R"({"product_slug":"b","product_name":"B","kind":"k","extra":1,"extra":[{"c":1,"c":1}]}])",
       true},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_version":"1","latest_version":"1"}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","latest_download_sizes":{"macos":1,"macos":2}}])", false},
      {R"([{"product_slug":"a","product_name":"A","kind":"k","extra":1e400}])", false},
      {"[]\0x"s, false},
      {"\xEF\xBB\xBF[]", false},
      // A row may be written as the array of its fields.
      {R"([["a","A","k"],["b","B","k",null,null,null,{"macos":5},null]])", true},
      {R"([["a","A"]])", false},
      {R"([["a","A","k",null,null,null,{},null,"ninth"]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_products(c.body).has_value(), c.readable) << c.body;
  // A seven-field array row: fields map in the order of the JSON keys, and the missing eighth,
  // download_size, comes out null.
  auto rows = read_products(R"([["b","B","k","1.0",null,"n",{"macos":5}]])");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(json::dump_compact((*rows)[0].to_json()),
            R"({"product_slug":"b","product_name":"B","kind":"k","latest_version":"1.0","latest_released_at":null,)"
            R"("release_notes_md":"n","latest_download_sizes":{"macos":5},"download_size":null})");
}

TEST(Profile, reads_the_first_row) {
  struct Case {
    std::string body;
    // Read as: a value means the profile's expected JSON, and no value means the read fails with
    // the message in `error`.
    std::optional<std::string> json;  // none: the error below
    std::string error;
  } cases[] = {
      {R"([{"email":"a@b.test","full_name":"Dana Demo","id":"x"}])", R"({"email":"a@b.test","full_name":"Dana Demo"})",
       ""},
      {R"([{"email":"a@b.test","full_name":null}])", R"({"email":"a@b.test","full_name":null})", ""},
      {R"([{"email":"a@b.test"}])", R"({"email":"a@b.test","full_name":null})", ""},
      {R"([{"email":"a@b.test","full_name":""}])", R"({"email":"a@b.test","full_name":""})", ""},
      {R"([{"email":"first@b.test"},{"email":"second@b.test"}])", R"({"email":"first@b.test","full_name":null})", ""},
      {R"([{"email":"first@b.test"},{"full_name":"x"}])", std::nullopt, "Could not read your account details."},
      {R"([{"email":null}])", std::nullopt, "Could not read your account details."},
      {R"([{"full_name":"x"}])", std::nullopt, "Could not read your account details."},
      {R"([{"email":"a","full_name":3}])", std::nullopt, "Could not read your account details."},
      {R"({"email":"a@b.test"})", std::nullopt, "Could not read your account details."},
      {"", std::nullopt, "Could not read your account details."},
      {"[]", std::nullopt, "Your account details could not be found."},
      {R"([["a@b.test","Dana Demo"]])", R"({"email":"a@b.test","full_name":"Dana Demo"})", ""},
      {R"([{"email":"a@b.test","id":1,"id":{"x":1,"x":2}}])", R"({"email":"a@b.test","full_name":null})", ""},
      {R"([{"email":"a@b.test","email":"b@b.test"}])", std::nullopt, "Could not read your account details."},
      // Found by fuzzing: the e-mail already read must not leak when the name fails.
      {R"([{"email":"a@b.test","full_name":"x","full_name":"y"}])", std::nullopt,
       "Could not read your account details."},
      {R"([{"email":"a@b.test","full_name":-1e400}])", std::nullopt, "Could not read your account details."},
  };
  // Only the first row is kept, yet each row must still read: a later row without an e-mail fails
  // the whole body. An empty list gets its own "could not be found" message.
  for (const auto& c : cases) {
    auto profile = read_profile(c.body);
    if (c.json) {
      ASSERT_TRUE(profile) << c.body;
      EXPECT_EQ(json::dump_compact(profile->to_json()), *c.json);
    } else {
      ASSERT_FALSE(profile) << c.body;
      // Both failure messages are server-kind errors.
      EXPECT_EQ(profile.error(), HubError::server(c.error));
    }
  }
}

TEST(SendAuthorized, not_signed_in_builds_nothing) {
  test::MemoryKeychain keychain;
  auth::Auth::Options options;
  options.backend = http::BackendSettings{"https://api.kavrohub.test", "k", "", "127.0.0.1:1"};
  auto auth = auth::Auth::create(keychain, options).value();
  int built = 0;
  // The builder is given a token, and it counts its calls so the test can check that none are made
  // without one.
  auto answer = send_authorized(*auth, [&](const std::string&) {
    ++built;
    return http::Request{};
  });
  ASSERT_FALSE(answer);
  // With no session the answer is the session-ended error before any request is built. The two API
  // calls below then fail with that same kind.
  EXPECT_EQ(answer.error(), HubError::make(ErrorKind::session_expired, kEnded));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(list_products(*auth).error().kind(), ErrorKind::session_expired);
  EXPECT_EQ(profile(*auth).error().kind(), ErrorKind::session_expired);
}

TEST(BackendRequest, carries_the_bearer_and_a_content_type_only_with_a_body) {
  test::MemoryKeychain keychain;
  auth::Auth::Options options;
  options.backend = http::BackendSettings{"https://api.kavrohub.test", "k", "", ""};
  auto auth = auth::Auth::create(keychain, options).value();
  // The query pairs are form-encoded onto the URL after '?'. With no body, Authorization is the
  // only header.
  auto get = backend_request(*auth, http::Method::get, "/rest/v1/accounts", {{"limit", "1"}}, "tok");
  EXPECT_EQ(get.url, "https://api.kavrohub.test/rest/v1/accounts?limit=1");
  ASSERT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.headers[0].name, "Authorization");
  EXPECT_EQ(get.headers[0].value, "Bearer tok");
  EXPECT_FALSE(get.body);
  // An empty query adds no '?'. A body adds a second header with the JSON content type and is
  // carried as given.
  auto post = backend_request(*auth, http::Method::post, "/rest/v1/rpc/x", {}, "tok", "{}");
  EXPECT_EQ(post.url, "https://api.kavrohub.test/rest/v1/rpc/x");
  ASSERT_EQ(post.headers.size(), 2u);
  EXPECT_EQ(post.headers[1].value, "application/json");
  EXPECT_EQ(post.body, "{}");
}

}  // namespace
}  // namespace hub::api
