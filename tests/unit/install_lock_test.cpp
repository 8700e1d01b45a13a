// The one install lock of the process, as the page meets it through the application's command
// table: while an install holds it, a second install and an uninstall wait for it to finish, and
// install state answers at once. And the lock files in the data folder that keep two Hubs of the
// user's apart: nothing at their names blocks an install or an uninstall, and an uninstall that
// cannot change the record removes nothing.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/command_table.h"
#include "build_config.h"
#include "install/names.h"
#include "install/uninstall.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/install_records.h"
#include "support/odd_entries.h"
#include "support/pipes.h"
#include "support/processes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;

const fs::path kPackages = fs::path(HUB_BINARY_DIR) / "packages";

// Whether `holds` comes true within a generous deadline, looked at every few milliseconds.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the thread `tid` of this process sleeps in the futex call, as a thread does while it
// waits for a mutex that another thread holds. The test can so tell a call that waits for the lock
// from one that has not got there yet, without guessing how long either takes.
bool waits_for_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_futex;
}

// One command called through the table on a thread of its own, as the dispatcher's workers do.
class Call {
 public:
  Call(const shell::CommandTable& table, shell::AppContext& context, std::string name, shell::Json args,
       std::atomic<int>& finished)
      : thread_([this, &table, &context, &finished, name = std::move(name), args = std::move(args)] {
          tid_ = ::gettid();
          outcome_ = table.at(name)(shell::Args(name, args), context);
          place_ = ++finished;
        }) {}
  ~Call() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  pid_t tid() const { return tid_; }
  // The call's place among the calls that have finished, from 1; 0 while it runs.
  int place() const { return place_; }
  bool done() const { return place_ != 0; }
  // Read once joined.
  const shell::Outcome& outcome() const { return outcome_; }

 private:
  std::atomic<pid_t> tid_ = 0;
  std::atomic<int> place_ = 0;
  shell::Outcome outcome_;
  std::thread thread_;
};

TEST(InstallLock, an_install_holding_it_keeps_installs_and_uninstalls_waiting_but_not_install_state) {
  test::TempDir home;
  test::TempDir work;
  // The first expansion says that it has begun and then waits, inside the lock, until the test
  // lets it go (at most a minute); later ones go straight to the stand-in.
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  const fs::path started = work / "started";
  const fs::path released = work / "released";
  tools.pkgutil = work / "pkgutil";
  test::write_text(tools.pkgutil, "#!/bin/bash\nif [ \"$1\" = --expand-full ] && mkdir \"" + started.string() +
                                      "\" 2>/dev/null; then\n  for i in $(seq 1200); do [ -e \"" + released.string() +
                                      "\" ] && break; sleep 0.05; done\nfi\nexec \"" +
                                      platform::ToolPaths::for_this_build().pkgutil.string() + "\" \"$@\"\n");
  fs::permissions(tools.pkgutil, fs::perms::owner_all);

  const fs::path staging = home / "Library/Caches" / build::kAppIdentifier / "staging";
  fs::create_directories(staging);
  const std::string sha = *support::sha256_file_hex(kPackages / "Kavro-2.4.1.pkg");
  fs::copy_file(kPackages / "Kavro-2.4.1.pkg", staging / (sha + ".pkg"));

  test::FakePlatform fake(home.path(), tools);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  const shell::CommandTable table = app::build_command_table();
  const shell::Json install = {{"productSlug", "kavro"}, {"productKind", "instrument"}, {"sha256", sha}};
  const shell::Json slug = {{"productSlug", "kavro"}};
  std::atomic<int> finished = 0;

  Call first(table, context, "install_product", install, finished);
  ASSERT_TRUE(eventually([&] { return fs::exists(started) || first.done(); }));
  ASSERT_FALSE(first.done());

  // Install state reads without the lock: it answers while the install holds it.
  const shell::Outcome state = table.at("install_state")(shell::Args("install_state", slug), context);
  EXPECT_TRUE(std::holds_alternative<shell::OJson>(state));
  EXPECT_FALSE(first.done()) << "install_state answered only once the install had finished";

  Call uninstall(table, context, "uninstall_product", slug, finished);
  Call second(table, context, "install_product", install, finished);
  for (Call* waiting : {&uninstall, &second}) {
    EXPECT_TRUE(
        eventually([&] { return waiting->done() || (waiting->tid() != 0 && waits_for_a_lock(waiting->tid())); }));
    EXPECT_FALSE(waiting->done()) << "a call finished while the first install held the lock";
  }

  test::write_text(released, "");
  const test::Watchdog bound("the three calls once the first install was let go");
  first.join();
  uninstall.join();
  second.join();
  EXPECT_EQ(first.place(), 1);
  EXPECT_GT(uninstall.place(), 1);
  EXPECT_GT(second.place(), 1);
  for (const Call* call : {&first, &uninstall, &second}) {
    const shell::Outcome& outcome = call->outcome();
    EXPECT_TRUE(std::holds_alternative<shell::OJson>(outcome))
        << (std::holds_alternative<HubError>(outcome) ? std::get<HubError>(outcome).message() : "refused");
  }
}

