// The development backend answered over real TLS, as the Hub reaches it. The Hub's own
// integration tests exercise it much further; these pin its contract with them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "devbackend/server.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The account most cases sign in with; the data file given by DEVBACKEND_TEST_DATA must hold it
// with this password.
constexpr const char* kDemo = "demo@kavrolabs.test";
constexpr const char* kDemoPassword = "kavro-demo-2026";

// Hashes with OpenSSL's one-shot SHA256 rather than through the backend, so a hash the backend
// reports is checked against an independent computation.
std::string sha256_hex(const std::string& data) {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char c : md) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class DevBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test name, so no two tests, in one process
    // or in parallel ones, share packages or a sessions file.
    dir_ = fs::temp_directory_path() / ("devbackend-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "packages");
    // A fixed seed gives the same package bytes in every run; each file is 300 * 1024 + 17 =
    // 307217 bytes and is kept in files_ to compare downloads, sizes and hashes against.
    std::mt19937 random(42);
    // Products whose release names a file not written here get no_artifact tickets, which the
    // ticket tests rely on.
    for (const char* name :
         {"Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg", "Merlox-1.8.0.pkg", "Merlox-Factory-Library-1.3.0.pkg",
          "Merlox-Factory-Unmarked-1.3.1.pkg", "Dust-Tapes-1.0.0.pkg"}) {
      std::string bytes(300 * 1024 + 17, '\0');
      for (auto& b : bytes) b = static_cast<char>(random());
      std::ofstream(dir_ / "packages" / name, std::ios::binary) << bytes;
      files_[name] = bytes;
    }
    start();
  }

  // Stops the running server, if any, and starts another on the same packages; returns what it
  // wrote to standard error while starting.
  std::string start(const fs::path& sessions_file = {}) {
    // The old server is destroyed first, which stops it and joins its thread, so it cannot write
    // the sessions file while the new one reads it.
    server_.reset();
    devbackend::Options options;
    options.certs_dir = DEVBACKEND_TEST_CERTS;
    options.data_file = DEVBACKEND_TEST_DATA;
    options.packages_dir = dir_ / "packages";
    options.sessions_file = sessions_file;
    ::testing::internal::CaptureStderr();
    auto server = devbackend::Server::start(options);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, because this helper returns a value; on failure server_ stays
    // empty.
    EXPECT_TRUE(server) << server.error();
    if (server) server_ = std::move(*server);
    return said;
  }

  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<httplib::SSLClient> client() {
    // A new client for every request, connecting to the loopback port and verifying the server
    // certificate against the test CA.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    c->set_ca_cert_path((fs::path(DEVBACKEND_TEST_CERTS) / "ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  httplib::Result post(const std::string& target, const Json& body, const std::string& token = "",
                       bool with_key = true) {
    // with_key set to false leaves out the apikey header, so the gateway refusal can be reached.
    httplib::Headers headers;
    if (with_key) headers.emplace("apikey", devbackend::kDevApiKey);
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client()->Post(target.c_str(), headers, body.dump(), "application/json");
  }

  httplib::Result get(const std::string& target, const std::string& token) {
    httplib::Headers headers{{"apikey", devbackend::kDevApiKey}};
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client()->Get(target.c_str(), headers);
  }

  Json sign_in(const std::string& email, const std::string& password) {
    auto res = post("/auth/v1/token?grant_type=password", Json{{"email", email}, {"password", password}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  }

  // The status of a refresh grant with `refresh_token`, and its answer.
  std::pair<int, Json> refresh(const Json& refresh_token) {
    auto res = post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refresh_token}});
    EXPECT_TRUE(res);
    // A transport failure gives status 0 and a null body, which every comparison in the tests then
    // fails.
    return res ? std::pair{res->status, Json::parse(res->body)} : std::pair{0, Json()};
  }

  Json ticket(const std::string& token, const std::string& slug, int expected_status = 200) {
    // The platform is always macos here; the body is parsed even for an unexpected status, so a
    // refusal can be checked by its reason.
    auto res = post("/functions/v1/download", Json{{"platform", "macos"}, {"product_slug", slug}}, token);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << res->body;
    return Json::parse(res->body);
  }

  // The ticket address on the public host, fetched from the loopback port without credentials.
  httplib::Result fetch(const Json& ticket) {
    // The ticket names the public host; its path and query are sent to the loopback port with no
    // apikey or Authorization header, since dispatch answers storage paths before the key check.
    const std::string url = ticket["url"];
    const std::string prefix = "https://api.kavrohub.test";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return client()->Get(url.substr(prefix.size()).c_str());
  }

  fs::path dir_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<devbackend::Server> server_;
};

}  // namespace

