// Downloads against the development backend in-process: tickets, the streamed transfer with its
// faults, reuse of a staged file, verification with the built stand-ins, and the checks of the
// factory library's ticket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/command_table.h"
#include "auth_fixture.h"
#include "download/factory.h"
#include "download/stream.h"
#include "download/tickets.h"
#include "http/client.h"
#include "install/manifest.h"
#include "settings/settings.h"
#include "shell/dispatcher.h"
#include "staging/staging.h"
#include "support/atomic_file.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/refused_data_folders.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace hub::test {
namespace {

// The folder that holds `file`, open, as the staging folder is handed to a download.
staging::Folder folder_of(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  return staging::Folder{folder, support::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
}

using download::Component;
using download::Staged;
using download::Ticket;

constexpr const char* kStorage = "/storage/v1/object/sign/releases/Kavro-2.4.1.pkg";
constexpr const char* kFunction = "/functions/v1/download";

const std::filesystem::path kBuiltPackages = std::filesystem::path(HUB_BINARY_DIR) / "packages";
const std::filesystem::path kStandins = std::filesystem::path(HUB_BINARY_DIR) / "tools" / "standins";

class DownloadTest : public BackendFixture {
 protected:
  // Two signed packages: Kavro of a little over 1 MiB, so a transfer sends several progress
  // events, and Merlox of a few KiB, under one progress step.
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir();
    const auto root = suite_dir_->path() / "root";
    std::filesystem::create_directories(root / "Library");
    std::ofstream(root / "Library" / "readme.txt") << "Kavro\n";
    auto build = [&](const std::string& identifier, const std::string& version, std::vector<std::string> extra,
                     const std::string& file) {
      std::vector<std::string> args = {"build", "--identifier", identifier,   "--version",
                                       version, "--root",       root.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"--identity", std::string(HUB_BINARY_DIR) + "/devsigning/installer",
                               (suite_dir_->path() / file).string()});
      auto made = verify::run(verify::Command{std::filesystem::path(HUB_BINARY_DIR) / "tools" / "kavro-pkgtool", args});
      ASSERT_TRUE(made && made->success) << (made ? made->text : made.error().message());
    };
    build("com.kavrolabs.kavro.pkg", "2.4.1", {"--pad-mb", "1"}, "Kavro-2.4.1.pkg");
    build("com.kavrolabs.merlox.pkg", "1.8.0", {}, "Merlox-1.8.0.pkg");
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  void SetUp() override {
    // The built packages, with this suite's own Kavro and Merlox packages in their place.
    for (const auto& entry : std::filesystem::directory_iterator(kBuiltPackages)) {
      if (entry.path().extension() == ".pkg") {
        std::filesystem::create_symlink(entry.path(), packages_.path() / entry.path().filename());
      }
    }
    serve_as("Kavro-2.4.1.pkg", suite_dir_->path() / "Kavro-2.4.1.pkg");
    serve_as("Merlox-1.8.0.pkg", suite_dir_->path() / "Merlox-1.8.0.pkg");
    devbackend::Options options = backend_options();
    options.packages_dir = packages_.path();
    auto started = devbackend::Server::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth = make_auth();
    env_.set("HOME", home_.path().string());
    sign_in();
  }

  void serve_as(const std::string& name, const std::filesystem::path& file) {
    std::filesystem::remove(packages_.path() / name);
    std::filesystem::create_symlink(file, packages_.path() / name);
  }
  void sign_in() {
    ASSERT_TRUE(auth->sign_in(kDemoEmail, kDemoPassword));
    server->clear_requests();
  }

  download::Services services() { return download::Services{env_, events_, tools_, auth->backend()}; }

  Result<Staged> download(const std::string& slug) {
    auto ticket = download::request_ticket(*auth, slug, Component::plugin);
    if (!ticket) return fail(ticket.error());
    return download::download_ticket(services(), *ticket, slug, slug, Component::plugin);
  }

  Ticket ticket(const std::string& slug = "kavro") {
    auto t = download::request_ticket(*auth, slug, Component::plugin);
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }

  std::filesystem::path staging() {
    auto dir = staging::staging_dir(env_);
    EXPECT_TRUE(dir);
    return *dir;
  }
  std::vector<std::string> staged_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(staging())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path served(const std::string& name) const {
    return std::filesystem::canonical(packages_.path() / name);
  }
  std::string sha_of(const std::filesystem::path& file) const { return *support::sha256_file_hex(file); }

  // Every event is a progress event for `slug`; they come at least 262,144 bytes apart and the
  // last one says the whole file arrived.
  using Events = std::vector<std::pair<std::string, nlohmann::ordered_json>>;
  static void expect_progress(const Events& events, const std::string& slug, uint64_t total, size_t at_least) {
    ASSERT_GE(events.size(), at_least);
    uint64_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& [name, payload] = events[i];
      EXPECT_EQ(name, "download://progress");
      std::vector<std::string> keys;
      for (const auto& item : payload.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"product_slug", "received", "total", "component"}));
      EXPECT_EQ(payload["product_slug"], slug);
      EXPECT_EQ(payload["component"], "plugin");
      EXPECT_EQ(payload["total"], total);
      const uint64_t received = payload["received"];
      if (i + 1 < events.size()) {
        EXPECT_GE(received - last, download::kProgressStep) << "event " << i;
        EXPECT_LT(received, total);
      }
      last = received;
    }
    EXPECT_EQ(last, total);
  }

  static TempDir* suite_dir_;
  TempDir packages_;
  TempDir home_;
  FakeEnvironment env_;
  RecordingEvents events_;
  platform::ToolPaths tools_ = platform::ToolPaths::in_directory(kStandins);
};

