// Two accounts on one computer: the user who runs the Hub, and another account that can write
// to the folders they share (one every account may change, one with the sticky bit). Whatever the
// other account puts on the way, the Hub writes, changes and removes none of the user's files
// that it did not place; and the links the user made on purpose are installed and uninstalled
// through. Both sides run as unprivileged users, since permissions do not hold for root.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/manifest.h"
#include "install/uninstall.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using test::kPackages;

constexpr uid_t kUser = 4242;
constexpr uid_t kOther = test::kUnprivileged;

constexpr std::string_view kOtherAccount =
    " belongs to another account, and the Hub does not install through it. Nothing was changed.";

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TwoAccounts : public ::testing::Test, protected test::InstallHome {
 protected:
  fs::path open_shared = work.path() / "open";      // every account may change it, no sticky bit
  fs::path sticky_shared = work.path() / "sticky";  // every account may add to it, the sticky bit set
  fs::path mine = work.path() / "mine";             // the user's own files elsewhere
  fs::path reports = work.path() / "reports";       // where either side says what went wrong
  fs::path report = reports / "report";

  void SetUp() override {
    for (const auto& dir : {open_shared, sticky_shared, mine, reports}) fs::create_directories(dir);
    ::chmod(reports.c_str(), 01777);
    ::chmod(work.path().c_str(), 0755);
    ::chmod(open_shared.c_str(), 0777);
    ::chmod(sticky_shared.c_str(), 01777);
  }

  void use_folders(const fs::path& content_dir, const fs::path& plugin_dir) {
    ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) {
      s.content_dir = content_dir.string();
      s.plugin_dir = plugin_dir.string();
    }));
  }

  // Runs `body` as `uid`; "" when it succeeded, else what went wrong.
  std::string as(uid_t uid, const std::function<std::string()>& body) {
    fs::remove(report);
    const int status = test::as_user(uid, [&] {
      const std::string problem = body();
      if (problem.empty()) return 0;
      test::write_text(report, problem);
      return 1;
    });
    if (status == 100) return "could not change user";
    if (status != 0) return fs::exists(report) ? test::read_text(report) : fmt::format("exit status {}", status);
    return "";
  }

  // Stages `package` and hands the home to the user, as their own download leaves it.
  std::string staged_for_user(const std::string& package) {
    const std::string sha = stage(kPackages / package);
    EXPECT_TRUE(test::chown_tree(home.path(), kUser, kUser));
    EXPECT_TRUE(test::chown_tree(mine, kUser, kUser));
    return sha;
  }

  std::string install_as_user(const std::string& slug, const std::string& kind, const std::string& package) {
    const std::string sha = staged_for_user(package);
    return as(kUser, [&]() -> std::string {
      auto installed = install_product(lock, services(), slug, kind, sha);
      return installed ? "" : installed.error().message();
    });
  }

  std::string uninstall_as_user(const std::string& slug) {
    return as(kUser, [&]() -> std::string {
      auto removed = uninstall_product(lock, services(), slug);
      return removed ? "" : removed.error().message();
    });
  }

  // The other account renames `folder` (in the open shared folder) aside as "moved" and leaves
  // a link of its own to the user's other files in its place; "" when it could.
  std::string swap_for_a_link_to_mine(const fs::path& folder) {
    return as(kOther, [&]() -> std::string {
      std::error_code ec;
      fs::rename(folder, open_shared / "moved", ec);
      if (!ec) fs::create_directory_symlink(mine, folder, ec);
      return ec ? ec.message() : "";
    });
  }

  // A folder of the user's that holds, under the product's names, files of their own.
  Files plant_users_files(const fs::path& at, const Files& names) {
    for (const auto& [rel, bytes] : names) test::write_text(at / rel, "the user's own " + rel);
    EXPECT_TRUE(test::chown_tree(mine, kUser, kUser));
    return test::files_in(at);
  }
};

// The folder the user chose sits in a folder every account may change: the other account
// renames it aside and leaves its own link, to the user's other files, in its place.
TEST_F(TwoAccounts, a_content_folder_swapped_for_another_accounts_link_is_never_written_or_emptied) {
  const fs::path content_dir = open_shared / "Content";
  use_folders(content_dir, home.path() / "Library/Audio/Plug-Ins/VST3");
  ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
  const Files installed = test::files_in(content_dir / "dust_tapes");
  const Files users = plant_users_files(mine / "dust_tapes", installed);

  ASSERT_EQ(swap_for_a_link_to_mine(content_dir), "");
  const std::string refused = uninstall_as_user("dust_tapes");
  EXPECT_NE(refused.find("belongs to another account"), std::string::npos) << refused;
  EXPECT_EQ(test::files_in(mine / "dust_tapes"), users);
  EXPECT_EQ(test::files_in(open_shared / "moved/dust_tapes"), installed);

  const std::string reinstall = install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  EXPECT_NE(reinstall.find("Content" + std::string(kOtherAccount)), std::string::npos) << reinstall;
  EXPECT_EQ(test::files_in(mine / "dust_tapes"), users);
}

// The same with the VST3 folder: the user's own copy of the plug-in, where the link leads, stays.
TEST_F(TwoAccounts, a_plugin_folder_swapped_for_another_accounts_link_keeps_the_users_own_copy) {
  const fs::path vst3_dir = open_shared / "VST3";
  use_folders(home.path() / "Content", vst3_dir);
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  fs::copy(vst3_dir / "Kavro.vst3", mine / "Kavro.vst3", fs::copy_options::recursive);
  const Files users = plant_users_files(mine / "Kavro.vst3", {});

  ASSERT_EQ(swap_for_a_link_to_mine(vst3_dir), "");
  const std::string refused = uninstall_as_user("kavro");
  EXPECT_NE(refused.find(vst3_dir.string() + " belongs to another account, so " + (vst3_dir / "Kavro.vst3").string() +
                         " was left alone."),
            std::string::npos)
      << refused;
  EXPECT_EQ(test::files_in(mine / "Kavro.vst3"), users);
}