TEST_F(DevBackend, password_grant_refusals_and_rotating_refresh_tokens) {
  // The gateway refuses a request without apikey before the auth service sees it.
  auto no_key =
      post("/auth/v1/token?grant_type=password", Json{{"email", kDemo}, {"password", kDemoPassword}}, "", false);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->status, 401);
  EXPECT_TRUE(Json::parse(no_key->body).contains("message"));

  struct Case {
    const char* email;
    const char* password;
    const char* error_code;
  };
  // Each refusal is 400 with an error_code: a wrong password, an unknown address, the right
  // password with a leading space, which shows that nothing is trimmed, and an account whose
  // address is not confirmed.
  for (const Case& c : {Case{kDemo, "wrong", "invalid_credentials"},
                        Case{"nobody@kavrolabs.test", kDemoPassword, "invalid_credentials"},
                        Case{kDemo, " kavro-demo-2026", "invalid_credentials"},
                        Case{"unconfirmed@kavrolabs.test", "kavro-unconfirmed-2026", "email_not_confirmed"}}) {
    auto res = post("/auth/v1/token?grant_type=password", Json{{"email", c.email}, {"password", c.password}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.email;
    EXPECT_EQ(Json::parse(res->body)["error_code"], c.error_code) << c.email << " / " << c.password;
  }

  const Json first = sign_in(kDemo, kDemoPassword);
  // With default options an access token lasts 3600 seconds.
  EXPECT_EQ(first["expires_in"], 3600);
  EXPECT_EQ(first["user"]["email"], kDemo);
  EXPECT_TRUE(first["user"]["email_confirmed_at"].is_string());
  EXPECT_FALSE(first["user"]["id"].get<std::string>().empty());

  auto refreshed = post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", first["refresh_token"]}});
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200);
  const Json second = Json::parse(refreshed->body);
  // A refresh rotates both tokens; the refresh token just used is then refused as already used.
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);

  auto reused = post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", first["refresh_token"]}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 400);
  EXPECT_EQ(Json::parse(reused->body)["error_code"], "refresh_token_already_used");

  // A plain logout ends the session, so its latest refresh token is refused too.
  auto logout = post("/auth/v1/logout", Json::object(), second["access_token"]);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 204);
  auto after_logout = post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", second["refresh_token"]}});
  ASSERT_TRUE(after_logout);
  EXPECT_EQ(after_logout->status, 400);

  // Only the access lifetime changes, and tokens issued afterwards report it in expires_in.
  server_->set_lifetimes(90, std::nullopt);
  EXPECT_EQ(sign_in(kDemo, kDemoPassword)["expires_in"], 90);
}