TempDir* DownloadTest::suite_dir_ = nullptr;

TEST_F(DownloadTest, download_product_stages_verifies_and_answers_staged) {
  FakePlatform fake(home_.path(), tools_);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  context.auth = auth;
  shell::CommandTable table = app::build_command_table();
  shell::Outcome outcome =
      table.at("download_product")(shell::Args("download_product", {{"productSlug", "kavro"}}), context);
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(outcome))
      << (std::holds_alternative<HubError>(outcome) ? std::get<HubError>(outcome).message() : "refused");
  const shell::OJson staged = std::get<shell::OJson>(outcome);

  const auto file = served("Kavro-2.4.1.pkg");
  const std::string sha = sha_of(file);
  const auto path = staging() / (sha + ".pkg");
  const shell::OJson expected = {{"product_slug", "kavro"},
                                 {"version", "2.4.1"},
                                 {"file_name", "Kavro-2.4.1.pkg"},
                                 {"sha256", sha},
                                 {"byte_size", std::filesystem::file_size(file)},
                                 {"path", path.string()},
                                 {"team_id", "KVR7LABS42"},
                                 {"origin", "Developer ID Installer: KAVRO Labs (KVR7LABS42)"}};
  EXPECT_EQ(json::dump_compact(staged), json::dump_compact(expected));
  EXPECT_EQ(sha_of(path), sha);
  EXPECT_EQ(staged_files(), (std::vector<std::string>{sha + ".pkg"}));

  // The progress went through the platform's event sink.
  expect_progress(fake.events.events(), "kavro", std::filesystem::file_size(file), 5);

  // The ticket request carried the session; the package request carried no credential at all.
  auto tickets = received(kFunction);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].body, R"({"platform":"macos","product_slug":"kavro"})");
  EXPECT_EQ(tickets[0].header("authorization"), "Bearer " + auth->session_for_testing()->access_token);
  auto fetches = received(kStorage);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].method, "GET");
  EXPECT_EQ(fetches[0].header("authorization"), "");
  EXPECT_EQ(fetches[0].header("apikey"), "");
  EXPECT_EQ(fetches[0].header("user-agent"), "KAVRO-Hub/0.1.11");
}

TEST_F(DownloadTest, a_staged_file_of_the_same_hash_and_size_is_reused_without_a_transfer_or_events) {
  auto first = download("kavro");
  ASSERT_TRUE(first) << first.error().message();
  server->clear_requests();
  const size_t events_before = events_.events().size();

  auto second = download("kavro");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(json::dump_compact(second->to_json()), json::dump_compact(first->to_json()));
  EXPECT_EQ(received(kFunction).size(), 1u);
  EXPECT_TRUE(received(kStorage).empty());
  EXPECT_EQ(events_.events().size(), events_before);
}

