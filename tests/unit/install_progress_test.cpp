// A journal's progress file is the work's record of the targets it reached, never a lock file to be
// replaced: a snapshot of the data folder made with hard links (as `cp -al` makes one), between a
// kill and the next start or while the work runs, takes nothing from it; one that cannot be read
// makes its journal wait, saying why at every start; and one that is gone is said truthfully: the
// install's files stay at their names, named in the log, with what the user can do.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/journal.h"
#include "install/names.h"
#include "install/recovery.h"
#include "install/uninstall.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using test::kPackages;

constexpr uid_t kUser = 4242;

// The file system's number of a file, without following a link; 0 when nothing is there.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ProgressFiles : public ::testing::Test, protected test::InstallHome {
 protected:
  void TearDown() override { on_journal_step_ForTesting({}); }

  // Every file of the data folder given a second name in `snapshot`, as a backup made with
  // `cp -al` gives it.
  void snapshot_data() {
    fs::create_directories(snapshot);
    for (const auto& name : test::names_in(data)) {
      if (fs::is_regular_file(fs::symlink_status(data / name))) fs::create_hard_link(data / name, snapshot / name);
    }
  }

  // The progress file of the one journal in the data folder.
  fs::path progress() const {
    EXPECT_EQ(journals().size(), 1u);
    return journals().empty() ? data : data / names::progress_file(*names::journal_tag(journals().front()));
  }

  JournalEntry journal_entry() const {
    auto entry = parse_journal(test::read_text(data / journals().front()));
    EXPECT_TRUE(entry) << entry.error();
    return entry ? *entry : JournalEntry{};
  }

  // What the installs of these tests place: the content folder and both plug-in folders.
  Files placed() const {
    Files out;
    for (const auto& [top, label] : {std::pair{content, "content"}, std::pair{vst3, "vst3"}, std::pair{au, "au"}}) {
      for (auto& [rel, bytes] : test::files_in(top)) out[std::string(label) + "/" + rel] = std::move(bytes);
    }
    return out;
  }

  // Marks each file placed for `slug` as the copy the user has, so that the earlier copies are told
  // from the package's.
  void mark_installed(const std::string& slug) {
    for (const auto& [rel, bytes] : test::files_in(content / slug)) {
      test::write_text(content / slug / rel, "installed " + rel);
    }
  }

  fs::path snapshot = work.path() / "snapshot";
};

struct Update {
  const char* slug;
  const char* kind;
  const char* earlier;
  const char* later;
  size_t killed_at;  // the target whose "reaching" note the kill follows
};

const Update kUpdates[] = {
    {"dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", "Dust-Tapes-1.0.0.pkg", 40},
    {"kavro", "instrument", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg", 1},
};

// A snapshot made between the kill and the next start gives the progress file a second name: the
// start still reads what the update reached and undoes exactly that, so the earlier version is
// back byte for byte, nothing stays under a private name, and a later start has nothing to say.
// The snapshot keeps the notes it was made with.
TEST_F(ProgressFiles, a_snapshot_between_a_kill_and_the_next_start_loses_no_note) {
  for (const auto& c : kUpdates) {
    SCOPED_TRACE(c.slug);
    fs::remove_all(home.path() / "Library");
    fs::remove_all(snapshot);
    ASSERT_TRUE(install_product(lock, services(), c.slug, c.kind, stage(kPackages / c.earlier)));
    mark_installed(c.slug);
    const Files before = placed();
    const auto recorded = records();
    ASSERT_TRUE(install_killed_at("reaching", c.killed_at, c.slug, c.kind, c.later));
    const fs::path notes = progress();
    const std::string noted = test::read_text(notes);
    ASSERT_FALSE(noted.empty());

    snapshot_data();
    const std::string log = recover_and_log();
    EXPECT_NE(log.find(fmt::format("An install of {} was cut short; what it had changed was undone.", c.slug)),
              std::string::npos)
        << log;
    EXPECT_EQ(placed(), before);
    EXPECT_EQ(records(), recorded);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(test::read_text(snapshot / notes.filename()), noted);
    EXPECT_EQ(recover_and_log(), "");
  }
}

// The same snapshot made while an update runs, and a second Hub of the user's that starts then:
// its start leaves the journal, the progress file and the product's lock as they are, its install
// and uninstall of the product are answered as busy, and the update goes through whole.
TEST_F(ProgressFiles, a_snapshot_while_an_update_runs_leaves_the_work_to_its_hub) {
  ASSERT_TRUE(
      install_product(lock, services(), "dust_tapes", "sample_library", stage(kPackages / "Dust-Tapes-1.0.0.pkg")));
  mark_installed("dust_tapes");
  const Files marked = placed();
  const pid_t running = start_paused({{"reaching", 30}}, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(wait_paused(0));
  snapshot_data();
  const std::vector<fs::path> held = {data / journals().front(), progress(), data / names::product_lock("dust_tapes")};
  std::vector<ino_t> inodes;
  for (const auto& path : held) inodes.push_back(inode_of(path));
  const std::vector<std::string> names = test::names_in(data);

  EXPECT_EQ(recover_and_log(), "");
  const auto second =
      install_product(lock, services(), "dust_tapes", "sample_library", stage(kPackages / "Dust-Tapes-1.0.0.pkg"));
  const auto removed = uninstall_product(lock, services(), "dust_tapes");
  ASSERT_FALSE(second);
  ASSERT_FALSE(removed);
  for (const auto* answer : {&second.error(), &removed.error()}) {
    EXPECT_NE(answer->message().find("Another KAVRO Hub of yours is installing or removing this product right now"),
              std::string::npos)
        << answer->message();
  }
  EXPECT_EQ(test::names_in(data), names);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(inode_of(held[i]), inodes[i]) << held[i];

  let_go(0);
  EXPECT_EQ(exit_status(running), 0);
  ASSERT_EQ(records()->size(), 1u);
  const Files updated = placed();
  EXPECT_EQ(updated.size(), marked.size());
  EXPECT_NE(updated, marked);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A progress file that the Hub cannot read (a folder or a pipe at its name, another account's file,
// a file its owner may not read) is neither read nor put away: its journal waits at every start,
// saying why, and acts on nothing, and what is at the name stays there. The starts run as the user,
// for whom permissions hold.
TEST_F(ProgressFiles, a_progress_file_that_cannot_be_read_makes_its_journal_wait_at_every_start) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), kUser, kUser), 0);
       },
       "is not a file the Hub writes"},
      {"a pipe",
       [](const fs::path& at) {
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         ASSERT_EQ(::chown(at.c_str(), kUser, kUser), 0);
       },
       "is not a file the Hub writes"},
      {"another account's file",
       [](const fs::path& at) { ASSERT_EQ(::chown(at.c_str(), test::kUnprivileged, test::kUnprivileged), 0); },
       "belongs to another account"},
      {"a file its owner may not read", [](const fs::path& at) { ASSERT_EQ(::chmod(at.c_str(), 0), 0); },
       "cannot be opened (Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
    fs::remove_all(home.path() / "Library");
    ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
    const std::string journal = journals().front();
    const fs::path notes = progress();
    const Files left = placed();
    ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));
    c.plant(notes);
    const std::vector<std::string> names = test::names_in(data);
    for (int start = 0; start < 2; ++start) {
      const std::string log = recover_as_user_and_log();
      EXPECT_NE(log.find(fmt::format("The install journal {} was left for a later run: its progress file {}", journal,
                                     c.why)),
                std::string::npos)
          << log;
      EXPECT_EQ(test::names_in(data), names);
      EXPECT_EQ(placed(), left);
    }
  }
}