TEST_F(DevBackend, sessions_kept_in_a_file_outlive_a_restart_with_their_expiry) {
  const fs::path file = dir_ / "run" / "sessions.json";
  fs::create_directories(file.parent_path());
  // The first start finds no file and says so, rather than setting anything aside.
  EXPECT_NE(start(file).find("no sessions kept in " + file.string() + " yet; starting with none"), std::string::npos);
  // Four sessions: one left alone, one whose refresh token is rotated once, one ended by
  // revocation, and one of the second account whose access token is forced to expire. Ended
  // sessions are still written, which is why four are read back below.
  const Json demo = sign_in(kDemo, kDemoPassword);
  const Json rotated = sign_in(kDemo, kDemoPassword);
  const Json rotated_next = refresh(rotated["refresh_token"]).second;
  const Json ended = sign_in(kDemo, kDemoPassword);
  ASSERT_TRUE(server_->revoke_refresh_token(ended["refresh_token"].get<std::string>()));
  const Json second = sign_in("second@kavrolabs.test", "kavro-second-2026");
  EXPECT_EQ(server_->expire_access_tokens("second@kavrolabs.test"), 1);
  // write_file_atomically creates the file with mode 0600, so only its owner can read or write it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The file names the tokens by their hashes only: none of them could be used from it.
  {
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Json* granted : {&demo, &rotated, &rotated_next, &second}) {
      for (const char* key : {"access_token", "refresh_token"}) {
        EXPECT_EQ(kept.find((*granted)[key].get<std::string>()), std::string::npos) << key;
      }
    }
  }

  EXPECT_NE(start(file).find("4 sessions read from " + file.string()), std::string::npos);
  const std::string list = "/rest/v1/v_my_products?select=product_slug";
  // The access token keeps its issued expiry across the restart, so it still works, while the
  // forced expiry of the second account's token still holds.
  auto still_valid = get(list, demo["access_token"]);
  ASSERT_TRUE(still_valid);
  EXPECT_EQ(still_valid->status, 200);
  auto expired = get(list, second["access_token"]);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(Json::parse(expired->body)["message"], "JWT expired");

  const auto [status, renewed] = refresh(demo["refresh_token"]);
  ASSERT_EQ(status, 200) << renewed.dump();
  EXPECT_EQ(renewed["user"]["email"], kDemo);
  // A refresh token used before the restart stays used, its successor still works, and the revoked
  // session's token is gone.
  EXPECT_EQ(refresh(rotated["refresh_token"]).second["error_code"], "refresh_token_already_used");
  EXPECT_EQ(refresh(rotated_next["refresh_token"]).first, 200);
  EXPECT_EQ(refresh(ended["refresh_token"]).second["error_code"], "refresh_token_not_found");

  // A token granted after the restart outlives the next one too; a reset forgets them all.
  EXPECT_NE(start(file).find("sessions read from"), std::string::npos);
  // A token granted after one restart is saved like the others and survives the next one.
  EXPECT_EQ(refresh(renewed["refresh_token"]).first, 200);
  // reset rewrites the file with no sessions, so the server started after it knows none.
  ASSERT_TRUE(server_->reset());
  start(file);
  EXPECT_EQ(refresh(second["refresh_token"]).second["error_code"], "refresh_token_not_found");

  // Without the file the sessions live as long as the process, as they always did.
  const Json unkept = sign_in(kDemo, kDemoPassword);
  start();
  // Without a sessions file the new server starts empty, so the token from the previous run is
  // refused.
  EXPECT_EQ(refresh(unkept["refresh_token"]).first, 400);
}

