// The Hub's own update against the development backend in-process: the manifest and archives lie
// in its public storage folder, written by each test; the installed application is a small tree
// in a temporary prefix. The two commands answer with their fixed messages, and only a newer,
// correctly signed and safe archive replaces the tree and asks for the restart.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "devbackend/server.h"
#include "selfupdate/commands.h"
#include "selfupdate/updater.h"
#include "support/fake_platform.h"
#include "support/file_text.h"
#include "support/json.h"
#include "support/minisign_signer.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace hub::test {
namespace {

using selfupdate::Service;

constexpr const char* kManifestPath = "/storage/v1/object/public/hub-releases/latest.json";
constexpr const char* kArchivePath = "/storage/v1/object/public/hub-releases/kavro-hub-linux-x86_64.tar.gz";
// Where a redirect of the archive's request leads: a copy of the archive that must never be read.
constexpr const char* kMovedPath = "/storage/v1/object/public/hub-releases/moved.tar.gz";

// The restart that the install asks for, held until the test lets it return.
class GatedRestart : public platform::AppControl {
 public:
  void restart() override {
    std::unique_lock lock(mutex_);
    ++restarts_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_for_restart() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return restarts_ > 0; });
  }
  void release() {
    std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int restarts() {
    std::scoped_lock lock(mutex_);
    return restarts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int restarts_ = 0;
  bool released_ = false;
};

// A child process of the test that is killed and reaped when the test leaves it, whatever happens.
class KilledChild {
 public:
  explicit KilledChild(pid_t pid) : pid_(pid) {}
  ~KilledChild() { kill(); }
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;
  // Kills it with SIGKILL; answers its wait status.
  int kill() {
    int status = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

 private:
  pid_t pid_;
};

// Waits up to 30 seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class SelfUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "public" / "hub-releases");
    devbackend::Options options;
    options.certs_dir = std::string(HUB_BINARY_DIR) + "/devcerts";
    options.data_file = std::string(HUB_SOURCE_DIR) + "/devbackend/data/demo.json";
    options.public_dir = dir_ / "public";
    auto started = devbackend::Server::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);

    std::filesystem::create_directories(tree_root());
    write_text(tree_root() / "kavro-hub", "the running build");
    std::filesystem::permissions(tree_root() / "kavro-hub", std::filesystem::perms(0755));
    write_text(tree_root() / ".kavro-hub-tree", selfupdate::TreeMarker{"0.1.11", "linux-x86_64"}.text());
  }

  std::filesystem::path tree_root() const { return dir_ / "prefix" / "lib" / "kavro-hub"; }

  // The updater as a development build sets it up, reaching the backend on its loopback port (or
  // at `address`).
  std::unique_ptr<Service> service(std::string address = "",
                                   uint64_t max_archive_bytes = selfupdate::kMaxArchiveBytes) {
    if (address.empty()) address = "127.0.0.1:" + std::to_string(server_->port());
    const nlohmann::json entry{{"endpoints", {server_->base_url() + kManifestPath}},
                               {"public_key", key_.public_key_base64()},
                               {"windows", {{"install_mode", "passive"}}}};
    auto settings = selfupdate::Settings::from_entry(entry);
    EXPECT_TRUE(settings) << settings.error();
    return std::make_unique<Service>(selfupdate::Context{
        *settings, *support::SemanticVersion::parse("0.1.11"),
        selfupdate::InstalledTree::of_executable(tree_root() / "kavro-hub"),
        http::BackendSettings{server_->base_url(), "", std::string(HUB_BINARY_DIR) + "/devcerts/ca.pem", address},
        max_archive_bytes});
  }

  static std::string archive_of(const std::vector<TarMember>& members) {
    TempDir scratch;
    write_tar_gz(scratch / "a.tar.gz", members);
    return read_text(scratch / "a.tar.gz");
  }
  // An installed tree of `version`, as the install step writes it.
  static std::vector<TarMember> application(std::string build, const std::string& version = "0.1.12",
                                            const std::string& platform = "linux-x86_64") {
    return {tar_folder("./"), tar_file("./.kavro-hub-tree", selfupdate::TreeMarker{version, platform}.text()),
            tar_file("./kavro-hub", std::move(build), 0755)};
  }

  // Publishes a manifest for `version` whose archive for this platform is `archive`, signed as
  // `signature` (a signature file) says.
  void publish(const std::string& version, std::optional<std::string> notes, const std::string& archive,
               const std::string& signature_file, std::string url = "") {
    write_text(dir_ / "public" / "hub-releases" / "kavro-hub-linux-x86_64.tar.gz", archive);
    if (url.empty()) url = server_->base_url() + kArchivePath;
    const nlohmann::json manifest{
        {"version", version},
        {"notes", notes ? nlohmann::json(*notes) : nlohmann::json(nullptr)},
        {"pub_date", "2026-01-05T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", base64(signature_file)}}}}}};
    write_text(dir_ / "public" / "hub-releases" / "latest.json", manifest.dump());
  }
  void publish_signed(const std::string& version, const std::string& archive) {
    publish(version, std::nullopt, archive, key_.sign(archive));
  }

  size_t requests_for(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == path;
    return n;
  }
  // The names in the prefix's lib folder: only the tree, never a workspace left behind.
  std::vector<std::string> beside_tree() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree_root().parent_path()))
      names.push_back(e.path().filename());
    return names;
  }

  static std::string answer(const Result<selfupdate::HubUpdate>& result) {
    return result ? json::dump_compact(result->to_json()) : json::dump_compact(result.error().to_json());
  }
  static std::string answer(const Result<void>& result) {
    return result ? "null" : json::dump_compact(result.error().to_json());
  }

  TempDir dir_;
  std::unique_ptr<devbackend::Server> server_;
  MinisignSigner key_;
  FakeAppControl app_;
};

