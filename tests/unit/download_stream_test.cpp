#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "download/stream.h"
#include "staging/staging.h"
#include "support/fake_platform.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace hub::download {
namespace {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(DownloadRecords, progress_and_staged_keep_their_key_order) {
  Progress progress{"merlox", 262144, 1048576, Component::factory_library};
  EXPECT_EQ(json::dump_compact(progress.to_json()),
            R"({"product_slug":"merlox","received":262144,"total":1048576,"component":"factory_library"})");
  Staged staged{"kavro",
                " 2.4.1",
                "Kavro-2.4.1.pkg",
                std::string(64, 'a'),
                18446744073709551615ull,
                std::filesystem::path("/s/bad\xFF") / "x.pkg",
                "KVR7LABS42",
                "Developer ID Installer: K (KVR7LABS42)"};
  EXPECT_EQ(json::dump_compact(staged.to_json()),
            R"({"product_slug":"kavro","version":" 2.4.1","file_name":"Kavro-2.4.1.pkg","sha256":")" +
                std::string(64, 'a') +
                R"(","byte_size":18446744073709551615,"path":"/s/bad)"
                "\xEF\xBF\xBD"
                R"j(/x.pkg","team_id":"KVR7LABS42","origin":"Developer ID Installer: K (KVR7LABS42)"})j");
}

TEST(DownloadRecords, partial_names_carry_slug_process_and_number) {
  EXPECT_EQ(partial_name("merlox_factory", 4242, 7), "merlox_factory.4242.7.partial");
}

TEST(DownloadClient, follows_no_redirect_and_sends_no_credentials) {
  http::BackendSettings backend{"https://api.kavrohub.test", "key", "/ca.pem", "127.0.0.1:9"};
  http::Options options = download_client_options(backend);
  EXPECT_EQ(options.max_redirects, 0);
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(options.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(86400));
  EXPECT_TRUE(options.headers.empty());
  EXPECT_EQ(options.user_agent, "KAVRO-Hub/0.1.11");
  EXPECT_EQ(options.ca_file, "/ca.pem");
  EXPECT_EQ(options.connect_to, (std::vector<std::string>{"api.kavrohub.test:443:127.0.0.1:9"}));
}

class CachedDigest : public testing::Test {
 protected:
  std::string content = std::string(3 << 20, 'k') + "tail";  // more than one read block
  std::string sha = support::sha256_hex(content);
  test::TempDir dir;
  support::UniqueFd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::filesystem::path staged() const { return dir.path() / (sha + ".pkg"); }
};

TEST_F(CachedDigest, reuses_a_regular_file_of_the_right_size_and_hash) {
  write_file(staged(), content);
  auto digest = cached_digest(folder.get(), sha, content.size());
  ASSERT_TRUE(digest);
  EXPECT_EQ(staging::hex(*digest), sha);
}

TEST_F(CachedDigest, refuses_everything_else) {
  write_file(staged(), content);
  EXPECT_FALSE(cached_digest(folder.get(), std::nullopt, content.size())) << "no ticket hash";
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size() - 1)) << "smaller ticket size";
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size() + 1)) << "larger ticket size";
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(cached_digest(folder.get(), upper, content.size())) << "upper-case hash";

  std::string changed = content;
  changed[10] = 'x';
  write_file(staged(), changed);
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size())) << "same size, other content";

  std::filesystem::remove(staged());
  write_file(dir.path() / "real.bin", content);
  std::filesystem::create_symlink(dir.path() / "real.bin", staged());
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size())) << "a link of that name";

  std::filesystem::remove(staged());
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size())) << "missing";
  std::filesystem::create_directory(staged());
  EXPECT_FALSE(cached_digest(folder.get(), sha, content.size())) << "a folder of that name";
}

TEST(StreamToDisk, refuses_an_address_libcurl_would_send_to_another_host_before_connecting) {
  test::TempDir home;
  test::FakeEnvironment env;
  test::RecordingEvents events;
  platform::ToolPaths tools;
  http::BackendSettings backend{"https://api.kavrohub.test", "key", "", ""};
  Services services{env, events, tools, backend};
  const std::string refused[] = {
      "https://api.kavrohub.test\\@elsewhere.test/x?token=1",
      "https://api.kavrohub.test\\@api.kavrohub.test:8443/x?token=1",
      "https://elsewhere.test/x",
      "http://api.kavrohub.test/x",
  };
  for (const auto& url : refused) {
    Ticket ticket{url, "K.pkg", 10, "1", std::nullopt, std::nullopt, std::nullopt};
    const staging::Folder folder{home.path(), support::UniqueFd(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY))};
    auto result = stream_to_disk(services, ticket, folder, "k.1.0.partial", "kavro", Component::plugin);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), HubError::make(ErrorKind::untrusted,
                                             "The download was pointed somewhere unexpected and has been stopped."))
        << url;
    EXPECT_FALSE(std::filesystem::exists(home / "k.1.0.partial"));
  }
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace hub::download