// Each way a session ends is in the file as soon as it is answered: a backend restarted right
// after it refuses the session's refresh token, and keeps the sessions it did not end.
TEST_F(DevBackend, a_session_ended_before_a_restart_stays_ended_after_it) {
  using End = std::function<void(const Json& ended, const Json& sibling)>;
  const auto logout = [this](const char* target, const Json& bearer) {
    auto res = post(target, Json::object(), bearer["access_token"]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << res->body;
  };
  // Admin operations are posted without apikey, as dispatch answers admin paths before the key
  // check; the answer must equal the given JSON exactly.
  const auto admin = [this](const char* operation, const Json& body, const Json& answer) {
    auto res = client()->Post(operation, body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Json::parse(res->body), answer);
  };
  struct Case {
    const char* name;
    End end;
    bool sibling_ends;  // the account's other session ends with it
  };
  // scope=local ends only the session whose access token is sent; scope=others ends the account's
  // other sessions, so it is sent with the sibling's token to end the first session. Revoking the
  // account's sessions ends exactly two, the only sessions of that account on a fresh file.
  const Case cases[] = {
      {"sign-out", [&](const Json& s, const Json&) { logout("/auth/v1/logout", s); }, true},
      {"sign-out of this session", [&](const Json& s, const Json&) { logout("/auth/v1/logout?scope=local", s); },
       false},
      {"sign-out of the other sessions",
       [&](const Json&, const Json& sibling) { logout("/auth/v1/logout?scope=others", sibling); }, false},
      {"revoke of the refresh token",
       [&](const Json& s, const Json&) {
         EXPECT_TRUE(server_->revoke_refresh_token(s["refresh_token"].get<std::string>()));
       },
       false},
      {"revoke of the refresh token over the admin endpoint",
       [&](const Json& s, const Json&) {
         admin("/__admin/revoke-refresh-token", Json{{"refresh_token", s["refresh_token"]}}, Json{{"revoked", true}});
       },
       false},
      {"revoke of the account's sessions",
       [&](const Json&, const Json&) { EXPECT_EQ(server_->revoke_sessions(kDemo), 2); }, true},
      {"revoke of the account's sessions over the admin endpoint",
       [&](const Json&, const Json&) {
         admin("/__admin/revoke-sessions", Json{{"email", kDemo}}, Json{{"count", 2}});
       },
       true},
  };
  const fs::path file = dir_ / "sessions.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, so sessions left by earlier cases cannot change the counts.
    fs::remove(file);
    start(file);
    // The session that ends has had its refresh token rotated once, so that it is not the
    // session's first token that must be refused.
    const Json ended = refresh(sign_in(kDemo, kDemoPassword)["refresh_token"]).second;
    const Json sibling = sign_in(kDemo, kDemoPassword);
    const Json other_account = sign_in("second@kavrolabs.test", "kavro-second-2026");
    c.end(ended, sibling);

    // The restart reads back only what ending the session wrote to the file, since nothing else is
    // requested in between.
    start(file);
    EXPECT_EQ(refresh(ended["refresh_token"]).second.value("error_code", ""), "refresh_token_not_found");
    const auto [sibling_status, sibling_answer] = refresh(sibling["refresh_token"]);
    if (c.sibling_ends) {
      EXPECT_EQ(sibling_answer.value("error_code", ""), "refresh_token_not_found");
    } else {
      EXPECT_EQ(sibling_status, 200) << sibling_answer.dump();
    }
    // No case touches the other account's session.
    EXPECT_EQ(refresh(other_account["refresh_token"]).first, 200);
  }
}

TEST_F(DevBackend, an_unreadable_sessions_file_starts_empty_and_is_set_aside) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: a folder stands in the file's place
    const char* why;
  };
  const Case cases[] = {
      {"not JSON", "{\"sessions\": {", "not a JSON object"},
      {"cut short of a part", R"({"sessions": {}, "access_tokens": {}})", "\"refresh_tokens\" must be an object"},
      {"a mistyped field",
       R"({"sessions": {"s1": {"account_id": 7, "ended": false}}, "access_tokens": {}, "refresh_tokens": {}})",
       "sessions \"s1\": \"account_id\" must be text"},
      {"a folder", nullptr, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "sessions.json";
    // remove_all, because an earlier case leaves a file or a folder in either place, and renaming
    // onto an existing folder would fail.
    fs::remove_all(file);
    fs::remove_all(dir_ / "sessions.json.unreadable");
    if (c.text) {
      std::ofstream(file) << c.text;
    } else {
      // A folder with content: opening it succeeds but reading fails with EISDIR, which is not a
      // missing file, so it is set aside like bad text.
      fs::create_directories(file / "inside");
    }
    const std::string said = start(file);
    // The message gives the reason and the new name, the old path with .unreadable appended.
    EXPECT_NE(said.find("cannot read the sessions in " + file.string() + " (" + c.why +
                        "); starting with none, it is kept as " + file.string() + ".unreadable"),
              std::string::npos)
        << said;
    ASSERT_TRUE(server_);
    if (c.text) {
      std::ifstream aside(dir_ / "sessions.json.unreadable");
      // The set-aside copy holds the text exactly as written.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.text);
    } else {
      EXPECT_TRUE(fs::is_directory(dir_ / "sessions.json.unreadable" / "inside"));
    }
    // The server serves, and keeps its new sessions in the file's place.
    const Json session = sign_in(kDemo, kDemoPassword);
    start(file);
    EXPECT_EQ(refresh(session["refresh_token"]).first, 200);
  }
}

