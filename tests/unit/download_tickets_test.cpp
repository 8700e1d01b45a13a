#include <gtest/gtest.h>

#include <string>

#include "download/stream.h"
#include "download/tickets.h"
#include "http/client.h"

namespace hub::download {
namespace {

constexpr const char* kBackend = "https://api.kavrohub.test";
const std::string kHash(64, 'a');

Ticket plugin_ticket() {
  return Ticket{"https://api.kavrohub.test/x", "Kavro-2.4.1.pkg", 100, "2.4.1", kHash, "plugin", "kavro"};
}

Ticket factory_ticket() {
  return Ticket{"https://api.kavrohub.test/x", "F.pkg", 100, "1.3.0", kHash, "factory_library", "merlox_factory"};
}

TEST(ProductSlug, is_two_to_48_bytes_of_lower_case_letters_digits_and_underscores) {
  struct Case {
    std::string slug;
    bool ok;
  } cases[] = {
      {"k", false},
      {"ka", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"kavro_night_circuits", true},
      {"0_9", true},
      {"Kavro", false},
      {"kavro-night", false},
      {"kavro night", false},
      {"kavr\xC3\xB6", false},
      {"../x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_product_slug(c.slug), c.ok) << c.slug;
}

TEST(TicketRequestBody, has_its_keys_in_ascending_order_and_no_white_space) {
  EXPECT_EQ(ticket_request_body("kavro", Component::plugin), R"({"platform":"macos","product_slug":"kavro"})");
  EXPECT_EQ(ticket_request_body("merlox", Component::plugin),
            R"({"platform":"macos","product_slug":"merlox","supports_factory_library":true})");
  EXPECT_EQ(
      ticket_request_body("merlox", Component::factory_library),
      R"({"component":"factory_library","platform":"macos","product_slug":"merlox","supports_factory_library":true})");
  EXPECT_EQ(ticket_request_body("merlox_x", Component::plugin), R"({"platform":"macos","product_slug":"merlox_x"})");
}

TEST(ReadTicket, reads_the_record_and_refuses_what_is_not_one) {
  auto full = read_ticket(
      R"({"extra":1,"url":"https://h/x","file_name":"f.pkg","byte_size":18446744073709551615,"version":" 1 ",)"
      R"("sha256":null,"component":"plugin","content_slug":"kavro"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->url, "https://h/x");
  EXPECT_EQ(full->byte_size, 18446744073709551615ull);
  EXPECT_EQ(full->version, " 1 ");
  EXPECT_FALSE(full->sha256);
  EXPECT_EQ(full->component, "plugin");

  using namespace std::string_literals;
  const std::string refused[] = {
      R"({"url":"u","file_name":"f","byte_size":1})",                                   // no version
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1"} x)",                   // trailing text
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1","version":"2"})",       // repeated key
      R"({"url":"u","file_name":"f","byte_size":-1,"version":"1"})",                    // negative size
      R"({"url":"u","file_name":"f","byte_size":1.5,"version":"1"})",                   // fraction
      R"({"url":"u","file_name":"f","byte_size":18446744073709551616,"version":"1"})",  // beyond 64 bits
      R"({"url":"u","file_name":"f","byte_size":"1","version":"1"})",                   // size as text
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1","sha256":5})",          // hash not text
      R"(["url"])",
      "",
      R"({"url":"u","file_name":"f","byte_size":1e400,"version":"1"})",                            // beyond a double
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1","x":[-1e999]})",                   //   anywhere
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1"})" + "\0 x"s,                      // a zero byte
      "\xEF\xBB\xBF" + std::string(R"({"url":"u","file_name":"f","byte_size":1,"version":"1"})"),  // byte-order mark
      R"(["u","f",1,"1",null,null,null,"eighth"])",                                                // too many fields
  };
  for (const auto& body : refused) EXPECT_FALSE(read_ticket(body)) << body;

  // Keys it does not read may repeat, whatever their value; the array form holds the fields in order.
  const std::string accepted[] = {
      R"({"url":"u","file_name":"f","byte_size":1,"version":"1","x":{"a":1,"a":2},"x":null})",
      R"(["u","f",1,"1",null,"plugin"])",
  };
  for (const auto& body : accepted) {
    auto ticket = read_ticket(body);
    ASSERT_TRUE(ticket) << body << ": " << ticket.error();
    EXPECT_EQ(ticket->url, "u");
    EXPECT_EQ(ticket->byte_size, 1u);
    EXPECT_EQ(ticket->version, "1");
  }
}

TEST(ClassifyDownloadFailure, follows_the_table) {
  constexpr const char* kTrouble = "KAVRO Labs is having trouble right now. Try again shortly.";
  constexpr const char* kNotOnAccount =
      "That download is not available on this account. If this looks wrong, contact support.";
  struct Case {
    uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {401, R"({"reason":"no_artifact"})", ErrorKind::session_expired, "Your session has ended. Please sign in again."},
      {404, R"({"error":"none","reason":"no_artifact"})", ErrorKind::not_yet_released,
       "There is no download for this yet. You will get an email the moment there is."},
      {404, R"({"reason":"not_owned"})", ErrorKind::server, kNotOnAccount},
      {404, R"({"reason":"NO_ARTIFACT"})", ErrorKind::server, kNotOnAccount},
      {404, R"({"reason":"no_artifact","error":5})", ErrorKind::server, kNotOnAccount},  // does not read
      {404, "<html>not found</html>", ErrorKind::server, kNotOnAccount},
      {429, R"({"error":"slow down"})", ErrorKind::server,
       "Too many downloads at once. Give it a moment and try again."},
      {500, "", ErrorKind::server, kTrouble},
      {503, R"({"error":"x"})", ErrorKind::server, kTrouble},
      {599, "", ErrorKind::server, kTrouble},
      {400, R"({"error":"product_slug and platform are required.","reason":"bad_request"})", ErrorKind::server,
       "Could not start the download (product_slug and platform are required.)."},
      {400, R"({"error":""})", ErrorKind::server, "Could not start the download ()."},
      {400, R"({"error":null})", ErrorKind::server, "Could not start the download (status 400)."},
      {400, "", ErrorKind::server, "Could not start the download (status 400)."},
      {403, R"({"error":"a"} more)", ErrorKind::server, "Could not start the download (status 403)."},
      {600, "", ErrorKind::server, "Could not start the download (status 600)."},
      // A key it reads given twice makes the body unreadable; others are skipped. Only an object reads.
      {404, R"({"reason":"no_artifact","x":1,"x":{"y":1,"y":2}})", ErrorKind::not_yet_released,
       "There is no download for this yet. You will get an email the moment there is."},
      {404, R"({"reason":"no_artifact","reason":"no_artifact"})", ErrorKind::server, kNotOnAccount},
      {404, R"([null,"no_artifact"])", ErrorKind::server, kNotOnAccount},
  };
  for (const auto& c : cases) {
    HubError e = classify_download_failure(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

TEST(ValidateComponentTicket, checks_hash_version_size_and_component_in_that_order) {
  const HubError bad_hash = HubError::make(ErrorKind::untrusted, "The release hash is invalid.");
  const HubError no_version = HubError::make(ErrorKind::untrusted, "The release version is missing.");
  const HubError bad_size = HubError::make(ErrorKind::untrusted, "Unexpected download size.");
  const HubError bad_component = HubError::make(ErrorKind::untrusted, "Unexpected download component.");
  const HubError not_enabled =
      HubError::server("The server has not enabled Merlox's factory-library download yet. Nothing was installed.");
  struct Case {
    const char* name;
    Ticket ticket;
    Component component;
    std::optional<HubError> expected;
  };
  auto with = [](Ticket t, auto change) {
    change(t);
    return t;
  };
  const Case cases[] = {
      {"plugin passes", plugin_ticket(), Component::plugin, std::nullopt},
      {"plugin at 1 GiB", with(plugin_ticket(), [](Ticket& t) { t.byte_size = 1073741824; }), Component::plugin,
       std::nullopt},
      {"plugin above 1 GiB", with(plugin_ticket(), [](Ticket& t) { t.byte_size = 1073741825; }), Component::plugin,
       bad_size},
      {"plugin of 0 bytes", with(plugin_ticket(), [](Ticket& t) { t.byte_size = 0; }), Component::plugin, bad_size},
      {"plugin of 1 byte", with(plugin_ticket(), [](Ticket& t) { t.byte_size = 1; }), Component::plugin, std::nullopt},
      {"plugin without component", with(plugin_ticket(), [](Ticket& t) { t.component.reset(); }), Component::plugin,
       std::nullopt},
      {"plugin ticket for the factory library",
       with(plugin_ticket(), [](Ticket& t) { t.component = "factory_library"; }), Component::plugin, bad_component},
      {"plugin content slug is not looked at", with(plugin_ticket(), [](Ticket& t) { t.content_slug = "other"; }),
       Component::plugin, std::nullopt},
      {"no hash passes", with(plugin_ticket(), [](Ticket& t) { t.sha256.reset(); }), Component::plugin, std::nullopt},
      {"upper-case hash", with(plugin_ticket(), [](Ticket& t) { t.sha256 = std::string(64, 'A'); }), Component::plugin,
       bad_hash},
      {"short hash", with(plugin_ticket(), [](Ticket& t) { t.sha256 = std::string(63, 'a'); }), Component::plugin,
       bad_hash},
      {"hash with g", with(plugin_ticket(), [](Ticket& t) { t.sha256 = std::string(63, 'a') + "g"; }),
       Component::plugin, bad_hash},
      {"version of spaces", with(plugin_ticket(), [](Ticket& t) { t.version = "   "; }), Component::plugin, no_version},
      {"version of Unicode spaces", with(plugin_ticket(), [](Ticket& t) { t.version = "\xC2\xA0\xE3\x80\x80\t"; }),
       Component::plugin, no_version},
      {"empty version", with(plugin_ticket(), [](Ticket& t) { t.version = ""; }), Component::plugin, no_version},
      {"bad hash and empty version report the hash",
       with(plugin_ticket(),
            [](Ticket& t) {
              t.version = "";
              t.sha256 = "x";
            }),
       Component::plugin, bad_hash},
      {"empty version before the size",
       with(plugin_ticket(),
            [](Ticket& t) {
              t.version = " ";
              t.byte_size = 0;
            }),
       Component::plugin, no_version},
      {"factory passes", factory_ticket(), Component::factory_library, std::nullopt},
      {"factory at 64 GiB", with(factory_ticket(), [](Ticket& t) { t.byte_size = 68719476736ull; }),
       Component::factory_library, std::nullopt},
      {"factory above 64 GiB with a wrong component reports the size",
       with(factory_ticket(),
            [](Ticket& t) {
              t.byte_size = 68719476737ull;
              t.component = "plugin";
            }),
       Component::factory_library, bad_size},
      {"factory without content slug", with(factory_ticket(), [](Ticket& t) { t.content_slug.reset(); }),
       Component::factory_library, not_enabled},
      {"factory with the product's slug", with(factory_ticket(), [](Ticket& t) { t.content_slug = "merlox"; }),
       Component::factory_library, not_enabled},
      {"factory without component", with(factory_ticket(), [](Ticket& t) { t.component.reset(); }),
       Component::factory_library, not_enabled},
      {"factory ticket of a plug-in", with(factory_ticket(), [](Ticket& t) { t.component = "plugin"; }),
       Component::factory_library, not_enabled},
  };
  for (const auto& c : cases) {
    const std::string expected_slug = c.component == Component::factory_library ? "merlox_factory" : "kavro";
    auto result = validate_component_ticket(c.ticket, expected_slug, c.component);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    }
  }
}

TEST(AllowedDownloadHost, accepts_only_https_addresses_on_the_backend_host) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"https://api.kavrohub.test/storage/v1/object/sign/releases/K.pkg?token=1", true},
      {"https://API.KavroHub.TEST/x", true},
      {"https://user:secret@api.kavrohub.test/x", true},
      {"https://@api.kavrohub.test/x", true},
      {"https://api.kavrohub.test", true},
      {"https://api.kavrohub.test?x", true},
      {"https://api.kavrohub.test#x", true},
      {"https://api.kavrohub.test:443/x", false},
      {"https://api.kavrohub.test:8443/x", false},
      {"https://api.kavrohub.test./x", false},
      {"http://api.kavrohub.test/x", false},
      {"HTTPS://api.kavrohub.test/x", false},
      {"Https://api.kavrohub.test/x", false},
      {" https://api.kavrohub.test/x", false},
      {"https:/", false},
      {"", false},
      {"https://api.kavrohub.test@elsewhere.test/x", false},
      {"https://a@api.kavrohub.test@elsewhere.test/x", false},
      {"https://elsewhere.test/api.kavrohub.test", false},
      {"https://elsewhere.test?@api.kavrohub.test", false},
      {"https://api.kavrohub.test.elsewhere.test/x", false},
      {"https://xapi.kavrohub.test/x", false},
      // The text test reads the host up to the backslash and accepts this address; libcurl reads
      // "elsewhere.test" as its host. The download refuses it (see DownloadAddress below).
      {"https://api.kavrohub.test\\@elsewhere.test/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_download_host(c.address, kBackend), c.ok) << c.address;
}

TEST(DownloadAddress, libcurl_reads_the_backslash_address_as_another_host) {
  // What the mend relies on: the parsed host, not the text test, names where a transfer goes.
  auto parsed = http::ParsedUrl::parse("https://api.kavrohub.test\\@elsewhere.test/x?token=1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host(), "elsewhere.test");
  EXPECT_TRUE(parsed->has_user_info());

  auto with_user = http::ParsedUrl::parse("https://user:pw@API.kavrohub.test/x?token=1");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->host(), "API.kavrohub.test");
  EXPECT_FALSE(with_user->port());
  auto bare = with_user->without_user_info();
  EXPECT_FALSE(bare.has_user_info());
  EXPECT_EQ(bare.text(), "https://API.kavrohub.test/x?token=1");
  EXPECT_TRUE(with_user->has_user_info());  // the original is unchanged

  auto port = http::ParsedUrl::parse("https://api.kavrohub.test\\@api.kavrohub.test:8443/x");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port(), "8443");
}

}  // namespace
}  // namespace hub::download