TEST_F(DownloadTest, a_staged_file_of_another_content_is_replaced_by_the_download) {
  const std::string sha = sha_of(served("Kavro-2.4.1.pkg"));
  std::string wrong(std::filesystem::file_size(served("Kavro-2.4.1.pkg")), 'x');
  std::ofstream(staging() / (sha + ".pkg"), std::ios::binary) << wrong;
  auto staged = download("kavro");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(received(kStorage).size(), 1u);
  EXPECT_EQ(sha_of(staged->path), sha);
}

TEST_F(DownloadTest, transfer_faults_fail_with_their_message_and_leave_nothing_behind) {
  using Mode = devbackend::TransferFault::Mode;
  const uint64_t size = std::filesystem::file_size(served("Kavro-2.4.1.pkg"));
  struct Case {
    const char* name;
    Mode mode;
    ErrorKind kind;
    std::string message;  // a prefix for kind internal
  } cases[] = {
      {"oversize", Mode::oversize, ErrorKind::server, "The download was larger than expected and has been stopped."},
      {"redirect", Mode::redirect, ErrorKind::server, "The download link stopped working. Try again."},
      {"wrong hash", Mode::wrong_hash, ErrorKind::untrusted,
       "The download does not match the authenticated release hash."},
      {"cut", Mode::cut, ErrorKind::internal, "Something went wrong: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devbackend::TransferFault fault;
    fault.mode = c.mode;
    server->add_transfer_fault(fault);
    const Ticket t = ticket();
    auto staged = download::download_ticket(services(), t, "kavro", "kavro", Component::plugin);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), c.kind);
    if (c.kind == ErrorKind::internal) {
      EXPECT_EQ(staged.error().message().rfind(c.message, 0), 0u) << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().message(), c.message);
    }
    // The pre-signed part of the address appears in no message.
    const std::string token = t.url.substr(t.url.find("token="));
    EXPECT_EQ(staged.error().message().find(token), std::string::npos) << staged.error().message();
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(staging::active_partials_for_testing().empty());
  }
  // The oversized transfer never wrote more than the ticket's size: every event stayed within it.
  for (const auto& [name, payload] : events_.events()) EXPECT_LE(payload["received"].get<uint64_t>(), size);
}

TEST_F(DownloadTest, a_failing_write_stops_the_transfer_with_the_systems_reason) {
  // A file-size limit below the package's size makes the system refuse the write part-way.
  const auto partial = home_.path() / "kavro.1.0.partial";
  const Ticket t = ticket();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 65536;
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto digest =
      download::stream_to_disk(services(), t, folder_of(partial), partial.filename(), "kavro", Component::plugin);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), HubError::internal("could not write the download: File too large"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(partial)));
}

TEST_F(DownloadTest, a_name_planted_at_the_partial_path_is_never_written_through_nor_removed) {
  namespace fs = std::filesystem;
  const fs::path victim = home_.path() / "precious";
  const std::string precious = "bytes that must stay as they are\n";
  std::ofstream(victim, std::ios::binary) << precious;
  struct Case {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& at);
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); }},
      {"dangling link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v.string() + ".new", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ticket t = ticket();
    // The name the next download will take.
    const fs::path partial =
        staging() / download::partial_name("kavro", static_cast<uint64_t>(::getpid()), download::NEXT_DOWNLOAD.load());
    c.plant(victim, partial);
    auto staged = download::download_ticket(services(), t, "kavro", "kavro", Component::plugin);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), HubError::internal("could not write to the staging folder: File exists"));
    EXPECT_EQ(*support::read_file(victim), precious);
    EXPECT_FALSE(fs::exists(victim.string() + ".new"));
    // The planted name is still there, and nothing was staged.
    EXPECT_TRUE(fs::exists(fs::symlink_status(partial)));
    EXPECT_EQ(staged_files(), std::vector<std::string>{partial.filename().string()});
    fs::remove(partial);
  }
}

