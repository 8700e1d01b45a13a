// The checks an install, its recovery and an uninstall make before a step that cannot be taken
// back: the bits of the folders a bundle brings, the owner of the record the Hub reads, the lock
// of the product a journal names, what lies at a lock file's name, and an undo whose new copy
// cannot go. Each is shown where skipping it would cost the user a file or let another account in.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "build_config.h"
#include "install/journal.h"
#include "install/names.h"
#include "install/recovery.h"
#include "support/file_flags.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/install_records.h"
#include "support/odd_entries.h"
#include "support/pipes.h"
#include "support/processes.h"
#include "support/watchdog.h"
#include "verify/verify.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using test::kPackages;

const fs::path kBinary = HUB_BINARY_DIR;
constexpr uid_t kUser = 4242;

class Guards : public ::testing::Test, protected test::InstallHome {
 protected:
  void TearDown() override { on_journal_step_ForTesting({}); }

  std::string stage(const std::string& package) { return InstallHome::stage(kPackages / package); }

  Result<Installed> install(const std::string& slug, const std::string& kind, const std::string& package) {
    return install_product(lock, services(), slug, kind, stage(package));
  }

  // The names in `dir` that only work in progress gives: every one starts with a dot.
  static std::vector<std::string> private_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : test::names_in(dir)) {
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }
};

// A plug-in bundle whose folders the package gives the group's write bit, installed under the
// umask 002 (a user whose files their group may change): every folder of the placed bundles is
// the user's to change alone, since no other account may change code that audio software loads.
TEST_F(Guards, bundle_folders_a_package_opens_to_the_group_are_placed_closed_to_it) {
  const fs::path root = work.path() / "payload";
  const fs::path bundles[] = {root / "Library/Audio/Plug-Ins/VST3/Kavro.vst3",
                              root / "Library/Audio/Plug-Ins/Components/Kavro.component"};
  for (const auto& bundle : bundles) {
    test::write_text(bundle / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.kavrolabs.kavro</string>"
                     "<key>CFBundleShortVersionString</key><string>2.6.0</string></dict></plist>\n");
    test::write_text(bundle / "Contents/MacOS/Kavro", "binary");
    fs::permissions(bundle / "Contents/MacOS/Kavro", fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
    test::write_text(bundle / "Contents/Resources/Presets/Init.json", "{}");
    auto signed_ =
        verify::run({kBinary / "tools/kavro-pkgtool",
                     {"sign-bundle", "--identity", (kBinary / "devsigning/application").string(), bundle.string()}});
    ASSERT_TRUE(signed_ && signed_->success) << (signed_ ? signed_->text : signed_.error().message());
    ASSERT_EQ(::chmod(bundle.c_str(), 0775), 0);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0775), 0) << entry.path();
      }
    }
  }
  const fs::path package = work.path() / "Kavro-Group.pkg";
  auto built =
      verify::run({kBinary / "tools/kavro-pkgtool",
                   {"build", "--identifier", "com.kavrolabs.kavro.pkg", "--version", "2.6.0", "--root", root.string(),
                    "--identity", (kBinary / "devsigning/installer").string(), package.string()}});
  ASSERT_TRUE(built && built->success) << (built ? built->text : built.error().message());
  const std::string sha = InstallHome::stage(package);

  const mode_t saved = ::umask(002);
  auto installed = install_product(lock, services(), "kavro", "instrument", sha);
  ::umask(saved);
  ASSERT_TRUE(installed) << installed.error().message();
  for (const fs::path& placed : {vst3 / "Kavro.vst3", au / "Kavro.component"}) {
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(placed))) << placed;
    std::vector<fs::path> folders{placed};
    for (const auto& entry : fs::recursive_directory_iterator(placed)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    EXPECT_TRUE(fs::is_directory(placed / "Contents/Resources/Presets")) << placed;
    for (const auto& folder : folders) {
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 022, 0u) << folder << fmt::format(" is {:o}", st.st_mode & 07777);
    }
  }
}