class LockFiles : public ::testing::Test, protected test::InstallHome {
 protected:
  // The files below `folder`, by their paths alone (their bytes are the package's).
  static std::vector<std::string> paths_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : test::files_in(folder)) out.push_back(path);
    return out;
  }

  // The entries set aside from `name` in the data folder.
  std::vector<std::string> set_aside_from(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& entry : test::names_in(data)) {
      if (entry.starts_with(names::set_aside(name))) out.push_back(entry);
    }
    return out;
  }
};

// Whatever sits at a product's or the record's lock file name that the Hub never makes there (a
// link, a folder, a pipe, another account's file, a second name of the other lock file) would
// block every install of the product or every change of the record for good; a second one, made
// after the first was set aside, as well. Each is set aside and kept, none in the place of another,
// and the install and the uninstall go ahead.
TEST_F(LockFiles, nothing_at_a_lock_files_name_blocks_an_install_or_an_uninstall) {
  const std::string product = names::product_lock("glasshouse");
  const std::string record = "installed.json.lock";
  const fs::path elsewhere = work.path() / "elsewhere";
  test::write_text(elsewhere, "the user's");
  for (const auto& [name, other] : {std::pair{product, record}, std::pair{record, product}}) {
    for (const auto& c : test::odd_entries(elsewhere, work.path() / "nothing", data / other)) {
      SCOPED_TRACE(name + ": " + c.what);
      fs::remove_all(home.path() / "Library");
      (void)test::data_folder(env);
      const std::string sha = stage(test::kPackages / "Glasshouse-Pianos-3.1.0.pkg");

      ASSERT_TRUE(c.plant(data / name));
      const auto installed = test::without_waiting_on(
          data / name, [&] { return install_product(lock, services(), "glasshouse", "sample_library", sha); });
      ASSERT_TRUE(installed) << "the install waited on the pipe";
      ASSERT_TRUE(*installed) << installed->error().message();
      ASSERT_EQ(records()->size(), 1u);

      // The record's lock file stays once made; something else takes its name now.
      fs::remove(data / name);
      ASSERT_TRUE(c.plant(data / name));
      const auto removed =
          test::without_waiting_on(data / name, [&] { return uninstall_product(lock, services(), "glasshouse"); });
      ASSERT_TRUE(removed) << "the uninstall waited on the pipe";
      ASSERT_TRUE(*removed) << removed->error().message();
      EXPECT_EQ(records()->size(), 0u);
      EXPECT_EQ(paths_in(content / "glasshouse"), std::vector<std::string>{});

      const auto aside = set_aside_from(name);
      EXPECT_EQ(aside.size(), 2u);
      for (const auto& entry : aside) EXPECT_EQ(fs::symlink_status(data / entry).type(), c.type) << entry;
      EXPECT_EQ(test::read_text(elsewhere), "the user's");
    }
  }
}

// An uninstall whose record cannot be changed (another Hub of the user's keeps its lock) removes
// nothing: every file and the record stay, and the answer says why.
TEST_F(LockFiles, an_uninstall_that_cannot_change_the_record_removes_nothing) {
  ASSERT_TRUE(install_product(lock, services(), "glasshouse", "sample_library",
                              stage(test::kPackages / "Glasshouse-Pianos-3.1.0.pkg")));
  const auto placed = paths_in(content / "glasshouse");
  const auto recorded = records();
  ASSERT_FALSE(placed.empty());

  set_manifest_wait_ForTesting(std::chrono::milliseconds(300));
  test::LockHolder other_hub(data / "installed.json.lock");
  ASSERT_TRUE(other_hub.held());
  const test::Watchdog bound("the uninstall while another Hub held the record's lock");
  const auto removed = uninstall_product(lock, services(), "glasshouse");
  set_manifest_wait_ForTesting({});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(
      removed.error().message().starts_with("Another KAVRO Hub of yours has kept the record of what is "
                                            "installed"))
      << removed.error().message();
  EXPECT_EQ(paths_in(content / "glasshouse"), placed);
  EXPECT_EQ(records(), recorded);
}