// The client's idle limit: a line that keeps sending a byte now and then survives however slow it
// is; a line that goes silent fails as offline once the limit has passed.
TEST_F(DownloadTest, the_idle_limit_cuts_a_silence_but_never_a_trickle) {
  using Mode = devbackend::TransferFault::Mode;
  using namespace std::chrono_literals;
  std::string received_bytes;
  http::Handlers handlers;
  size_t stop_at = 0;
  handlers.on_body = [&](std::string_view piece) {
    received_bytes.append(piece);
    return stop_at > 0 && received_bytes.size() >= stop_at ? http::Flow::stop : http::Flow::proceed;
  };
  auto fetch = [&](std::chrono::milliseconds idle_limit, const devbackend::TransferFault& fault) {
    http::Options options = download::download_client_options(auth->backend());
    options.idle_timeout = idle_limit;
    auto client = http::Client::create(options).value();
    server->add_transfer_fault(fault);
    http::Request request;
    request.url = ticket().url;
    received_bytes.clear();
    return client->perform(request, handlers);
  };

  // One byte every 1.2 seconds: less than a byte a second on average, for longer than the limit,
  // so a limit on the average speed would cut it; yet each byte comes far within the limit.
  devbackend::TransferFault trickle;
  trickle.mode = Mode::slow;
  trickle.chunk_bytes = 1;
  trickle.chunk_delay_ms = 1200;
  stop_at = 20;
  auto trickled = fetch(20s, trickle);
  ASSERT_TRUE(trickled) << trickled.error().description;
  EXPECT_TRUE(trickled->stopped);
  EXPECT_EQ(received_bytes.size(), 20u);

  // The silence is what the limit must stop, so its limit is short. The bytes before it must come
  // within that limit too; a run in which a busy machine held them back shows nothing and is
  // repeated with a longer limit, and the last run is judged whatever happened.
  devbackend::TransferFault silence;
  silence.mode = Mode::stall;
  silence.after_bytes = 1024;
  silence.stall_ms = 120000;
  stop_at = 0;
  const std::chrono::milliseconds limits[] = {2s, 10s, 30s};
  for (size_t i = 0; i < std::size(limits); ++i) {
    SCOPED_TRACE(limits[i].count());
    const auto started = std::chrono::steady_clock::now();
    auto silenced = fetch(limits[i], silence);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(silenced);
    EXPECT_EQ(silenced.error().cls, HttpFailureClass::timeout) << silenced.error().description;
    EXPECT_EQ(HubError::from(silenced.error()).kind(), ErrorKind::offline);
    EXPECT_GE(waited, limits[i]);
    // Long before the server would send the rest, however late the client gets to stopping.
    EXPECT_LT(waited, limits[i] + 60s);
    if (received_bytes.size() < 1024 && i + 1 < std::size(limits)) continue;
    EXPECT_EQ(received_bytes.size(), 1024u);
    break;
  }
}

TEST_F(DownloadTest, a_small_file_sends_one_event_with_the_whole_size) {
  auto staged = download("merlox");
  ASSERT_TRUE(staged) << staged.error().message();
  expect_progress(events_.events(), "merlox", staged->byte_size, 1);
  EXPECT_EQ(events_.events().size(), 1u);
}