// In a plug-in folder with the sticky bit, the other account's link at the copy's private name
// cannot be removed by the user: the install stops with a clear message, and nothing is copied
// through the link, however often it is tried.
TEST_F(TwoAccounts, a_link_at_a_private_name_that_cannot_be_removed_stops_the_install) {
  use_folders(home.path() / "Content", sticky_shared);
  const Files users = plant_users_files(mine / "Target", {{"Contents/Info.plist", ""}, {"notes.txt", ""}});
  ::chmod((mine / "Target/notes.txt").c_str(), 0600);
  ASSERT_EQ(as(kOther,
               [&]() -> std::string {
                 std::error_code ec;
                 fs::create_directory_symlink(mine / "Target", sticky_shared / ".Kavro.vst3.incoming", ec);
                 return ec ? ec.message() : "";
               }),
            "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string refused = install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg");
    EXPECT_EQ(refused, "Something went wrong: could not copy the plug-in into place: " +
                           (sticky_shared / ".Kavro.vst3.incoming").string() +
                           " is taken by something the Hub cannot remove")
        << attempt;
    EXPECT_EQ(test::files_in(mine / "Target"), users) << attempt;
    EXPECT_EQ(mode_of(mine / "Target/notes.txt"), 0600u) << attempt;
    EXPECT_FALSE(fs::exists(sticky_shared / "Kavro.vst3")) << attempt;
  }
}

// A product's folder that the other account made beforehand, open to every account, is not
// installed into: that account would control every file placed there.
TEST_F(TwoAccounts, a_product_folder_made_by_another_account_is_refused) {
  const fs::path content_dir = sticky_shared / "Content";
  fs::create_directories(content_dir);
  ::chmod(content_dir.c_str(), 01777);
  use_folders(content_dir, home.path() / "Library/Audio/Plug-Ins/VST3");
  ASSERT_EQ(as(kOther,
               [&]() -> std::string {
                 std::error_code ec;
                 fs::create_directory(content_dir / "dust_tapes", ec);
                 if (!ec) ::chmod((content_dir / "dust_tapes").c_str(), 0777);
                 return ec ? ec.message() : "";
               }),
            "");
  EXPECT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"),
            "dust_tapes" + std::string(kOtherAccount));
  EXPECT_EQ(test::names_in(content_dir / "dust_tapes"), std::vector<std::string>{});
}

// Links the user made: the shared presets folder kept elsewhere, and one large library moved to
// another drive with a link left at its place. Both install, update and uninstall through them.
TEST_F(TwoAccounts, the_users_own_links_are_installed_and_uninstalled_through) {
  use_folders(content, vst3);
  const fs::path presets = home.path() / "Library/Application Support/KAVRO Labs/Synth/Presets";
  fs::create_directories(presets.parent_path());
  fs::create_directories(mine / "Presets");
  fs::create_directory_symlink(mine / "Presets", presets);
  fs::create_directories(content);
  fs::create_directories(mine / "drive/dust_tapes");
  fs::create_directory_symlink(mine / "drive/dust_tapes", content / "dust_tapes");
  ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));

  ASSERT_EQ(install_as_user("merlox_starter_presets", "preset_pack", "Merlox-Starter-Presets-1.1.0.pkg"), "");
  EXPECT_FALSE(test::files_in(mine / "Presets").empty());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "") << round;
    EXPECT_EQ(test::files_in(mine / "drive/dust_tapes").size(), 67u) << round;
  }
  EXPECT_EQ(uninstall_as_user("dust_tapes"), "");
  EXPECT_EQ(uninstall_as_user("merlox_starter_presets"), "");
  EXPECT_EQ(test::files_in(mine / "drive/dust_tapes"), Files{});
  EXPECT_EQ(test::files_in(mine / "Presets"), Files{});
  EXPECT_TRUE(fs::is_symlink(content / "dust_tapes"));
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});
}

// A folder of the product that the user cannot open (no permission) is not gone: the uninstall
// stops, says which file it could not remove, and the product stays recorded, so that once the
// folder can be opened again a later uninstall removes every file.
TEST_F(TwoAccounts, an_uninstall_that_cannot_open_a_folder_keeps_the_record) {
  use_folders(content, vst3);
  ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
  const Files installed = test::files_in(content / "dust_tapes");
  const auto recorded = manifest(env);
  const std::string first = recorded->front().files.front();
  const fs::path inner = fs::path(first).parent_path();
  struct Case {
    const char* label;
    fs::path locked;
  } cases[] = {{"a folder inside the product's", inner}, {"the product's own folder", content / "dust_tapes"}};
  for (const auto& c : cases) {
    ::chmod(c.locked.c_str(), 0);
    const std::string refused = uninstall_as_user("dust_tapes");
    ::chmod(c.locked.c_str(), 0755);
    EXPECT_TRUE(refused.starts_with("Something went wrong: could not remove ")) << c.label << ": " << refused;
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << c.label << ": " << refused;
    EXPECT_EQ(manifest(env), recorded) << c.label;
  }
  // Files outside the locked folder that went before it stopped may be gone; none of the locked
  // ones are, and the next uninstall takes the rest.
  EXPECT_EQ(uninstall_as_user("dust_tapes"), "");
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});
  (void)installed;
}

}  // namespace
}  // namespace hub::install