TEST_F(DevBackend, rest_answers_only_the_bearers_rows_and_honours_the_query) {
  const std::string demo = sign_in(kDemo, kDemoPassword)["access_token"];
  // Sorted by product name ascending, so the order of the list is fixed.
  const std::string list = "/rest/v1/v_my_products?select=*&order=product_name.asc";
  auto slugs = [&](const std::string& token) {
    auto res = get(list, token);
    EXPECT_TRUE(res && res->status == 200);
    std::vector<std::string> out;
    for (const auto& row : Json::parse(res->body)) out.push_back(row["product_slug"]);
    return out;
  };
  EXPECT_EQ(slugs(demo), (std::vector<std::string>{"glasshouse_pianos", "kavro", "kavro_night_circuits", "merlox",
                                                   "merlox_starter_presets", "orbit_drums"}));
  // After the claim RPC a product that sorts before all the others heads the list.
  auto claim = post("/rest/v1/rpc/rpc_claim_pending_purchases_v2", Json::object(), demo);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
  EXPECT_EQ(slugs(demo).front(), "dust_tapes");

  const Json rows = Json::parse(get(list, demo)->body);
  for (const auto& row : rows) {
    // Every row has a latest_download_sizes object whose per-platform size is the package's byte
    // count; a product with no release has a null version and an empty object.
    EXPECT_TRUE(row["latest_download_sizes"].is_object()) << row.dump();
    if (row["product_slug"] == "kavro") {
      EXPECT_EQ(row["latest_download_sizes"]["macos"], files_["Kavro-2.4.1.pkg"].size());
      EXPECT_EQ(row["latest_version"], "2.4.1");
    }
    if (row["product_slug"] == "orbit_drums") {
      EXPECT_TRUE(row["latest_version"].is_null());
      EXPECT_TRUE(row["latest_download_sizes"].empty());
    }
  }

  const std::string second = sign_in("second@kavrolabs.test", "kavro-second-2026")["access_token"];
  EXPECT_EQ(slugs(second), (std::vector<std::string>{"glasshouse_pianos", "tidal_bass"}));

  // %2C is a comma, so two columns are selected; limit=1 keeps one row, and each account sees only
  // its own, with a missing name as null.
  auto profile = get("/rest/v1/accounts?select=email%2Cfull_name&limit=1", demo);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->body, R"([{"email":"demo@kavrolabs.test","full_name":"Dana Demo"}])");
  EXPECT_EQ(get("/rest/v1/accounts?select=email%2Cfull_name&limit=1", second)->body,
            R"([{"email":"second@kavrolabs.test","full_name":null}])");

  auto bad_column = get("/rest/v1/v_my_products?select=nope", demo);
  // An unknown column in select is refused with 400.
  EXPECT_EQ(bad_column->status, 400);
  EXPECT_EQ(Json::parse(bad_column->body)["code"], "42703");

  // No token and an unknown token both get 401 but are told apart by their codes.
  auto anonymous = get(list, "");
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(Json::parse(anonymous->body)["code"], "42501");
  auto unknown = get(list, "not-a-token");
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(Json::parse(unknown->body)["code"], "PGRST301");
  // 3601 seconds is one past the 3600-second lifetime, so the same token is now expired, and the
  // answer carries all four error fields.
  server_->advance_clock(std::chrono::seconds(3601));
  auto expired = get(list, demo);
  EXPECT_EQ(expired->status, 401);
  const Json error = Json::parse(expired->body);
  for (const char* key : {"code", "details", "hint", "message"}) EXPECT_TRUE(error.contains(key)) << key;
}