// The stream alone, against bodies of exact sizes: one event per 262,144 received bytes, then one
// that says the whole file arrived, and only when it did. The backend writes a body in pieces of
// 262,144 bytes, so the byte after the first piece arrives on its own.
TEST_F(DownloadTest, progress_events_come_every_262144_bytes_and_last_only_on_completion) {
  using Mode = devbackend::TransferFault::Mode;
  const std::string kEarly = "The download ended early. Check your connection and try again.";
  struct Case {
    const char* name;
    uint64_t body_bytes;
    uint64_t ticket_bytes;  // what the ticket announces
    std::optional<Mode> fault;
    std::vector<uint64_t> received;  // of every event, in order
    std::string error;               // empty: success; a prefix for a transfer failure
  } cases[] = {
      {"one byte short of a step", 262143, 262143, {}, {262143}, ""},
      {"exactly one step", 262144, 262144, {}, {262144, 262144}, ""},
      {"one byte past a step", 262145, 262145, {}, {262144, 262145}, ""},
      {"a complete answer shorter than the ticket", 262145, 262146, {}, {262144}, kEarly},
      {"a connection cut mid-body", 600000, 600000, Mode::cut, {262144}, "Something went wrong: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = suite_dir_->path() / ("body-" + std::to_string(c.body_bytes));
    std::ofstream(body, std::ios::binary) << std::string(c.body_bytes, 'k');
    serve_as("Kavro-2.4.1.pkg", body);
    ASSERT_TRUE(server->reset());
    sign_in();
    if (c.fault) {
      devbackend::TransferFault fault;
      fault.mode = *c.fault;
      fault.after_bytes = 300000;
      server->add_transfer_fault(fault);
    }
    Ticket t = ticket();
    ASSERT_EQ(t.byte_size, c.body_bytes);
    t.byte_size = c.ticket_bytes;

    // The stream creates its partial file anew; the one of the row before is the caller's to move.
    const auto partial = home_.path() / "kavro.1.0.partial";
    std::filesystem::remove(partial);
    RecordingEvents events;
    const download::Services services{env_, events, tools_, auth->backend()};
    auto digest =
        download::stream_to_disk(services, t, folder_of(partial), partial.filename(), "kavro", Component::plugin);
    if (c.error.empty()) {
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(staging::hex(*digest), support::sha256_hex(std::string(c.body_bytes, 'k')));
    } else {
      ASSERT_FALSE(digest);
      EXPECT_TRUE(digest.error().message().starts_with(c.error)) << digest.error().message();
    }
    std::vector<uint64_t> received;
    for (const auto& [name, payload] : events.events()) {
      EXPECT_EQ(name, "download://progress");
      EXPECT_EQ(payload["total"], c.ticket_bytes);
      received.push_back(payload["received"]);
    }
    EXPECT_EQ(received, c.received);
  }
}

TEST_F(DownloadTest, a_complete_answer_shorter_than_the_ticket_ended_early) {
  Ticket t = ticket();
  t.byte_size += 1;
  t.sha256.reset();
  auto staged = download::download_ticket(services(), t, "kavro", "kavro", Component::plugin);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), HubError::server("The download ended early. Check your connection and try again."));
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(DownloadTest, a_ticket_without_hash_stages_under_the_computed_hash) {
  Ticket t = ticket();
  t.sha256.reset();
  auto staged = download::download_ticket(services(), t, "kavro", "kavro", Component::plugin);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->sha256, sha_of(served("Kavro-2.4.1.pkg")));
}

TEST_F(DownloadTest, an_address_off_the_backend_host_is_never_contacted) {
  const Ticket real = ticket();
  const std::string rest = real.url.substr(std::string("https://api.kavrohub.test").size());
  const std::string port = std::to_string(server->port());
  // The last one passes the address test, which stops reading the host at the backslash; libcurl
  // would connect to localhost:<port>, which is this very server under another name.
  const std::string addresses[] = {
      "https://localhost:" + port + rest,
      "https://127.0.0.1" + rest,
      "https://api.kavrohub.test\\@localhost:" + port + rest,
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    Ticket t = real;
    t.url = address;
    server->clear_requests();
    auto staged = download::download_ticket(services(), t, "kavro", "kavro", Component::plugin);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), HubError::make(ErrorKind::untrusted,
                                             "The download was pointed somewhere unexpected and has been stopped."));
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(staged_files().empty());
  }
}

TEST_F(DownloadTest, a_package_that_fails_its_signature_check_is_deleted) {
  serve_as("Kavro-2.4.1.pkg", kBuiltPackages / "Other-Team-Demo-1.0.0.pkg");
  ASSERT_TRUE(server->reset());
  sign_in();
  auto staged = download("kavro");
  ASSERT_FALSE(staged);
  EXPECT_EQ(
      staged.error(),
      HubError::make(ErrorKind::untrusted,
                     "This file is signed by someone else (OTHRTEAM99). It was deleted and has not been installed."));
  EXPECT_TRUE(staged_files().empty());

  // A staged copy that would be reused is checked as well, and deleted.
  const auto file = served("Kavro-2.4.1.pkg");
  std::filesystem::copy_file(file, staging() / (sha_of(file) + ".pkg"));
  server->clear_requests();
  staged = download("kavro");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), ErrorKind::untrusted);
  EXPECT_TRUE(received(kStorage).empty());
  EXPECT_TRUE(staged_files().empty());
}