// A progress file its owner may read but not write (as a restore from a backup may leave it) is
// read, and its journal acted on as written: once no one holds it, its owner's write permission is
// given back and the earlier version comes back byte for byte.
TEST_F(ProgressFiles, a_progress_file_its_owner_may_only_read_is_acted_on) {
  ASSERT_TRUE(
      install_product(lock, services(), "dust_tapes", "sample_library", stage(kPackages / "Dust-Tapes-1.0.0.pkg")));
  mark_installed("dust_tapes");
  const Files before = placed();
  ASSERT_TRUE(install_killed_at("reaching", 40, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));
  ASSERT_EQ(::chmod(progress().c_str(), 0400), 0);
  const std::string log = recover_as_user_and_log();
  EXPECT_NE(log.find("An install of dust_tapes was cut short; what it had changed was undone."), std::string::npos)
      << log;
  EXPECT_EQ(placed(), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A journal whose progress file is gone knows no target its work reached, so it cannot tell the
// install's files from the user's: they stay at their names, and the log says so, naming a few of
// them, how many more and where, and what the user can do; that way on works. A later start says
// nothing more.
TEST_F(ProgressFiles, a_journal_whose_progress_file_is_gone_names_what_it_left) {
  struct Case {
    const char* slug;
    const char* kind;
    const char* package;
    size_t killed_at;
    std::function<std::string(const JournalEntry&)> named;  // what the line names, as it names it
  };
  const Case cases[] = {
      {"dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", 5,
       [&](const JournalEntry& entry) {
         return fmt::format("{}, {}, {} and 2 more files in {} were left where they are", entry.files[0],
                            entry.files[1], entry.files[2], (content / "dust_tapes").string());
       }},
      {"kavro", "instrument", "Kavro-2.4.1.pkg", 1,
       [&](const JournalEntry&) { return fmt::format("{} was left where it is", (vst3 / "Kavro.vst3").string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    fs::remove_all(home.path() / "Library");
    ASSERT_TRUE(install_killed_at("reaching", c.killed_at, c.slug, c.kind, c.package));
    const JournalEntry entry = journal_entry();
    fs::remove(progress());

    const std::string log = recover_and_log();
    EXPECT_EQ(log, fmt::format("[hub] An install of {0} was cut short, and its progress file, which listed what it had "
                               "placed, is gone, so the Hub cannot tell its files from your own: {1}, not recorded "
                               "as installed. If you did not put {2} there, remove {2}; then install {0} again.\n",
                               c.slug, c.named(entry), c.killed_at == 1 ? "it" : "them"));
    EXPECT_EQ(journals(), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(recover_and_log(), "");

    // The way on the line gives.
    if (c.kind == std::string("instrument")) {
      EXPECT_TRUE(fs::exists(vst3 / "Kavro.vst3"));
    } else {
      EXPECT_EQ(test::files_in(content / c.slug).size(), c.killed_at);
      fs::remove_all(content / c.slug);
    }
    const auto again = install_product(lock, services(), c.slug, c.kind, stage(kPackages / c.package));
    EXPECT_TRUE(again) << again.error().message();
  }
}

}  // namespace
}  // namespace hub::install