// A record of what is installed that is not the user's own file (root's, or another account's) is
// never taken for the record: the install that reads it sets it aside and says where, and the next
// install records afresh.
TEST_F(Guards, a_record_that_is_not_the_users_own_file_is_set_aside_and_the_next_install_starts_afresh) {
  const fs::path file = data / "installed.json";
  const fs::path aside = data / "installed.json.unreadable";
  // It names a file of the user's as a product's, which an uninstall of that product would remove.
  Installed forged{"dust_tapes", InstallKind::content, {}, {}, "1.0.0", home.path().string()};
  forged.files = {(home.path() / "Documents/Thesis.doc").string()};
  const std::string forged_text = serialise_manifest({forged});
  struct Owner {
    const char* label;
    uid_t uid;
  } owners[] = {{"root's", 0}, {"another account's", test::kUnprivileged}};
  for (const auto& owner : owners) {
    SCOPED_TRACE(owner.label);
    ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
    fs::remove_all(home.path() / "Library");
    const std::string sha = stage("Glasshouse-Pianos-3.1.0.pkg");
    (void)test::data_folder(env);
    test::write_text(file, forged_text);
    ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));
    ASSERT_EQ(::chown(file.c_str(), owner.uid, owner.uid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    const std::string answer = test::answer_as_user(kUser, [&] {
      std::string out;
      for (int round = 0; round < 2; ++round) {
        auto installed = install_product(lock, services(), "glasshouse", "sample_library", sha);
        out += (installed ? std::string("installed") : installed.error().message()) + "\n";
      }
      return out;
    });
    EXPECT_EQ(answer,
              "Something went wrong: The record of what is installed could not be read (it belongs to "
              "another account). The old file has been kept at " +
                  aside.string() +
                  " \u2014 nothing on disk was changed, and installing again will rebuild it.\ninstalled\n");
    EXPECT_EQ(test::read_text(aside), forged_text);
    auto now = records();
    ASSERT_TRUE(now);
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ(now->front().product_slug, "glasshouse");
    EXPECT_EQ(now->front().path, (content / "glasshouse").string());
    EXPECT_EQ(now->front().files.size(), 9u);
  }
}

