/*
 * Tests text decoding by the charset named in a Content-Type, the turning of backend settings into
 * client options and a connect-to override, and how Client::send reports failures. A refused
 * connection comes back as a connect-class failure that maps to the offline kind, plain http is
 * refused, and a process-wide cancellation ends a stalled transfer and refuses every later one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "build_config.h"
#include "http/charset.h"
#include "http/client.h"
#include "support/fake_platform.h"
#include "support/processes.h"

namespace hub::http {
namespace {

// The charset name is lowercased and the parameter name matches in any case. Quotes are stripped,
// other parameters may come first, and a bare charset with no value yields none.
TEST(Charset, is_read_from_the_content_type) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  } cases[] = {
      {"application/json", std::nullopt},
      {"application/json; charset=utf-8", "utf-8"},
      {"text/plain;charset=ISO-8859-1", "iso-8859-1"},
      {"text/plain; format=flowed; Charset=\"windows-1252\"", "windows-1252"},
      {"text/plain; charset", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of(c.content_type), c.charset) << c.content_type;
}

// With no Content-Type or no charset the body is read as UTF-8, and bytes that do not decode are
// replaced while the text around them is kept.
TEST(Charset, decodes_the_body_and_replaces_what_does_not_decode) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"a\xFF"
       "b",
       "application/json; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xFF"
       "b",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},
      // A charset nobody knows is read as UTF-8.
      {"caf\xC3\xA9", "text/plain; charset=x-unknown-42", "caf\xC3\xA9"},
      // Shift_JIS with a broken lead byte at the end.
      {"\x82\xA0\x82", "text/plain; charset=shift_jis", "\xE3\x81\x82\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.body, c.content_type), c.text) << c.body;
  }
}

TEST(BackendSettings, connects_the_backend_host_to_the_development_address) {
  BackendSettings settings{"https://api.kavrohub.test", "key", "", ""};
  // With no development address there is no override, so the real host is resolved normally.
  EXPECT_TRUE(settings.connect_to().empty());
  settings.address = "127.0.0.1:4443";
  // The base URL has no port, so https gives 443, and the override takes the form
  // host:port:address:port.
  EXPECT_EQ(settings.connect_to(), std::vector<std::string>{"api.kavrohub.test:443:127.0.0.1:4443"});

  // The API key travels as the only extra header, named apikey.
  Options options = backend_client_options(settings);
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(20));
  EXPECT_EQ(options.max_redirects, 10);
  EXPECT_EQ(options.user_agent, "KAVRO-Hub/0.1.11");
  ASSERT_EQ(options.headers.size(), 1u);
  EXPECT_EQ(options.headers[0].name, "apikey");
  EXPECT_EQ(options.headers[0].value, "key");
}

TEST(BackendSettings, a_development_build_takes_the_address_from_the_environment) {
  test::FakeEnvironment env;
  env.set("HUB_DEV_BACKEND_ADDRESS", "127.0.0.1:5555");
  // The address is read from the given environment object, not from the process.
  BackendSettings settings = BackendSettings::for_this_build(env);
  EXPECT_EQ(settings.base_url, build::kBackendUrl);
  EXPECT_EQ(settings.api_key, build::kBackendApiKey);
  // Only a development build honours the variable and picks up its trust bundle; other builds
  // leave both empty even when it is set.
  if constexpr (build::kDevelopmentBuild) {
    EXPECT_EQ(settings.address, "127.0.0.1:5555");
    EXPECT_EQ(settings.ca_file, build::kDevTrustBundle);
  } else {
    EXPECT_EQ(settings.address, "");
    EXPECT_EQ(settings.ca_file, "");
  }
}

TEST(Client, a_refused_connection_is_a_connect_failure) {
  // Port 1 on loopback normally has no listener, so the connection is refused.
  auto client = Client::create(backend_client_options({"https://api.kavrohub.test", "k", "", "127.0.0.1:1"}));
  ASSERT_TRUE(client);
  auto response = (*client)->send(Request{Method::get, "https://api.kavrohub.test/rest/v1/x?secret=1", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().cls, HttpFailureClass::connect);
  // The query with its secret must not reach the failure description.
  EXPECT_EQ(response.error().description.find("secret"), std::string::npos);
  EXPECT_EQ(HubError::from(response.error()).kind(), ErrorKind::offline);
}

TEST(Client, refuses_plain_http) {
  // Default options suffice here: the http URL fails as internal, not as offline.
  auto client = Client::create(Options{});
  ASSERT_TRUE(client);
  auto response = (*client)->send(Request{Method::get, "http://127.0.0.1:1/", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_EQ(HubError::from(response.error()).kind(), ErrorKind::internal);
}

// A transfer that waits on a server that never answers ends as soon as the application closes,
// and a transfer asked for later never starts. The cancellation is for the whole process and for
// good, so it happens in a child of its own.
TEST(Client, cancelling_every_transfer_ends_one_under_way_and_refuses_later_ones) {
  // The child runs with the current effective uid, so no change of user is involved; the string
  // the lambda returns becomes the outcome.
  const std::string outcome = test::answer_as_user(::geteuid(), [] {
    // A listening socket that nobody accepts from: the connection is made, the TLS handshake is
    // never answered.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zero port lets the kernel choose a free one, which getsockname reads back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(silent, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(silent, 4) != 0 ||
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::string("no socket");
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    auto client = Client::create(Options{}).value();
    // This starts as a failure with its own text, so a thread that never assigns it cannot match
    // the expected outcome.
    tl::expected<Response, HttpFailure> under_way = tl::unexpected(HttpFailure{HttpFailureClass::other, "not run"});
    std::thread transfer([&] { under_way = client->send(Request{Method::get, origin, {}, {}}); });
    // The pause lets the transfer connect and block on the handshake before the cancellation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel_all_transfers();
    // The join must come before under_way is read, because the thread writes it.
    transfer.join();
    // The same client is reused after the cancellation, so the refusal holds for later sends and
    // not only the one under way.
    auto later = client->send(Request{Method::get, origin, {}, {}});
    return (under_way ? std::string("answered") : under_way.error().description) + " | " +
           (later ? std::string("answered") : later.error().description);
  });
  // Both halves must carry the same closing-time description.
  EXPECT_EQ(outcome,
            "the transfer was cancelled because the application is closing | the transfer was cancelled because the "
            "application is closing");
}

}  // namespace
}  // namespace hub::http