// A lock file that another Hub of the user's holds is held, whatever else is true of it: one with a
// second name elsewhere (a snapshot of the data folder made with hard links) is never set aside
// while it is held, and the install is answered as the holder's work requires. Once it is let go,
// the next start and install go ahead.
TEST_F(LockFiles, a_lock_file_another_hub_holds_is_never_set_aside_whatever_its_names) {
  struct Case {
    std::string name;
    std::string answer;  // how the install is answered while the lock is held
  };
  const Case cases[] = {
      {names::product_lock("glasshouse"),
       "Another KAVRO Hub of yours is installing or removing this product right now. Nothing was changed"},
      {"installed.json.lock",
       "the files of this install are in place but not recorded yet; the Hub records them at its "
       "next start, install or uninstall."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / "Library");
    fs::remove_all(work.path() / "snapshot");
    (void)test::data_folder(env);
    const std::string sha = stage(test::kPackages / "Glasshouse-Pianos-3.1.0.pkg");
    test::write_text(data / c.name, "");
    fs::create_directories(work.path() / "snapshot");
    fs::create_hard_link(data / c.name, work.path() / "snapshot" / c.name);
    ASSERT_EQ(fs::hard_link_count(data / c.name), 2u);
    {
      test::LockHolder other_hub(data / c.name);
      ASSERT_TRUE(other_hub.held());
      set_manifest_wait_ForTesting(std::chrono::milliseconds(300));
      const auto installed = install_product(lock, services(), "glasshouse", "sample_library", sha);
      set_manifest_wait_ForTesting({});
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().message().find(c.answer), std::string::npos) << installed.error().message();
      EXPECT_EQ(set_aside_from(c.name), std::vector<std::string>{});
      EXPECT_TRUE(fs::equivalent(data / c.name, work.path() / "snapshot" / c.name));
    }
    recover();
    const auto installed = install_product(lock, services(), "glasshouse", "sample_library", sha);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(records()->size(), 1u);
  }
}

// A record's lock file of the user's that the user may not open for writing (a restore from a
// backup may leave it read-only) is made usable once no one holds it, so that what an install
// places is recorded: by that install, or, when it was cut short after placing its files, by the
// next start. While another Hub holds it, it is left as it is, and the install's promise that the
// next start records its files holds once it is let go. Run as the user, for whom permissions hold.
TEST_F(LockFiles, a_record_lock_its_owner_may_only_read_is_made_usable) {
  const fs::path record_lock = data / "installed.json.lock";
  auto read_only_lock = [&] {
    test::write_text(record_lock, "");
    ASSERT_EQ(::chmod(record_lock.c_str(), 0400), 0);
    ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));
  };
  auto mode_of = [&] { return fs::status(record_lock).permissions() & fs::perms::mask; };
  auto install_as_user = [&](const std::string& sha) {
    return test::answer_as_user(kUser, [&] {
      auto installed = install_product(lock, services(), "glasshouse", "sample_library", sha);
      return installed ? std::string("installed") : installed.error().message();
    });
  };
  const std::string given_back =
      "The install file installed.json.lock could not be opened for writing; its owner's write permission was given "
      "back.";

  // An install records its files at once.
  std::string sha = stage(test::kPackages / "Glasshouse-Pianos-3.1.0.pkg");
  read_only_lock();
  EXPECT_EQ(install_as_user(sha), "installed");
  EXPECT_EQ(records()->size(), 1u);
  EXPECT_EQ(mode_of(), fs::perms::owner_read | fs::perms::owner_write);

  // An install cut short after placing its files is recorded by the next start.
  ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
  fs::remove_all(home.path() / "Library");
  ASSERT_TRUE(install_killed_at("placed", 0, "glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg"));
  read_only_lock();
  std::string log = recover_as_user_and_log();
  EXPECT_NE(log.find(given_back), std::string::npos) << log;
  EXPECT_EQ(records()->size(), 1u);
  EXPECT_EQ(journals(), std::vector<std::string>{});

  // Held by another Hub: left read-only, and the install's files are recorded by the start after
  // the holder let go.
  ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
  fs::remove_all(home.path() / "Library");
  sha = stage(test::kPackages / "Glasshouse-Pianos-3.1.0.pkg");
  read_only_lock();
  {
    test::LockHolder other_hub(record_lock);
    ASSERT_TRUE(other_hub.held());
    set_manifest_wait_ForTesting(std::chrono::milliseconds(300));
    const std::string answer = install_as_user(sha);
    set_manifest_wait_ForTesting({});
    EXPECT_NE(answer.find("the Hub records them at its next start, install or uninstall."), std::string::npos)
        << answer;
    EXPECT_EQ(mode_of(), fs::perms::owner_read);
    EXPECT_EQ(records()->size(), 0u);
  }
  log = recover_as_user_and_log();
  EXPECT_NE(log.find(given_back), std::string::npos) << log;
  EXPECT_EQ(records()->size(), 1u);
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hub::install