// While another Hub of the user's holds the lock of a product (it installs or removes it now),
// the journal of an ended install of that product waits: its files stay, and nothing it names is
// changed. Once the lock is free, the next recovery undoes it.
TEST_F(Guards, a_journal_waits_while_another_hub_holds_its_products_lock) {
  ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  ASSERT_EQ(journals().size(), 1u);
  const fs::path product_lock = data / names::product_lock("dust_tapes");
  if (!fs::exists(product_lock)) test::write_text(product_lock, "");
  const Files placed = test::files_in(content / "dust_tapes");
  ASSERT_EQ(placed.size(), 6u) << "five placed, the sixth's copy";
  const std::vector<std::string> in_data = test::names_in(data);
  {
    test::LockHolder other_hub(product_lock);
    ASSERT_TRUE(other_hub.held());
    const test::Watchdog bound("the recoveries while another Hub held the product's lock");
    for (int run = 0; run < 2; ++run) {
      recover_at_start(lock, services());
      EXPECT_EQ(test::names_in(data), in_data) << run;
      EXPECT_EQ(test::files_in(content / "dust_tapes"), placed) << run;
    }
  }
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An install of dust_tapes was cut short; what it had changed was undone."), std::string::npos)
      << log;
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

// Whatever sits at the name of a product's lock file that the Hub never makes there (a link, a
// folder, a pipe, another account's file) would keep every install of the product from its lock:
// it is set aside where the Hub never looks again, with a line in the log, and the install goes
// ahead.
TEST_F(Guards, what_the_hub_never_makes_at_a_products_lock_name_is_set_aside) {
  const std::string name = names::product_lock("glasshouse");
  const fs::path lock_file = data / name;
  const fs::path unusable = data / names::set_aside(name);
  const fs::path elsewhere = work.path() / "elsewhere";
  test::write_text(elsewhere, "the user's");
  for (const auto& c : test::odd_entries(elsewhere, work.path() / "nothing")) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.path() / "Library");
    (void)test::data_folder(env);
    ASSERT_TRUE(c.plant(lock_file));
    const std::string sha = stage("Glasshouse-Pianos-3.1.0.pkg");
    ::testing::internal::CaptureStderr();
    auto installed = test::without_waiting_on(
        lock_file, [&] { return install_product(lock, services(), "glasshouse", "sample_library", sha); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(installed) << "the install waited on the pipe";
    if (!*installed) {
      ADD_FAILURE() << installed->error().message();
      continue;
    }
    EXPECT_EQ(fs::symlink_status(unusable).type(), c.type);
    EXPECT_NE(log.find("The install file " + name + " "), std::string::npos) << log;
    EXPECT_EQ(test::read_text(elsewhere), "the user's");
    EXPECT_EQ(manifest(env)->size(), 1u);
  }
}

// An update killed the moment its new copy took the name, that copy immutable at the next start
// (it cannot be taken away or renamed): the undo waits with its line in the log and puts nothing
// back, the earlier copy whole under its private name, for as long as the new copy cannot go.
// Once it can, the next start puts the earlier copy back byte for byte.
TEST_F(Guards, an_undo_whose_new_copy_cannot_go_puts_nothing_back_until_it_can) {
  struct Private {
    fs::path incoming;  // the new copy while it is made (a bundle is made inside a private folder)
    fs::path aside;     // the earlier copy while the new one takes its place
  };
  struct Case {
    const char* label;
    const char* slug;
    const char* first;
    const char* update;
    fs::path name;
    std::function<Private(const JournalEntry&)> names_of;
  } cases[] = {
      {"a plug-in", "kavro", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg", vst3 / "Kavro.vst3",
       [&](const JournalEntry& entry) {
         return Private{vst3 / names::bundle_incoming("Kavro.vst3", entry.tag) / "Kavro.vst3",
                        vst3 / names::bundle_outgoing("Kavro.vst3", entry.tag)};
       }},
      {"the factory library", "merlox_factory", "Merlox-Factory-Library-1.3.0.pkg", "Merlox-Factory-Library-1.4.0.pkg",
       content / "merlox_factory",
       [&](const JournalEntry& entry) {
         return Private{content / names::factory_incoming(entry.tag), content / names::factory_previous(entry.tag)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const std::string kind = std::string(c.slug) == "kavro" ? "instrument" : "sample_library";
    ASSERT_TRUE(install(c.slug, kind, c.first));
    const Files before = test::files_in(c.name);
    const auto recorded = manifest(env);
    ASSERT_TRUE(install_killed_at("reaching", 0, c.slug, kind, c.update));
    ASSERT_EQ(journals().size(), 1u);
    const auto entry = parse_journal(test::read_text(data / journals().front()));
    ASSERT_TRUE(entry);
    const Private copies = c.names_of(*entry);
    ASSERT_EQ(test::files_in(copies.aside), before);
    // The kill came right before the rename; the new copy takes the name as the install would have.
    fs::rename(copies.incoming, c.name);
    if (!test::set_immutable(c.name, true)) GTEST_SKIP() << "this file system has no immutable files";
    struct Reset {
      fs::path name;
      ~Reset() { test::set_immutable(name, false); }
    } reset{c.name};

    for (int run = 0; run < 2; ++run) {
      const std::string log = recover_and_log();
      EXPECT_NE(log.find("cannot be acted on yet: "), std::string::npos) << log;
      EXPECT_EQ(log.find("undone"), std::string::npos) << log;
      EXPECT_EQ(journals().size(), 1u);
      EXPECT_EQ(test::files_in(copies.aside), before) << "the earlier copy waits aside, whole";
    }
    test::set_immutable(c.name, false);
    const std::string log = recover_and_log();
    EXPECT_NE(log.find("what it had changed was undone"), std::string::npos) << log;
    EXPECT_EQ(test::files_in(c.name), before);
    EXPECT_EQ(manifest(env), recorded);
    EXPECT_EQ(journals(), std::vector<std::string>{});
    EXPECT_EQ(private_names(c.name.parent_path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace hub::install