TEST_F(DevBackend, tickets_point_at_files_served_without_credentials) {
  const std::string demo = sign_in(kDemo, kDemoPassword)["access_token"];
  const Json kavro = ticket(demo, "kavro");
  const std::string& file = files_["Kavro-2.4.1.pkg"];
  // The ticket's size and hash must match the bytes written in SetUp, checked with the test's own
  // SHA-256.
  EXPECT_EQ(kavro["byte_size"], file.size());
  EXPECT_EQ(kavro["sha256"], sha256_hex(file));
  EXPECT_EQ(kavro["version"], "2.4.1");
  EXPECT_EQ(kavro["component"], "plugin");
  auto body = fetch(kavro);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_TRUE(body->body == file);

  // Asking for the factory library component returns the library package under its own content
  // slug.
  auto factory = post("/functions/v1/download",
                      Json::parse(R"({"component":"factory_library","platform":"macos","product_slug":"merlox",)"
                                  R"("supports_factory_library":true})"),
                      demo);
  ASSERT_TRUE(factory);
  const Json library = Json::parse(factory->body);
  EXPECT_EQ(library["component"], "factory_library");
  EXPECT_EQ(library["content_slug"], "merlox_factory");
  EXPECT_EQ(library["sha256"], sha256_hex(files_["Merlox-Factory-Library-1.3.0.pkg"]));

  EXPECT_EQ(ticket(demo, "orbit_drums", 404)["reason"], "no_artifact");        // no release yet
  EXPECT_EQ(ticket(demo, "glasshouse_pianos", 404)["reason"], "no_artifact");  // package file missing
  // A product the account does not own is refused with reason not_owned.
  EXPECT_EQ(ticket(demo, "tidal_bass", 404)["reason"], "not_owned");
  auto no_token = post("/functions/v1/download", Json{{"platform", "macos"}, {"product_slug", "kavro"}});
  EXPECT_EQ(no_token->status, 401);

  // The clock moves past the ticket's lifetime, so the address that served the file now gets 400.
  server_->advance_clock(std::chrono::seconds(601));
  auto late = fetch(kavro);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
}

// The checks account owns Merlox but is handed the files of another catalogue product for it, so
// the card of Merlox reaches a factory library that the Hub refuses.
TEST_F(DevBackend, an_account_handed_another_products_files_gets_them_under_the_owned_slug) {
  // Both accounts ask for the factory library of the same owned slug.
  const Json factory_request =
      Json::parse(R"({"component":"factory_library","platform":"macos","product_slug":"merlox",)"
                  R"("supports_factory_library":true})");
  const std::string demo = sign_in(kDemo, kDemoPassword)["access_token"];
  const std::string checks = sign_in("checks@kavrolabs.test", "kavro-checks-2026")["access_token"];
  struct Case {
    // token refers to demo or checks, which outlive the array.
    const std::string& token;
    const char* library_file;
    const char* library_version;
  } cases[] = {
      {demo, "Merlox-Factory-Library-1.3.0.pkg", "1.3.0"},
      {checks, "Merlox-Factory-Unmarked-1.3.1.pkg", "1.3.1"},
  };
  // The two accounts get different library files and versions under the same slug, while the main
  // package is the same for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library_file);
    auto answer = post("/functions/v1/download", factory_request, c.token);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const Json library = Json::parse(answer->body);
    EXPECT_EQ(library["file_name"], c.library_file);
    EXPECT_EQ(library["version"], c.library_version);
    EXPECT_EQ(library["component"], "factory_library");
    EXPECT_EQ(library["content_slug"], "merlox_factory");
    EXPECT_EQ(library["sha256"], sha256_hex(files_[c.library_file]));
    auto body = fetch(library);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->body == files_[c.library_file]);
    EXPECT_EQ(ticket(c.token, "merlox")["file_name"], "Merlox-1.8.0.pkg");
  }

  // The product list shows Merlox as it is; the product whose files are handed out is not owned.
  auto rows = get("/rest/v1/v_my_products?select=*", checks);
  ASSERT_TRUE(rows);
  std::vector<std::string> listed;
  for (const auto& row : Json::parse(rows->body)) listed.push_back(row["product_slug"]);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "merlox"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "merlox_unmarked_factory"), listed.end());
  EXPECT_EQ(ticket(checks, "merlox_unmarked_factory", 404)["reason"], "not_owned");
}