TEST_F(SelfUpdateTest, an_unreachable_update_service) {
  // Nothing listens on port 1 of the loopback.
  auto updates = service("127.0.0.1:1");
  EXPECT_EQ(
      answer(selfupdate::check_hub_update(updates.get(), "0.1.11")),
      R"({"kind":"offline","message":"Could not check for a newer Hub (the update service could not be reached)."})");
  EXPECT_EQ(
      answer(selfupdate::install_hub_update(updates.get(), app_)),
      R"({"kind":"offline","message":"Could not reach the update service (the update service could not be reached)."})");
  EXPECT_EQ(app_.restarts, 0);
}

TEST_F(SelfUpdateTest, nothing_newer_is_never_downloaded) {
  struct Case {
    std::string version;
    std::string check;
  };
  const Case cases[] = {
      {"0.1.11", R"({"available":false,"current_version":"0.1.11","new_version":null,"notes":null})"},
      {"0.1.11+rebuilt", R"({"available":false,"current_version":"0.1.11","new_version":null,"notes":null})"},
      {"0.1.10", R"({"available":false,"current_version":"0.1.11","new_version":null,"notes":null})"},
      {"0.0.99", R"({"available":false,"current_version":"0.1.11","new_version":null,"notes":null})"},
  };
  auto updates = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    publish_signed(c.version, archive_of(application("an older build")));
    EXPECT_EQ(answer(selfupdate::check_hub_update(updates.get(), "0.1.11")), c.check);
    EXPECT_EQ(answer(selfupdate::install_hub_update(updates.get(), app_)), "null");
  }
  EXPECT_EQ(requests_for(kArchivePath), 0u);
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the running build");
  EXPECT_EQ(app_.restarts, 0);
}