// A download folder reached through a folder that other accounts can change is not downloaded
// through: nothing is fetched or written there, and the refusal names that folder. One with the
// sticky bit, as /tmp, is.
TEST_F(DownloadTest, a_download_folder_other_accounts_can_change_is_not_downloaded_through) {
  sign_in();
  const std::filesystem::path shared = home_.path() / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_TRUE(settings::update(env_, [&](settings::Settings& s) { s.download_dir = (shared / "Downloads").string(); }));
  ::chmod(shared.c_str(), 0777);
  server->clear_requests();
  auto refused = download("kavro");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HubError::make(ErrorKind::untrusted,
                                            shared.string() + " can be changed by other accounts on this computer, "
                                                              "so the Hub does not download through it. Nothing "
                                                              "was changed. To go on, take away the other accounts' "
                                                              "write permission on that folder, or choose another "
                                                              "download folder in Preferences."));
  EXPECT_TRUE(received(kStorage).empty());
  EXPECT_EQ(test::names_in(shared), std::vector<std::string>{});

  ::chmod(shared.c_str(), 01777);
  auto staged = download("kavro");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->path.parent_path(), shared / "Downloads");
}

// While the data folder cannot be trusted, the download folder the user chose is unknown: no
// download goes to the default folder in its place. The refusal names the data folder and the way
// on; nothing is fetched, and no folder is made.
TEST_F(DownloadTest, a_download_is_refused_while_the_data_folder_cannot_be_trusted) {
  const std::filesystem::path chosen = home_.path() / "MyDownloads";
  ASSERT_TRUE(settings::update(env_, [&](settings::Settings& s) { s.download_dir = chosen.string(); }));
  const std::filesystem::path data = *settings::data_dir(env_);
  const std::filesystem::path cache = *settings::cache_dir(env_);
  for (const auto& layout : test::refused_data_folders()) {
    SCOPED_TRACE(layout.label);
    ASSERT_EQ(::chown(data.c_str(), layout.owner, layout.owner), 0);
    ASSERT_EQ(::chmod(data.c_str(), layout.mode), 0);
    server->clear_requests();
    auto refused = download("kavro");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HubError::make(ErrorKind::untrusted, data.string() + layout.said));
    EXPECT_TRUE(received(kStorage).empty());
    EXPECT_FALSE(std::filesystem::exists(chosen));
    EXPECT_FALSE(std::filesystem::exists(cache));
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  }
  auto staged = download("kavro");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->path.parent_path(), chosen);
}

TEST_F(DownloadTest, two_running_downloads_get_different_partial_names) {
  devbackend::TransferFault slow;
  slow.mode = devbackend::TransferFault::Mode::slow;
  slow.count = 2;
  // About ten seconds each, so the two overlap even when a busy machine starts one of them late.
  slow.chunk_delay_ms = 600;
  server->add_transfer_fault(slow);
  const Ticket a = ticket();
  const Ticket b = ticket();
  Result<Staged> first = fail(HubError::internal("not run")), second = first;
  std::atomic<int> ended = 0;
  std::thread one([&] {
    first = download::download_ticket(services(), a, "kavro", "kavro", Component::plugin);
    ++ended;
  });
  std::thread two([&] {
    second = download::download_ticket(services(), b, "kavro", "kavro", Component::plugin);
    ++ended;
  });
  std::vector<std::filesystem::path> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < 2 && ended < 2 && std::chrono::steady_clock::now() < deadline) {
    seen = staging::active_partials_for_testing();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  one.join();
  two.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  const std::string prefix = "kavro." + std::to_string(::getpid()) + ".";
  for (const auto& p : seen) {
    EXPECT_EQ(p.parent_path(), staging());
    EXPECT_EQ(p.filename().string().rfind(prefix, 0), 0u) << p;
    EXPECT_EQ(p.extension(), ".partial");
  }
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(staged_files(), (std::vector<std::string>{first->sha256 + ".pkg"}));
}