TEST_F(DevBackend, scripted_answers_transfer_faults_and_the_request_log) {
  // Matched by method, path and a substring of the query, and served once: the sign-in right after
  // it succeeds.
  devbackend::ScriptedAnswer down;
  down.method = "POST";
  down.path = "/auth/v1/token";
  down.query_contains = "grant_type=password";
  down.status = 503;
  down.body = R"({"msg":"down"})";
  server_->script(down);
  auto failing = post("/auth/v1/token?grant_type=password", Json{{"email", kDemo}, {"password", kDemoPassword}});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 503);
  const std::string demo = sign_in(kDemo, kDemoPassword)["access_token"];

  // The admin endpoint scripts the same faults over HTTP.
  auto admin =
      client()->Post("/__admin/answers", R"({"path":"/rest/v1/v_my_products","status":401,"body":{"code":"PGRST301"}})",
                     "application/json");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 204);
  // An answer scripted over HTTP without a method matches GET too and is used once, so the second
  // request gets the real 200.
  EXPECT_EQ(get("/rest/v1/v_my_products", demo)->status, 401);
  EXPECT_EQ(get("/rest/v1/v_my_products", demo)->status, 200);
  // Header fields go out with the answer, so a test can move a request elsewhere.
  admin = client()->Post("/__admin/answers",
                         R"({"path":"/rest/v1/accounts","status":307,"headers":{"Location":"/rest/v1/x"}})",
                         "application/json");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 204);
  auto moved = get("/rest/v1/accounts", demo);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->get_header_value("Location"), "/rest/v1/x");
  // A header value that is not text is refused with 400.
  admin =
      client()->Post("/__admin/answers", R"({"path":"/x","status":307,"headers":{"Location":1}})", "application/json");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 400);

  using Mode = devbackend::TransferFault::Mode;
  // Builds a fault for a slug, an empty one matching every product, and lets adjust set the mode's
  // own fields.
  const auto fault = [](Mode mode, const char* slug, auto&& adjust) {
    devbackend::TransferFault f;
    f.mode = mode;
    f.product_slug = slug;
    adjust(f);
    return f;
  };
  const auto as_is = [](devbackend::TransferFault&) {};
  const std::string& file = files_["Kavro-2.4.1.pkg"];
  {
    server_->add_transfer_fault(fault(Mode::cut, "kavro", [](auto& f) { f.after_bytes = 1000; }));
    auto cut = fetch(ticket(demo, "kavro"));
    // Either a failed transfer or a short body passes.
    EXPECT_TRUE(!cut || cut->body.size() < file.size());
  }
  {
    server_->add_transfer_fault(fault(Mode::oversize, "", [](auto& f) { f.extra_bytes = 4096; }));
    auto more = fetch(ticket(demo, "kavro"));
    ASSERT_TRUE(more);
    // oversize sends the file plus extra_bytes, here 307217 + 4096 = 311313 bytes.
    EXPECT_EQ(more->body.size(), file.size() + 4096);
  }
  {
    server_->add_transfer_fault(fault(Mode::wrong_hash, "", as_is));
    const Json lying = ticket(demo, "kavro");
    // wrong_hash changes only the hash in the ticket, still 64 hex characters; the file served is
    // unchanged.
    EXPECT_NE(lying["sha256"], sha256_hex(file));
    EXPECT_EQ(lying["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(fetch(lying)->body == file);
  }
  {
    server_->add_transfer_fault(
        fault(Mode::redirect, "", [](auto& f) { f.location = "https://elsewhere.test/x.pkg"; }));
    auto moved = fetch(ticket(demo, "kavro"));
    ASSERT_TRUE(moved);
    // redirect answers the download with 302 and the given Location.
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "https://elsewhere.test/x.pkg");
  }
  // A fault for another product leaves this one's transfer whole.
  server_->add_transfer_fault(fault(Mode::cut, "merlox", as_is));
  EXPECT_TRUE(fetch(ticket(demo, "kavro"))->body == file);

  const auto log = server_->requests();
  // The password grant logged with 200 is the sign-in that followed the scripted 503.
  const auto grant = std::find_if(log.begin(), log.end(), [](const devbackend::ReceivedRequest& r) {
    return r.path == "/auth/v1/token" && r.status == 200;
  });
  ASSERT_NE(grant, log.end());
  // The query is kept without its '?', header names are looked up in lower case, and the body is
  // kept whole.
  EXPECT_EQ(grant->query, "grant_type=password");
  EXPECT_EQ(grant->header("apikey"), devbackend::kDevApiKey);
  EXPECT_EQ(Json::parse(grant->body)["email"], kDemo);
  auto over_http = client()->Get("/__admin/requests");
  ASSERT_TRUE(over_http);
  // Admin requests are never logged, so the count over HTTP equals the copy taken before it.
  EXPECT_EQ(Json::parse(over_http->body)["requests"].size(), log.size());
}