TEST_F(SelfUpdateTest, manifests_that_cannot_be_read) {
  auto updates = service();
  struct Case {
    std::function<void()> arrange;
    std::string detail;
  };
  const auto manifest = dir_ / "public" / "hub-releases" / "latest.json";
  const Case cases[] = {
      {[] {}, "the update service answered with status 404"},
      {[&] { write_text(manifest, "<html>Service unavailable</html>"); }, "the update manifest could not be read: "},
      {[&] { write_text(manifest, R"({"version":"0.1.12"})"); },
       "the update manifest could not be read: missing field `platforms`"},
      {[&] { write_text(manifest, std::string(selfupdate::kMaxManifestBytes + 1, ' ')); },
       "the update manifest is larger than 1048576 bytes"},
      // A redirect is never followed, wherever it leads.
      {[&] {
         publish_signed("0.1.12", archive_of(application("the next build")));
         devbackend::ScriptedAnswer moved;
         moved.path = kManifestPath;
         moved.count = 2;
         moved.status = 302;
         server_->script(moved);
       },
       "the update service answered with status 302"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(manifest);
    c.arrange();
    const auto checked = selfupdate::check_hub_update(updates.get(), "0.1.11");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::offline);
    // The JSON reader's own description follows a failed parse.
    const bool whole = !c.detail.ends_with(": ");
    const std::string check_message = "Could not check for a newer Hub (" + c.detail;
    EXPECT_EQ(checked.error().message().substr(0, whole ? std::string::npos : check_message.size()),
              whole ? check_message + ")." : check_message);
    const auto installed = selfupdate::install_hub_update(updates.get(), app_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), ErrorKind::offline);
    const std::string install_message = "Could not reach the update service (" + c.detail;
    EXPECT_EQ(installed.error().message().substr(0, whole ? std::string::npos : install_message.size()),
              whole ? install_message + ")." : install_message);
  }
  EXPECT_EQ(app_.restarts, 0);
}

TEST_F(SelfUpdateTest, a_newer_signed_build_replaces_the_tree_and_restarts) {
  auto updates = service();
  publish_signed("0.1.12", archive_of(application("the next build")));
  EXPECT_EQ(answer(selfupdate::check_hub_update(updates.get(), "0.1.11")),
            R"({"available":true,"current_version":"0.1.11","new_version":"0.1.12","notes":null})");
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the running build");  // a check changes nothing

  EXPECT_EQ(answer(selfupdate::install_hub_update(updates.get(), app_)), "null");  // the fake restart returns
  EXPECT_EQ(app_.restarts, 1);
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the next build");
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"kavro-hub"});  // the old tree is gone
  EXPECT_EQ(requests_for(kArchivePath), 1u);

  publish("0.2.0", "Faster start.", archive_of(application("later")), key_.sign("later"));
  EXPECT_EQ(answer(selfupdate::check_hub_update(updates.get(), "0.1.11")),
            R"({"available":true,"current_version":"0.1.11","new_version":"0.2.0","notes":"Faster start."})");
}