TEST_F(DownloadTest, ticket_refusals_become_the_users_messages) {
  auto none = download::request_ticket(*auth, "orbit_drums", Component::plugin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            HubError::make(ErrorKind::not_yet_released,
                           "There is no download for this yet. You will get an email the moment there is."));

  auto not_owned = download::request_ticket(*auth, "tidal_bass", Component::plugin);
  ASSERT_FALSE(not_owned);
  EXPECT_EQ(not_owned.error().message(),
            "That download is not available on this account. If this looks wrong, contact support.");

  server->script(devbackend::ScriptedAnswer{"POST", kFunction, "", 1, 200, R"({"url":"https://x","file_name":"f"})"});
  auto unreadable = download::request_ticket(*auth, "kavro", Component::plugin);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), HubError::server("The download server sent a reply we could not read."));

  server->script(devbackend::ScriptedAnswer{"POST", kFunction, "", 2, 401, R"({"message":"Invalid JWT"})"});
  server->clear_requests();
  auto refused = download::request_ticket(*auth, "kavro", Component::plugin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::session_expired);
  EXPECT_EQ(received(kFunction).size(), 2u);
  EXPECT_EQ(refreshes(), 1u);
}

// The installed library's version says nothing about whether the backend may hand it out: a ticket
// that names another component or another content is refused before the installed library is
// looked at, so it never reads as "current", and nothing is downloaded.
TEST_F(DownloadTest, a_factory_ticket_for_other_content_is_refused_even_when_the_installed_library_is_current) {
  const Ticket real = *download::request_ticket(*auth, "merlox", Component::factory_library);
  const std::filesystem::path folder = home_.path() / "Library/Application Support/KAVRO Labs/Content/merlox_factory";
  install::Installed library{"merlox_factory", install::InstallKind::content, {}, {}, real.version, folder};
  for (const char* file : {"_merlox-library.json", "Wavetables/Basic.wav"}) {
    write_text(folder / file, "x");
    library.files.push_back(folder / file);
  }
  ASSERT_TRUE(test::write_records(env_, {library}));
  auto prepare = [&](bool reuse) { return download::download_factory(*auth, services(), "merlox", reuse); };

  // The backend's own ticket finds the library current, so only the ticket's identity differs below.
  auto current = prepare(true);
  ASSERT_TRUE(current) << current.error().message();
  ASSERT_TRUE(*current);
  ASSERT_TRUE(std::holds_alternative<download::FactoryPreparation::Current>((*current)->answer));

  const HubError not_enabled =
      HubError::server("The server has not enabled Merlox's factory-library download yet. Nothing was installed.");
  struct Case {
    const char* name;
    std::optional<std::string> component;
    std::optional<std::string> content_slug;
  } cases[] = {
      {"the plug-in of the same content", "plugin", "merlox_factory"},
      {"the product's own plug-in", "plugin", "merlox"},
      {"another content", "factory_library", "merlox"},
      {"a content slug in another case", "factory_library", "Merlox_Factory"},
      {"no content slug", "factory_library", std::nullopt},
      {"no component", std::nullopt, "merlox_factory"},
  };
  for (const auto& c : cases) {
    for (const bool reuse : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", reuse" : ", no reuse"));
      nlohmann::json ticket = {{"url", real.url},         {"file_name", real.file_name}, {"byte_size", real.byte_size},
                               {"version", real.version}, {"sha256", *real.sha256},      {"component", nullptr},
                               {"content_slug", nullptr}};
      if (c.component) ticket["component"] = *c.component;
      if (c.content_slug) ticket["content_slug"] = *c.content_slug;
      server->script(devbackend::ScriptedAnswer{"POST", kFunction, "", 1, 200, ticket.dump()});
      server->clear_requests();
      auto prepared = prepare(reuse);
      if (prepared) {
        ADD_FAILURE() << (*prepared ? "answered " + json::dump_compact((*prepared)->to_json()) : "answered null");
      } else {
        EXPECT_EQ(prepared.error(), not_enabled);
      }
      EXPECT_EQ(received(kFunction).size(), 1u);
      EXPECT_TRUE(received("/storage/v1/object/sign/releases/" + real.file_name).empty());
    }
  }
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(DownloadTest, download_product_refuses_a_bad_slug_before_any_request) {
  FakePlatform fake(home_.path(), tools_);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  context.auth = auth;
  shell::CommandTable table = app::build_command_table();
  for (const char* slug : {"k", "Kavro", "kavro-2", "kavro night", "../kavro"}) {
    shell::Outcome outcome =
        table.at("download_product")(shell::Args("download_product", {{"productSlug", slug}}), context);
    ASSERT_TRUE(std::holds_alternative<HubError>(outcome)) << slug;
    EXPECT_EQ(std::get<HubError>(outcome), HubError::internal("that product cannot be downloaded"));
  }
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace hub::test