TEST_F(DevBackend, a_later_release_is_published_and_withdrawn_through_the_admin_endpoint) {
  const std::string demo = sign_in(kDemo, kDemoPassword)["access_token"];
  const auto kavro_row = [&] {
    auto res = get("/rest/v1/v_my_products?select=*", demo);
    EXPECT_TRUE(res && res->status == 200);
    for (const auto& row : res ? Json::parse(res->body) : Json::array()) {
      if (row["product_slug"] == "kavro") return row;
    }
    return Json();
  };
  const auto publish = [&](const Json& body) {
    return client()->Post("/__admin/publish", body.dump(), "application/json");
  };
  EXPECT_EQ(kavro_row()["latest_version"], "2.4.1");

  // Publishing a version whose package file exists answers 204 and changes both the listed latest
  // version and what tickets hand out.
  auto published = publish(Json{{"product_slug", "kavro"}, {"version", "2.5.0"}});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 204) << published->body;
  EXPECT_EQ(kavro_row()["latest_version"], "2.5.0");
  EXPECT_EQ(kavro_row()["latest_download_sizes"]["macos"], files_["Kavro-2.5.0.pkg"].size());
  const Json next = ticket(demo, "kavro");
  EXPECT_EQ(next["version"], "2.5.0");
  EXPECT_EQ(next["file_name"], "Kavro-2.5.0.pkg");
  EXPECT_EQ(next["sha256"], sha256_hex(files_["Kavro-2.5.0.pkg"]));

  // An unknown version or product gives 404 and a missing version 400, and none of them changes
  // the release that tickets hand out.
  EXPECT_EQ(publish(Json{{"product_slug", "kavro"}, {"version", "9.9.9"}})->status, 404);
  EXPECT_EQ(publish(Json{{"product_slug", "nothing"}, {"version", "1.0.0"}})->status, 404);
  EXPECT_EQ(publish(Json{{"product_slug", "kavro"}})->status, 400);
  EXPECT_EQ(ticket(demo, "kavro")["version"], "2.5.0");

  // The first release can be published again, and a reset brings it back too.
  ASSERT_TRUE(server_->publish("kavro", "2.4.1"));
  EXPECT_EQ(ticket(demo, "kavro")["version"], "2.4.1");
  // A version can be published without its package, after which tickets answer no_artifact.
  ASSERT_TRUE(server_->publish("merlox", "1.9.0"));
  EXPECT_EQ(ticket(demo, "merlox", 404)["reason"], "no_artifact");  // its package is not in this folder
  // reset reloads the catalog from the data file, which brings back the first releases.
  ASSERT_TRUE(server_->reset());
  EXPECT_EQ(ticket(sign_in(kDemo, kDemoPassword)["access_token"], "merlox")["version"], "1.8.0");
}