TEST_F(SelfUpdateTest, a_refused_update_leaves_the_installed_tree_and_does_not_restart) {
  MinisignSigner other;
  const std::string good = archive_of(application("the next build"));
  const std::string kArchive = kArchivePath;
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string detail;
    size_t archive_requests;
  };
  const Case cases[] = {
      {"bad signature", [&] { publish("0.1.12", std::nullopt, good, key_.sign("some other archive")); },
       "the archive's signature does not match it", 1},
      {"legacy signature of other bytes",
       [&] { publish("0.1.12", std::nullopt, good, key_.sign("other", MinisignSigner::Form::legacy)); },
       "the archive's signature does not match it", 1},
      {"another key", [&] { publish("0.1.12", std::nullopt, good, other.sign(good)); },
       "the archive was signed with another key", 1},
      {"signature not minisign", [&] { publish("0.1.12", std::nullopt, good, "signed, honestly"); },
       "the update's signature could not be read: the signature is not a minisign signature file", 0},
      {"a ../ member",
       [&] {
         auto members = application("the next build");
         members.push_back(tar_file("../kavro-hub-evil", "escaped"));
         publish_signed("0.1.12", archive_of(members));
       },
       "the update archive holds an unsafe path \"../kavro-hub-evil\"", 1},
      {"no application", [&] { publish_signed("0.1.12", archive_of({tar_file("readme", "hello")})); },
       "the update archive does not hold the application", 1},
      {"not an archive", [&] { publish_signed("0.1.12", "plain text, signed"); },
       "the update archive could not be read: Unrecognized archive format", 1},
      {"a foreign host",
       [&] {
         publish("0.1.12", std::nullopt, good, key_.sign(good), "https://downloads.example.test/kavro-hub.tar.gz");
       },
       "the update archive is not on the update service's https host", 0},
      {"plain http",
       [&] {
         publish("0.1.12", std::nullopt, good, key_.sign(good), "http://api.kavrohub.test" + std::string(kArchivePath));
       },
       "the update archive is not on the update service's https host", 0},
      {"archive missing",
       [&] {
         publish_signed("0.1.12", good);
         std::filesystem::remove(dir_ / "public" / "hub-releases" / "kavro-hub-linux-x86_64.tar.gz");
       },
       "the update archive was answered with status 404", 1},
      // Only the update service's own host and port, without user information, and no redirect.
      {"another port",
       [&] { publish("0.1.12", std::nullopt, good, key_.sign(good), "https://api.kavrohub.test:8443" + kArchive); },
       "the update archive is not on the update service's https host", 0},
      {"user information",
       [&] { publish("0.1.12", std::nullopt, good, key_.sign(good), "https://user@api.kavrohub.test" + kArchive); },
       "the update archive is not on the update service's https host", 0},
      {"a redirect",
       [&] {
         publish_signed("0.1.12", good);
         devbackend::ScriptedAnswer moved;
         moved.path = kArchivePath;
         moved.status = 302;
         moved.headers = {{"Location", server_->base_url() + kMovedPath}};
         server_->script(moved);
       },
       "the update archive was answered with status 302", 1},
      // A genuine archive of another release, offered as a newer one: its marker is signed with it.
      {"an older release as a newer version",
       [&] { publish_signed("99.0.0", archive_of(application("an older build", "0.1.10"))); },
       "the update archive is version 0.1.10, not the offered 99.0.0", 1},
      {"another platform's release",
       [&] { publish_signed("0.1.12", archive_of(application("an arm build", "0.1.12", "linux-aarch64"))); },
       "the update archive is for linux-aarch64, not for linux-x86_64", 1},
      // Control characters in the marker are shown, not carried into the message.
      {"a platform ending in a carriage return",
       [&] { publish_signed("0.1.12", archive_of(application("a build", "0.1.12", "linux-x86_64\r"))); },
       "the update archive is for linux-x86_64\\r, not for linux-x86_64", 1},
      {"a version ending in a zero byte",
       [&] { publish_signed("0.1.12", archive_of(application("a build", std::string("0.1.12\0", 7)))); },
       "the update archive is version 0.1.12\\x00, not the offered 0.1.12", 1},
      {"a release before markers named versions",
       [&] {
         publish_signed("0.1.12", archive_of({tar_folder("./"), tar_file("./.kavro-hub-tree", "marker"),
                                              tar_file("./kavro-hub", "an old build", 0755)}));
       },
       "the update archive does not say what it holds: the marker names no version", 1},
  };
  write_text(dir_ / "public" / "hub-releases" / "moved.tar.gz", good);
  auto updates = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    c.publish();
    const auto installed = selfupdate::install_hub_update(updates.get(), app_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), ErrorKind::server);
    EXPECT_EQ(installed.error().message(), "The update could not be installed (" + c.detail + ").");
    EXPECT_EQ(requests_for(kArchivePath), c.archive_requests);
    EXPECT_EQ(requests_for(kMovedPath), 0u);
    EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the running build");
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"kavro-hub"});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "prefix" / "lib" / "kavro-hub-evil"));
  }
  EXPECT_EQ(app_.restarts, 0);
}

TEST_F(SelfUpdateTest, the_archive_is_bounded) {
  auto updates = service("", 1000);
  std::string noise(5000, '\0');
  randombytes_buf(noise.data(), noise.size());  // does not compress below the bound
  publish_signed("0.1.12", archive_of(application(noise)));
  const auto installed = selfupdate::install_hub_update(updates.get(), app_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "The update could not be installed (the update archive is larger than 1000 bytes).");
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the running build");
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"kavro-hub"});
}

TEST_F(SelfUpdateTest, a_copy_that_is_not_installed_never_downloads) {
  // An executable run from a build folder: no marker beside it.
  std::filesystem::remove(tree_root() / ".kavro-hub-tree");
  auto updates = service();
  publish_signed("0.1.12", archive_of(application("the next build")));
  const auto installed = selfupdate::install_hub_update(updates.get(), app_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "The update could not be installed (the running Hub is not an installed copy that can be replaced).");
  EXPECT_EQ(requests_for(kArchivePath), 0u);
  EXPECT_EQ(app_.restarts, 0);
}

// An update handed to the updater directly, not from its own check, is still held to the running
// version: nothing that is not newer is ever fetched.
TEST_F(SelfUpdateTest, an_offer_that_is_not_newer_is_never_fetched) {
  publish_signed("0.1.12", archive_of(application("the next build")));
  auto updates = service();
  auto updater = updates->updater();
  ASSERT_TRUE(updater);
  auto update = (*updater)->check();
  ASSERT_TRUE(update && *update);
  const std::pair<std::string, std::string> cases[] = {
      {"0.1.11", "the offered version 0.1.11 is not newer than the running 0.1.11"},
      {"0.1.9", "the offered version 0.1.9 is not newer than the running 0.1.11"},
      {"v0.1.12", "the offered version \"v0.1.12\" is not a semantic version"},
      {std::string("0.1.12\0", 7), "the offered version \"0.1.12\\x00\" is not a semantic version"},
  };
  for (const auto& [version, error] : cases) {
    auto offered = **update;
    offered.version = version;
    const auto installed = (*updater)->download_and_install(offered, {}, {});
    ASSERT_FALSE(installed) << version;
    EXPECT_EQ(installed.error(), error);
  }
  EXPECT_EQ(requests_for(kArchivePath), 0u);
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the running build");
}

// One install at a time: a second call while the first is held in its download, and a third
// after it replaced the tree and before its restart, are refused before they check anything.
TEST_F(SelfUpdateTest, a_second_install_is_refused_while_one_runs_and_until_the_restart) {
  const std::string archive = archive_of(application("the next build"));
  publish_signed("0.1.12", archive);
  devbackend::ScriptedAnswer held;
  held.path = kArchivePath;
  held.status = 200;
  held.body = archive;
  held.content_type = "application/octet-stream";
  // Held long enough for the test to make its second call on a busy machine.
  held.delay_ms = 20000;
  server_->script(held);
  auto updates = service();
  GatedRestart gate;
  std::string first;
  std::thread installing([&] { first = answer(selfupdate::install_hub_update(updates.get(), gate)); });
  // Its workspace beside the tree: the first install holds the claim and waits for the archive.
  ASSERT_TRUE(eventually([&] { return beside_tree().size() == 2; }));
  EXPECT_EQ(answer(selfupdate::install_hub_update(updates.get(), app_)),
            R"({"kind":"server","message":"The update could not be installed (another update is being installed)."})");
  gate.wait_for_restart();
  EXPECT_EQ(read_text(tree_root() / "kavro-hub"), "the next build");
  EXPECT_EQ(
      answer(selfupdate::install_hub_update(updates.get(), app_)),
      R"({"kind":"server","message":"The update could not be installed (an update has been installed and the Hub is about to restart)."})");
  gate.release();
  installing.join();
  EXPECT_EQ(first, "null");
  EXPECT_EQ(requests_for(kManifestPath), 1u);
  EXPECT_EQ(requests_for(kArchivePath), 1u);
  EXPECT_EQ(gate.restarts(), 1);
  EXPECT_EQ(app_.restarts, 0);
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"kavro-hub"});
}

// An install in a child process of the test, killed with SIGKILL at a chosen point: in the middle
// of the archive's download, or after the new tree took the old one's place and before the
// workspace with the old tree in it was removed. The installed path always holds a whole tree
// that the next start can run, the leftovers are reclaimed by the next start or the next update,
// and never while their process lives.
TEST_F(SelfUpdateTest, an_install_killed_at_any_point_is_recovered) {
  enum class Point { downloading, swapped };
  enum class Recovery { start, next_update };
  struct Case {
    Point point;
    Recovery recovery;
    std::string installed;  // what the tree holds after the kill
  };
  const Case cases[] = {
      {Point::downloading, Recovery::start, "the running build"},
      {Point::downloading, Recovery::next_update, "the running build"},
      {Point::swapped, Recovery::start, "the next build"},
  };
  // Large enough that the transfer is far from over at its first progress report.
  std::string noise(4 << 20, '\0');
  randombytes_buf(noise.data(), noise.size());
  const std::string archive = archive_of(application("the next build" + noise));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("point {} recovery {}", static_cast<int>(c.point), static_cast<int>(c.recovery)));
    write_text(tree_root() / "kavro-hub", "the running build");
    write_text(tree_root() / ".kavro-hub-tree", selfupdate::TreeMarker{"0.1.11", "linux-x86_64"}.text());
    publish_signed("0.1.12", archive);
    auto updates = service();
    int reached[2];
    ASSERT_EQ(::pipe(reached), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The child only installs; it tells the test where it stopped and waits to be killed.
      ::close(reached[0]);
      auto stop_here = [&] {
        const char here = '!';
        if (::write(reached[1], &here, 1) != 1) ::_exit(2);
        for (;;) ::pause();
      };
      auto updater = updates->updater();
      if (!updater) ::_exit(3);
      auto update = (*updater)->check();
      if (!update || !*update) ::_exit(4);
      (void)(*updater)->download_and_install(
          **update,
          [&](uint64_t, std::optional<uint64_t>) {
            if (c.point == Point::downloading) stop_here();
          },
          [&] {
            if (c.point == Point::swapped) stop_here();
          });
      ::_exit(5);
    }
    KilledChild installing(child);
    ::close(reached[1]);
    pollfd waiting{reached[0], POLLIN, 0};
    char here = 0;
    const bool stopped = ::poll(&waiting, 1, 60000) == 1 && ::read(reached[0], &here, 1) == 1;
    ::close(reached[0]);
    ASSERT_TRUE(stopped) << "the child did not reach its point; status " << installing.kill();
    // A live process's workspace is never taken for a leftover.
    ASSERT_EQ(beside_tree().size(), 2u);
    service()->reclaim_leftovers();
    ASSERT_EQ(beside_tree().size(), 2u);

    const int status = installing.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // What the next start finds at the installed path: a whole tree it can run.
    const auto tree = selfupdate::InstalledTree::of_executable(tree_root() / "kavro-hub");
    EXPECT_TRUE(tree.holds_application(tree_root()));
    EXPECT_EQ(read_text(tree_root() / "kavro-hub").substr(0, c.installed.size()), c.installed);
    EXPECT_EQ(beside_tree().size(), 2u);  // and the dead process's workspace beside it
    if (c.recovery == Recovery::start) {
      service()->reclaim_leftovers();
    } else {
      FakeAppControl app;
      EXPECT_EQ(answer(selfupdate::install_hub_update(service().get(), app)), "null");
      EXPECT_EQ(app.restarts, 1);
      EXPECT_EQ(read_text(tree_root() / "kavro-hub").substr(0, 14), "the next build");
    }
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"kavro-hub"});
  }
}

}  // namespace
}  // namespace hub::test
