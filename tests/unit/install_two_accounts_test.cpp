// Two accounts on one computer: the user who runs the Hub, and another account that can write to
// folders they share (one every account may change, one with the sticky bit, a group folder).
// Whatever the other account puts on the way or renames around, the Hub writes, changes and
// removes none of the user's files that it did not place; and the links the user made on purpose
// are installed and uninstalled through. Both sides run as unprivileged users, since permissions
// do not hold for root.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/journal.h"
#include "install/manifest.h"
#include "install/names.h"
#include "install/recovery.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "platform/accounts.h"
#include "settings/settings.h"
#include "staging/staging.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/json.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using test::kPackages;

// The user, described to the Hub as the account "the-user" whose primary group is its private group
// of the same number (or the group it runs in); neither is in this computer's databases.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = test::kUnprivileged;
constexpr gid_t kSharedGroup = 65534;  // the primary group of the account 65534

// The way on that a refusal ends with: for a folder of the user's own, taking the other accounts'
// write permission away; and choosing another of Preferences' folders (`preference`: "content",
// "plug-in", "download"), when the way leads to one.
std::string way_on(bool users_own, std::string_view preference) {
  const std::string take = "take away the other accounts' write permission on that folder";
  const std::string choose = fmt::format("choose another {} folder in Preferences", preference);
  if (users_own) return "To go on, " + take + (preference.empty() ? "." : ", or " + choose + ".");
  return "To go on, " + choose + ".";
}

std::string changeable(const fs::path& folder, bool users_own, std::string_view preference) {
  return folder.string() +
         " can be changed by other accounts on this computer, so the Hub does not install through it. Nothing was "
         "changed. " +
         way_on(users_own, preference);
}

// The permission bits of every file and folder below `dir`, beside what files_in compares.
std::map<std::string, mode_t> modes_in(const fs::path& dir) {
  std::map<std::string, mode_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) out[it->path().lexically_relative(dir).string()] = st.st_mode & 07777;
  }
  return out;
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

  void use_folders(const fs::path& content_dir, const fs::path& plugin_dir,
                   const std::optional<fs::path>& download_dir = std::nullopt) {
    // Written as the file itself: the data folder may be the user's already, which the Hub, as
    // root, would not write in.
    settings::Settings chosen;
    chosen.content_dir = content_dir.string();
    chosen.plugin_dir = plugin_dir.string();
    if (download_dir) chosen.download_dir = download_dir->string();
    test::write_text(data / "settings.json", settings::serialise(chosen));
  }

  // Runs `body` as `uid` (in the group `gid`, or the one of the same number); "" when it succeeded,
  // else what went wrong.
  std::string as(uid_t uid, const std::function<std::string()>& body, mode_t umask = 022,
                 std::optional<gid_t> gid = std::nullopt) {
    fs::remove(report);
    const int status = test::as_user(
        uid,
        [&] {
          if (uid == kUser) {
            platform::list_group_members_ForTesting(
                {{kUser, {"the-user", {}}}}, platform::AccountForTesting{"the-user", kUser, gid.value_or(kUser)});
          }
          ::umask(umask);
          const std::string problem = body();
          if (problem.empty()) return 0;
          test::write_text(report, problem);
          return 1;
        },
        gid);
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

  std::string install_as_user(const std::string& slug, const std::string& kind, const std::string& package,
                              mode_t umask = 022) {
    return install_staged_as_user(slug, kind, staged_for_user(package), umask);
  }

  std::string install_staged_as_user(const std::string& slug, const std::string& kind, const std::string& sha,
                                     mode_t umask = 022) {
    return as(
        kUser,
        [&]() -> std::string {
          auto installed = install_product(lock, services(), slug, kind, sha);
          return installed ? "" : installed.error().message();
        },
        umask);
  }

  // Recovery as a start of the user's Hub runs it; answers what it wrote to the log.
  std::string recover_as_user() {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(as(kUser,
                 [&]() -> std::string {
                   recover_at_start(lock, services());
                   return "";
                 }),
              "");
    return ::testing::internal::GetCapturedStderr();
  }

  std::string uninstall_as_user(const std::string& slug, mode_t umask = 022) {
    return as(
        kUser,
        [&]() -> std::string {
          auto removed = uninstall_product(lock, services(), slug);
          return removed ? "" : removed.error().message();
        },
        umask);
  }

  // The other account renames `folder` (in the open shared folder) aside as "moved" and puts
  // `instead` (a link of its own, or a folder of the user's it can rename) in its place.
  std::string swap_as_other(const fs::path& folder, const std::function<void(std::error_code&)>& instead) {
    return as(kOther, [&]() -> std::string {
      std::error_code ec;
      fs::rename(folder, folder.parent_path() / "moved", ec);
      if (!ec) instead(ec);
      return ec ? ec.message() : "";
    });
  }

  std::string swap_for_a_link_to_mine(const fs::path& folder) {
    return swap_as_other(folder, [&](std::error_code& ec) { fs::create_directory_symlink(mine, folder, ec); });
  }

  // `body` run as the user in a child that stops once a journal notes `step` for target `index`,
  // and waits there until finished() lets it go on; finished() answers what the body answered.
  struct Paused {
    pid_t pid = -1;
    fs::path at, go, answer;
  };
  Paused paused_at(const std::string& step, size_t index, const std::function<std::string()>& body) {
    Paused paused{-1, reports / "paused", reports / "go", reports / "answer"};
    for (const auto& file : {paused.at, paused.go, paused.answer}) fs::remove(file);
    paused.pid = ::fork();
    if (paused.pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
          ::setresuid(kUser, kUser, kUser) != 0) {
        ::_exit(100);
      }
      on_journal_step_ForTesting([&](std::string_view at, size_t i) {
        if (at != step || i != index) return;
        test::write_text(paused.at, "");
        if (!test::wait_for_file(paused.go, std::chrono::seconds(120))) ::_exit(3);
      });
      try {
        test::write_text(paused.answer, body());
      } catch (...) {
        ::_exit(201);
      }
      ::_exit(0);
    }
    return paused;
  }
  Paused install_paused_at(const std::string& step, size_t index, const std::string& slug, const std::string& kind,
                           const std::string& sha) {
    return paused_at(step, index, [=, this] {
      auto installed = install_product(lock, services(), slug, kind, sha);
      return installed ? std::string() : installed.error().message();
    });
  }
  std::string finished(const Paused& paused) {
    test::write_text(paused.go, "");
    int status = 0;
    ::waitpid(paused.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the install ended with {}", status);
    return test::read_text(paused.answer);
  }

  // The journals in the data folder.
  std::vector<std::string> journals() {
    std::vector<std::string> out;
    for (const auto& name : test::names_in(data)) {
      if (name.ends_with(".journal")) out.push_back(name);
    }
    return out;
  }

  // The one name in `dir` that starts with `prefix`; empty when there is not exactly one.
  static std::string only_name(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : test::names_in(dir)) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found.size() == 1 ? found.front() : "";
  }

  // The other account makes the folder `folder`, open to every account when `mode` says so.
  std::string other_makes(const fs::path& folder, std::optional<mode_t> mode = std::nullopt) {
    return as(kOther, [&]() -> std::string {
      std::error_code ec;
      fs::create_directory(folder, ec);
      if (!ec && mode) ::chmod(folder.c_str(), *mode);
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

// A folder on the way that another account can change (by its bits, or through a group that
// someone else is in) is not installed through, nor downloaded from: the install says which
// folder and writes nothing. A sticky shared folder, and a group folder of the user's own group
// (as the Hub's own folders are under the umask 002), are installed through, reinstalled and
// uninstalled.
TEST_F(TwoAccounts, folders_that_other_accounts_can_change_are_not_installed_through) {
  struct Layout {
    const char* label;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool trusted;
  } layouts[] = {
      {"every account may change it", 0777, 0, 0, false},
      {"the sticky bit, as /tmp", 01777, 0, 0, true},
      {"the user's own group may change it", 0775, kUser, kUser, true},
      {"a group that another account is in may change it", 0775, kUser, kSharedGroup, false},
  };
  struct Way {
    const char* label;
    const char* folder;  // in the shared folder
  } ways[] = {{"content folder", "Content"}, {"VST3 folder", "VST3"}, {"download folder", "Downloads"}};
  for (const auto& layout : layouts) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(layout.label) + ", " + way.label);
      const fs::path shared = work.path() / "shared";
      fs::remove_all(shared);
      fs::create_directories(shared);
      ASSERT_EQ(::chown(shared.c_str(), layout.owner, layout.group), 0);
      ASSERT_EQ(::chmod(shared.c_str(), layout.mode), 0);
      const std::string here = way.folder;
      use_folders(here == "Content" ? shared / "Content" : content, here == "VST3" ? shared / "VST3" : vst3,
                  here == "Downloads" ? shared / "Downloads" : staging);
      const bool plugin = here == "VST3";
      const std::string slug = plugin ? "kavro" : "dust_tapes";
      const std::string kind = plugin ? "instrument" : "sample_library";
      const std::string package = plugin ? "Kavro-2.4.1.pkg" : "Dust-Tapes-1.0.0.pkg";
      // Downloads land in the chosen folder, as the user's own.
      const std::string sha = *support::sha256_file_hex(kPackages / package);
      const fs::path staged_at = (here == "Downloads" ? shared / "Downloads" : staging) / (sha + ".pkg");
      fs::create_directories(staged_at.parent_path());
      fs::copy_file(kPackages / package, staged_at, fs::copy_options::overwrite_existing);
      ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));
      if (here == "Downloads") {
        ASSERT_TRUE(test::chown_tree(staged_at.parent_path(), kUser, kUser));
      }

      const std::string installed = install_staged_as_user(slug, kind, sha, 002);
      if (!layout.trusted) {
        EXPECT_EQ(installed, changeable(shared, layout.owner == kUser,
                                        here == "Content" ? "content"
                                        : plugin          ? "plug-in"
                                                          : "download"));
        EXPECT_EQ(test::names_in(shared),
                  here == "Downloads" ? std::vector<std::string>{"Downloads"} : std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(staged_at)) << "the staged package is kept";
        EXPECT_EQ(*records(), std::vector<Installed>{});
        continue;
      }
      ASSERT_EQ(installed, "");
      EXPECT_EQ(install_staged_as_user(slug, kind, sha, 002), "");
      EXPECT_EQ(uninstall_as_user(slug, 002), "");
      EXPECT_EQ(*records(), std::vector<Installed>{});
    }
  }
}

// A folder that became one other accounts can change after the install (the user opened it up):
// the other account moves the product's folder aside and renames a backup folder of the user's
// into its place. The uninstall and the reinstall stop and say why, the record stays, and the
// user's backup keeps every byte and every bit; once the folder is the user's alone again, the
// uninstall goes through.
TEST_F(TwoAccounts, a_folder_opened_to_other_accounts_later_keeps_the_users_folders_whole) {
  struct Case {
    const char* label;
    const char* folder;
    const char* slug;
    const char* kind;
    const char* package;
  } cases[] = {
      {"content folder", "Content", "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"},
      {"VST3 folder", "VST3", "kavro", "instrument", "Kavro-2.4.1.pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path parent = mine / "Library";
    fs::remove_all(parent);
    const fs::path folder = parent / c.folder;
    const bool plugin = std::string(c.folder) == "VST3";
    use_folders(plugin ? content : folder, plugin ? folder : vst3);
    fs::create_directories(parent);
    ASSERT_EQ(install_as_user(c.slug, c.kind, c.package), "");
    const auto recorded = records();

    // The user's backup of the folder, with edits of their own, under the product's names.
    const fs::path backup = parent / "Backup";
    fs::copy(folder, backup, fs::copy_options::recursive);
    for (const auto& [rel, bytes] : test::files_in(backup)) test::write_text(backup / rel, bytes + " (edited)");
    ASSERT_TRUE(test::chown_tree(mine, kUser, kUser));
    ::chmod(backup.c_str(), 0700);
    const Files users = test::files_in(backup);
    const auto user_modes = modes_in(backup);

    ::chmod(parent.c_str(), 0777);
    ASSERT_EQ(swap_as_other(folder, [&](std::error_code& ec) { fs::rename(backup, folder, ec); }), "");
    // The uninstall says which folder, and how to go on.
    const std::string refused = uninstall_as_user(c.slug);
    EXPECT_NE(refused.find(parent.string() + " can be changed by other accounts on this computer"), std::string::npos)
        << refused;
    // A plug-in's other bundle went, and the answer says so.
    const std::string removed = plugin ? " The Hub removed " + (au / "Kavro.component").string() + "." : "";
    EXPECT_TRUE(refused.ends_with(" " + way_on(true, "") + removed)) << refused;
    EXPECT_EQ(install_as_user(c.slug, c.kind, c.package), changeable(parent, true, plugin ? "plug-in" : "content"));
    EXPECT_EQ(test::files_in(folder), users);
    EXPECT_EQ(modes_in(folder), user_modes);
    // The record stays, with whatever lies past the folder: a plug-in's other bundle went.
    const auto now = records();
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ(now->front().path, recorded->front().path);
    if (!plugin) {
      EXPECT_EQ(now, recorded);
    }

    // The user takes the folder back and puts things where they were.
    ::chmod(parent.c_str(), 0755);
    fs::rename(folder, backup);
    fs::rename(parent / "moved", folder);
    EXPECT_EQ(uninstall_as_user(c.slug), "");
    EXPECT_EQ(*records(), std::vector<Installed>{});
    EXPECT_EQ(test::files_in(backup), users);
  }
}

// A folder inside the product's folder that the user opened to every account: the uninstall stops
// at it, names it by its whole path and says how to go on; the record stays, and once the folder
// is the user's alone the uninstall goes through.
TEST_F(TwoAccounts, an_uninstall_names_the_folder_inside_the_product_that_others_can_change) {
  use_folders(content, vst3);
  ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
  const auto recorded = records();
  const fs::path inner = fs::path(recorded->front().files.front()).parent_path();
  ASSERT_NE(inner, content / "dust_tapes");
  ::chmod(inner.c_str(), 0777);
  EXPECT_EQ(uninstall_as_user("dust_tapes"),
            inner.string() +
                " can be changed by other accounts on this computer, so the Hub does not uninstall through it, and the "
                "product stays installed. " +
                way_on(true, ""));
  EXPECT_EQ(records(), recorded);
  ::chmod(inner.c_str(), 0755);
  EXPECT_EQ(uninstall_as_user("dust_tapes"), "");
  EXPECT_EQ(*records(), std::vector<Installed>{});
}

// The folder the user chose sits in a folder every account may change: the other account renames
// it aside and leaves its own link, to the user's other files, in its place. Nothing there is
// written or emptied, and the user's files are never followed to.
TEST_F(TwoAccounts, a_folder_swapped_for_another_accounts_link_is_never_written_or_emptied) {
  const fs::path content_dir = open_shared / "Content";
  const fs::path vst3_dir = open_shared / "VST3";
  use_folders(content_dir, vst3_dir);
  for (const auto& dir : {content_dir, vst3_dir}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
  }
  const Files users = plant_users_files(mine, {{"dust_tapes/Samples/D1/s1.wav", ""}, {"Kavro.vst3/Info", ""}});
  ASSERT_EQ(swap_for_a_link_to_mine(content_dir), "");
  ASSERT_TRUE(fs::is_symlink(content_dir));
  EXPECT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"),
            changeable(open_shared, false, "content"));
  fs::rename(open_shared / "moved", open_shared / "old");
  ASSERT_EQ(swap_for_a_link_to_mine(vst3_dir), "");
  EXPECT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), changeable(open_shared, false, "plug-in"));
  EXPECT_EQ(test::files_in(mine), users);
}

// In a plug-in folder with the sticky bit, the other account plants links and folders at every
// name the user's copies might have taken, before and between installs: the copies carry names no
// one could know in advance, so the install, the update and the uninstall go through, and nothing
// is copied through a link.
TEST_F(TwoAccounts, names_planted_beside_a_plugin_block_nothing) {
  use_folders(home.path() / "Content", sticky_shared);
  const Files users = plant_users_files(mine / "Target", {{"Contents/Info.plist", ""}, {"notes.txt", ""}});
  ::chmod((mine / "Target/notes.txt").c_str(), 0600);
  auto plant = [&] {
    return as(kOther, [&]() -> std::string {
      std::error_code ec;
      for (const char* name : {".Kavro.vst3.incoming", ".Kavro.vst3.outgoing", ".Kavro.component.incoming"}) {
        if (!fs::exists(fs::symlink_status(sticky_shared / name))) {
          fs::create_directory_symlink(mine / "Target", sticky_shared / name, ec);
        }
      }
      if (!fs::exists(sticky_shared / ".Kavro.vst3.incoming-0-0-00000000")) {
        fs::create_directory(sticky_shared / ".Kavro.vst3.incoming-0-0-00000000", ec);
      }
      return ec ? ec.message() : "";
    });
  };
  ASSERT_EQ(plant(), "");
  const auto planted = test::names_in(sticky_shared);
  EXPECT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  ASSERT_EQ(plant(), "");
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.5.0.pkg"), "");
  EXPECT_EQ(records()->front().version, "2.5.0");
  EXPECT_EQ(uninstall_as_user("kavro"), "");
  EXPECT_EQ(test::names_in(sticky_shared), planted);
  EXPECT_EQ(test::files_in(mine / "Target"), users);
  EXPECT_EQ(modes_in(mine / "Target").at("notes.txt"), 0600u);
  EXPECT_EQ(*records(), std::vector<Installed>{});
}

// The same for the factory library in a content folder with the sticky bit: the other account's
// folders at the names an earlier scheme would have given the staged and the replaced library
// (the next process ids and numbers) block neither the install, nor the update, nor the uninstall.
TEST_F(TwoAccounts, names_planted_beside_the_factory_library_block_nothing) {
  const fs::path content_dir = sticky_shared / "Content";
  fs::create_directories(content_dir);
  ::chmod(content_dir.c_str(), 01777);
  use_folders(content_dir, vst3);
  ASSERT_EQ(as(kOther,
               [&]() -> std::string {
                 std::error_code ec;
                 for (pid_t pid = ::getpid(); pid < ::getpid() + 64 && !ec; ++pid) {
                   for (int n = 0; n < 4 && !ec; ++n) {
                     for (const char* kind : {"incoming", "previous"}) {
                       fs::create_directory(content_dir / fmt::format(".merlox-factory-{}-{}-{}", kind, pid, n), ec);
                     }
                   }
                 }
                 return ec ? ec.message() : "";
               }),
            "");
  const auto planted = test::names_in(content_dir);
  EXPECT_EQ(install_as_user("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"), "");
  ASSERT_EQ(install_as_user("merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg"), "");
  EXPECT_EQ(records()->front().version, "1.4.0");
  EXPECT_EQ(uninstall_as_user("merlox_factory"), "");
  auto names = test::names_in(content_dir);
  std::erase(names, "merlox_factory");
  EXPECT_EQ(names, planted);
}

// In a plug-in folder with the sticky bit, the other account takes the plug-in's name the moment
// the user's bundle has gone aside for an update (as one watching the folder can). The update
// fails and says where the user's bundle is; that bundle, with a file of the user's own in it,
// stays whole under its private name, named by the journal, the other account's folder is left
// alone, and the record is the one from before. Once the name is free, the next start puts the
// bundle back.
TEST_F(TwoAccounts, a_plugin_name_taken_during_an_update_never_costs_the_user_their_bundle) {
  use_folders(home.path() / "Content", sticky_shared);
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  const fs::path bundle = sticky_shared / "Kavro.vst3";
  test::write_text(bundle / "Contents/Resources/my notes.txt", "the user's own notes");
  ASSERT_TRUE(test::chown_tree(bundle, kUser, kUser));
  const Files users = test::files_in(bundle);
  const auto recorded = records();

  Paused paused = install_paused_at("reaching", 0, "kavro", "instrument", staged_for_user("Kavro-2.5.0.pkg"));
  ASSERT_TRUE(test::wait_for_file(paused.at));
  ASSERT_EQ(as(kOther,
               [&]() -> std::string {
                 std::error_code ec;
                 fs::create_directories(bundle / "Contents", ec);
                 if (!ec) test::write_text(bundle / "Contents/theirs", "6.6.6");
                 return ec ? ec.message() : "";
               }),
            "");
  const std::string answer = finished(paused);

  const std::string aside = only_name(sticky_shared, ".Kavro.vst3.outgoing-");
  ASSERT_NE(aside, "") << test::names_in(sticky_shared).size();
  EXPECT_EQ(test::files_in(sticky_shared / aside), users);
  EXPECT_EQ(answer, bundle.string() +
                        " was taken by a folder of another account while this install ran, so the new copy of "
                        "Kavro.vst3 could not take its place. To go on, choose another plug-in folder in Preferences, "
                        "or ask its owner or an administrator of this computer to remove it. The earlier copy of " +
                        bundle.string() + " was kept at " + (sticky_shared / aside).string() +
                        ", since a folder of another account holds that name now. The Hub puts it back there at its "
                        "next start, install or uninstall once that name is free; remove it if you no longer need "
                        "it.");
  EXPECT_EQ(test::files_in(bundle), (Files{{"Contents/theirs", "6.6.6"}}));
  EXPECT_EQ(records(), recorded);
  EXPECT_EQ(only_name(sticky_shared, ".Kavro.vst3.incoming-"), "");
  // The bundle kept aside stays named by its journal, and goes back once its name is free.
  EXPECT_EQ(journals().size(), 1u);
  ASSERT_TRUE(test::chown_tree(bundle, kUser, kUser));
  fs::remove_all(bundle);
  const std::string log = recover_as_user();
  EXPECT_NE(log.find("An install of kavro was cut short; what it had changed was undone."), std::string::npos) << log;
  EXPECT_EQ(test::files_in(bundle), users);
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(only_name(sticky_shared, ".Kavro.vst3.outgoing-"), "");
}

// The same name taken while the update was killed with the user's bundle aside: the next start
// keeps the bundle under its private name and says so in the log, and the journal stays to name
// it. An uninstall of the product then removes it as the product's, and leaves the other
// account's folder alone.
TEST_F(TwoAccounts, a_plugin_name_taken_after_a_kill_keeps_the_users_bundle_aside) {
  use_folders(home.path() / "Content", sticky_shared);
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  const fs::path bundle = sticky_shared / "Kavro.vst3";
  const Files users = test::files_in(bundle);
  const auto recorded = records();

  Paused paused = install_paused_at("reaching", 0, "kavro", "instrument", staged_for_user("Kavro-2.5.0.pkg"));
  ASSERT_TRUE(test::wait_for_file(paused.at));
  ::kill(paused.pid, SIGKILL);
  ::waitpid(paused.pid, nullptr, 0);
  ASSERT_EQ(other_makes(bundle), "");
  ::testing::internal::CaptureStderr();
  const std::string recovered = as(kUser, [&]() -> std::string {
    if (lock.poisoned()) return "the lock is poisoned";
    recover_at_start(lock, services());
    return "";
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(recovered, "");
  const std::string aside = only_name(sticky_shared, ".Kavro.vst3.outgoing-");
  ASSERT_NE(aside, "");
  EXPECT_EQ(test::files_in(sticky_shared / aside), users);
  EXPECT_NE(log.find("An install of kavro was cut short; what it had changed was undone."), std::string::npos) << log;
  EXPECT_NE(log.find("The earlier copy of " + bundle.string() + " was kept at " + (sticky_shared / aside).string() +
                     ", since a folder of another account holds that name now."),
            std::string::npos)
      << log;
  EXPECT_EQ(records(), recorded);
  EXPECT_EQ(journals().size(), 1u) << "the bundle kept aside stays named";

  // Uninstalled, the product loses that bundle too, as the user's copy of the plug-in it is: the
  // other account's folder at the name stays, and nothing of the product is left hidden.
  const std::string answer = uninstall_as_user("kavro");
  EXPECT_NE(answer.find(bundle.string() + " belongs to another account"), std::string::npos) << answer;
  EXPECT_EQ(records(), std::vector<Installed>{});
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(only_name(sticky_shared, ".Kavro.vst3.outgoing-"), "");
  EXPECT_TRUE(fs::is_directory(bundle)) << "the other account's folder is left alone";
}

// The folder that holds both plug-in folders (the VST3 one as it is by default) can be changed by
// other accounts: the refusal names that folder and says to take their write permission away, and
// never suggests another VST3 folder, since the AU folder is always there.
TEST_F(TwoAccounts, a_plugin_install_through_a_folder_both_formats_share_offers_no_other_vst3_folder) {
  use_folders(content, vst3);
  const fs::path plugins = vst3.parent_path();
  fs::create_directories(plugins);
  const std::string sha = staged_for_user("Kavro-2.4.1.pkg");
  ASSERT_EQ(::chmod(plugins.c_str(), 0777), 0);
  EXPECT_EQ(install_staged_as_user("kavro", "instrument", sha), changeable(plugins, true, ""));
  EXPECT_EQ(test::names_in(plugins), std::vector<std::string>{});
}

// The factory library in a content folder with the sticky bit, its name taken by the other
// account while the previous library is aside: the update fails with one answer that says whose
// the name is now and where the previous library is, and every file of it is there; the staged
// library goes, and the journal stays to name the previous one. An uninstall removes of it what
// the record names; a file the user put in it stays, the answer says where, and it goes back once
// its name is free.
TEST_F(TwoAccounts, a_factory_name_taken_during_an_update_preserves_the_previous_library) {
  const fs::path content_dir = sticky_shared / "Content";
  fs::create_directories(content_dir);
  ::chmod(content_dir.c_str(), 01777);
  use_folders(content_dir, vst3);
  ASSERT_EQ(install_as_user("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"), "");
  const fs::path library = content_dir / "merlox_factory";
  const Files before = test::files_in(library);
  const auto recorded = records();

  Paused paused = install_paused_at("reaching", 0, "merlox_factory", "sample_library",
                                    staged_for_user("Merlox-Factory-Library-1.4.0.pkg"));
  ASSERT_TRUE(test::wait_for_file(paused.at));
  ASSERT_EQ(other_makes(library), "");
  const std::string answer = finished(paused);
  const std::string previous = only_name(content_dir, ".merlox-factory-previous-");
  ASSERT_NE(previous, "");
  EXPECT_EQ(answer, library.string() +
                        " was taken by a folder of another account while this install ran, so the new factory "
                        "library was not installed, and the earlier one is kept at " +
                        (content_dir / previous).string() +
                        ". To go on, ask its owner or an administrator of this computer to remove it: the Hub then "
                        "puts the earlier library back at its next start, install or uninstall. Or choose another "
                        "content folder in Preferences.");
  EXPECT_EQ(test::files_in(content_dir / previous), before);
  EXPECT_EQ(test::files_in(library), Files{});
  EXPECT_EQ(records(), recorded);
  // The staged library is the install's own and goes; the previous one stays named by its journal.
  EXPECT_EQ(only_name(content_dir, ".merlox-factory-incoming-"), "");
  EXPECT_EQ(journals().size(), 1u);

  // Uninstalled, the previous library loses what the record names; a file of the user's in it
  // stays there, and the uninstall's answer says where, as the start's log does.
  test::write_text(content_dir / previous / "Mine/notes.txt", "the user's own notes");
  ASSERT_TRUE(test::chown_tree(content_dir / previous, kUser, kUser));
  const std::string uninstalled = uninstall_as_user("merlox_factory");
  EXPECT_NE(uninstalled.find("The earlier copy of " + library.string() + " was kept at " +
                             (content_dir / previous).string() + ", since a folder of another account holds that name"),
            std::string::npos)
      << uninstalled;
  EXPECT_EQ(records(), std::vector<Installed>{});
  EXPECT_EQ(test::files_in(content_dir / previous), (Files{{"Mine/notes.txt", "the user's own notes"}}));
  EXPECT_EQ(journals().size(), 1u);
  // Once the name is free, it goes back there.
  fs::remove_all(library);
  const std::string log = recover_as_user();
  EXPECT_EQ(test::files_in(library), (Files{{"Mine/notes.txt", "the user's own notes"}})) << log;
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(only_name(content_dir, ".merlox-factory-previous-"), "");
}

// After the new bundle took its name, the other account makes a folder at the name the copy was
// made under: that folder is not the Hub's, so the finish leaves it alone and is done.
TEST_F(TwoAccounts, another_accounts_entry_at_a_private_name_never_holds_up_the_finish) {
  use_folders(home.path() / "Content", sticky_shared);
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  Paused paused = install_paused_at("placed", 0, "kavro", "instrument", staged_for_user("Kavro-2.5.0.pkg"));
  ASSERT_TRUE(test::wait_for_file(paused.at));
  const std::string aside = only_name(sticky_shared, ".Kavro.vst3.outgoing-");
  ASSERT_NE(aside, "");
  const std::string incoming = ".Kavro.vst3.incoming-" + aside.substr(std::string(".Kavro.vst3.outgoing-").size());
  ASSERT_EQ(other_makes(sticky_shared / incoming), "");
  ASSERT_EQ(finished(paused), "");
  EXPECT_EQ(records()->front().version, "2.5.0");
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(sticky_shared / incoming)) << "the other account's folder is left alone";
  EXPECT_EQ(only_name(sticky_shared, ".Kavro.vst3.outgoing-"), "");
}

// A user whose primary group holds another account (as a system whose users share one group), under
// the umask 002: every folder the Hub makes on the way to its staging folder, its data and its
// default plug-in and content folders is the user's alone, so the same Hub that made them installs,
// updates and uninstalls through them; its data folder is the user's alone.
TEST_F(TwoAccounts, a_user_in_a_shared_primary_group_installs_through_the_folders_the_hub_makes) {
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kSharedGroup), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  auto as_member = [&](const std::function<std::string()>& body) { return as(kUser, body, 002, kSharedGroup); };
  // A download makes the staging folder first.
  ASSERT_EQ(as_member([&]() -> std::string {
              auto staged = staging::open_staging(env, "download");
              return staged ? "" : staged.error().message();
            }),
            "");
  struct Step {
    const char* slug;
    const char* kind;
    const char* package;  // none: the product is uninstalled
  } steps[] = {
      {"kavro", "instrument", "Kavro-2.4.1.pkg"},
      {"kavro", "instrument", "Kavro-2.5.0.pkg"},
      {"dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"},
      {"merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"},
      {"merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg"},
      {"kavro", nullptr, nullptr},
      {"dust_tapes", nullptr, nullptr},
      {"merlox_factory", nullptr, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.slug) + " " + (step.package ? step.package : "uninstalled"));
    if (step.package != nullptr) {
      const std::string sha = stage(kPackages / step.package);
      EXPECT_EQ(as_member([&]() -> std::string {
                  auto installed = install_product(lock, services(), step.slug, step.kind, sha);
                  return installed ? "" : installed.error().message();
                }),
                "");
    } else {
      EXPECT_EQ(as_member([&]() -> std::string {
                  auto removed = uninstall_product(lock, services(), step.slug);
                  return removed ? "" : removed.error().message();
                }),
                "");
    }
  }
  EXPECT_EQ(*records(), std::vector<Installed>{});
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& [rel, mode] : modes_in(home.path())) {
    if (S_ISDIR(mode | S_IFDIR) && fs::is_directory(fs::symlink_status(home.path() / rel))) {
      EXPECT_EQ(mode & 022, 0u) << rel << " is a folder others could change";
    }
  }
}

// The data folder, where another account can add to it (a group it is in, every account, the
// sticky bit) or where it is another account's: that account puts a journal there that names one
// of the user's installed files as the copy an install placed. The user's next start acts on
// nothing and says why once; installs and uninstalls are refused, naming the data folder; the
// user's files and the record stay.
TEST_F(TwoAccounts, a_data_folder_others_can_add_to_is_never_acted_on) {
  struct Layout {
    const char* label;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* said;
  } layouts[] = {
      {"a group the other account is in", 0775, kUser, kSharedGroup, "can be changed by other accounts"},
      {"every account", 0777, kUser, kUser, "can be changed by other accounts"},
      {"every account, with the sticky bit", 01777, kUser, kUser, "can be changed by other accounts"},
      {"the other account's own", 0755, kOther, kOther, "belongs to another account"},
  };
  // The other account may reach the data folder, as in a home others may look into.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    fs::remove_all(home.path() / "Library");
    use_folders(content, vst3);
    ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
    const Files installed = test::files_in(content / "dust_tapes");
    const auto recorded = records();
    ASSERT_TRUE(recorded);
    const std::string file = recorded->front().files.front();

    // A journal of an install "cut short" that placed the user's file, as another account forges it.
    JournalEntry entry;
    entry.pid = 1;
    entry.product_slug = "dust_tapes";
    entry.tag = "1-1-0000abcd";
    entry.placement = JournalPlacement::content;
    entry.destination = (content / "dust_tapes").string();
    entry.files = {fs::path(file).lexically_relative(content / "dust_tapes").string()};
    entry.before = recorded->front();
    struct stat target {};
    ASSERT_EQ(::lstat(file.c_str(), &target), 0);
    ASSERT_EQ(::chown(data.c_str(), layout.owner, layout.group), 0);
    ASSERT_EQ(::chmod(data.c_str(), layout.mode), 0);
    const auto plant = [&]() -> std::string {
      test::write_text(data / names::journal_file(entry.tag), serialise_journal(entry));
      test::write_text(data / names::progress_file(entry.tag), fmt::format("0 {} {}\n", target.st_dev, target.st_ino));
      return fs::exists(data / names::journal_file(entry.tag)) ? "" : "could not plant";
    };
    ASSERT_EQ(as(kOther, plant, 022, layout.owner == kOther ? kOther : kSharedGroup), "");

    ::testing::internal::CaptureStderr();
    const std::string recovered = as(kUser, [&]() -> std::string {
      recover_at_start(lock, services());
      return "";
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recovered, "");
    EXPECT_NE(log.find("Installs cut short were not looked for: " + data.string() + " " + layout.said),
              std::string::npos)
        << log;
    const std::string installing =
        install_staged_as_user("dust_tapes", "sample_library", stage(kPackages / "Dust-Tapes-1.0.0.pkg"));
    EXPECT_TRUE(installing.starts_with(data.string() + " " + layout.said)) << installing;
    const std::string uninstalling = uninstall_as_user("dust_tapes");
    EXPECT_TRUE(uninstalling.starts_with(data.string() + " " + layout.said)) << uninstalling;
    EXPECT_EQ(test::files_in(content / "dust_tapes"), installed);
    EXPECT_EQ(records(), recorded);
    ASSERT_EQ(::chown(data.c_str(), kUser, kUser), 0);
  }
}

// In a data folder that is the user's alone, a journal that belongs to another account (root can
// put one there) is set aside with a line in the log, never acted on. A progress file of another
// account's is never taken for the work's list of what it reached, nor put away: its journal waits,
// saying why at every start, and acts on nothing.
TEST_F(TwoAccounts, journals_and_progress_files_of_another_account_are_never_acted_on) {
  use_folders(content, vst3);
  ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
  const Files installed = test::files_in(content / "dust_tapes");
  const auto recorded = records();
  const std::string file = recorded->front().files.front();
  struct stat target {};
  ASSERT_EQ(::lstat(file.c_str(), &target), 0);
  JournalEntry entry;
  entry.pid = 1;
  entry.product_slug = "dust_tapes";
  entry.placement = JournalPlacement::content;
  entry.destination = (content / "dust_tapes").string();
  entry.files = {fs::path(file).lexically_relative(content / "dust_tapes").string()};
  entry.before = recorded->front();
  const std::string progress = fmt::format("0 {} {}\n", target.st_dev, target.st_ino);
  struct Owners {
    const char* tag;
    uid_t journal;
    uid_t progress;
  } owners[] = {{"1-1-0000abcd", kOther, kUser}, {"1-2-0000abcd", kUser, kOther}};
  for (const auto& o : owners) {
    entry.tag = o.tag;
    test::write_text(data / names::journal_file(o.tag), serialise_journal(entry));
    test::write_text(data / names::progress_file(o.tag), progress);
    ASSERT_EQ(::chown((data / names::journal_file(o.tag)).c_str(), o.journal, o.journal), 0);
    ASSERT_EQ(::chown((data / names::progress_file(o.tag)).c_str(), o.progress, o.progress), 0);
  }
  const std::string set_aside = "install-1-1-0000abcd.journal";
  const std::string waits =
      "The install journal install-1-2-0000abcd.journal was left for a later run: its progress "
      "file belongs to another account";
  for (int start = 0; start < 2; ++start) {
    const std::string log = recover_as_user();
    EXPECT_EQ(log.find("The install file " + set_aside + " belongs to another account; it was moved to " + set_aside +
                       ".unusable") != std::string::npos,
              start == 0)
        << log;
    EXPECT_NE(log.find(waits), std::string::npos) << log;
    EXPECT_EQ(test::files_in(content / "dust_tapes"), installed);
    EXPECT_EQ(records(), recorded);
    EXPECT_EQ(journals(), std::vector<std::string>{"install-1-2-0000abcd.journal"});
    EXPECT_EQ(test::read_text(data / names::progress_file("1-2-0000abcd")), progress);
  }
}

// Two Hubs of the user's (two sessions) at once: while one installs a product, the other's install
// or uninstall of it fails at once and says why, and its install of another product goes through;
// both end with the record and the disk in agreement. An uninstall that runs while the other
// records another product keeps that record.
TEST_F(TwoAccounts, two_hubs_of_the_user_never_mix_one_products_install) {
  use_folders(content, vst3);
  const std::string busy =
      "Another KAVRO Hub of yours is installing or removing this product right now. Nothing was changed; try again "
      "once it has finished.";
  const std::string dust = staged_for_user("Dust-Tapes-1.0.0.pkg");
  Paused first = install_paused_at("reaching", 10, "dust_tapes", "sample_library", dust);
  ASSERT_TRUE(test::wait_for_file(first.at));
  EXPECT_EQ(install_staged_as_user("dust_tapes", "sample_library", dust), busy);
  EXPECT_EQ(uninstall_as_user("dust_tapes"), busy);
  EXPECT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  EXPECT_EQ(finished(first), "");
  auto now = records();
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 2u);
  const Installed& dust_record = now->at(0).product_slug == "dust_tapes" ? now->at(0) : now->at(1);
  for (const auto& file : dust_record.files) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), dust_record.files.size());

  // The plug-in's uninstall stops between its bundles while the other Hub records a preset pack:
  // both changes stay.
  Paused removing = paused_at("reaching", 0, [&] {
    auto removed = uninstall_product(lock, services(), "kavro");
    return removed ? std::string() : removed.error().message();
  });
  ASSERT_TRUE(test::wait_for_file(removing.at));
  EXPECT_EQ(install_as_user("merlox_starter_presets", "preset_pack", "Merlox-Starter-Presets-1.1.0.pkg"), "");
  EXPECT_EQ(finished(removing), "");
  now = records();
  ASSERT_TRUE(now);
  std::vector<std::string> slugs;
  for (const auto& record : *now) slugs.push_back(record.product_slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"dust_tapes", "merlox_starter_presets"}));
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
}

// Another account has taken a recorded name in a sticky shared folder (the user's copy went aside,
// as an update that lost the race leaves it): a plug-in bundle, the factory library's folder, a
// content product's folder. Whatever that entry says of itself (the same identifier, a newer
// version), it is no longer the Hub's: install state does not count it, an install never moves or
// replaces it and says what to do, and an uninstall leaves it alone, forgets it and says so, with
// the way on. The user's copy aside is never touched.
TEST_F(TwoAccounts, another_accounts_entry_at_a_recorded_name_is_never_the_users) {
  const fs::path content_dir = sticky_shared / "Content";
  fs::create_directories(content_dir);
  ::chmod(content_dir.c_str(), 01777);
  const std::string owner_can = "ask its owner or an administrator of this computer to remove it.";
  struct Case {
    const char* label;
    const char* slug;
    const char* kind;
    const char* package;
    fs::path entry;          // the recorded name the other account takes
    const char* state_slug;  // whose install state would count it
    std::string refusal;     // the install's answer
    std::string uninstall;   // the uninstall's answer
  } cases[] = {
      {"a plug-in bundle", "kavro", "instrument", "Kavro-2.4.1.pkg", sticky_shared / "Kavro.vst3", "kavro",
       (sticky_shared / "Kavro.vst3").string() +
           " belongs to another account, so the Hub does not replace it. Nothing was changed. To go on, choose "
           "another plug-in folder in Preferences, or " +
           owner_can,
       (sticky_shared / "Kavro.vst3").string() +
           " belongs to another account, so it is no longer the plug-in the Hub installed and was left alone. To go "
           "on, " +
           owner_can + " The Hub removed " + (au / "Kavro.component").string() + "."},
      {"the factory library", "merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg",
       content_dir / "merlox_factory", "merlox",
       (content_dir / "merlox_factory").string() +
           " belongs to another account, so the Hub does not replace it. Nothing was changed. To go on, choose "
           "another content folder in Preferences, or " +
           owner_can,
       (content_dir / "merlox_factory").string() + " belongs to another account, so the files the Hub put in " +
           (content_dir / "merlox_factory").string() + " were left alone. To go on, " + owner_can +
           " Nothing was removed."},
      {"a content product", "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", content_dir / "dust_tapes",
       "dust_tapes",
       (content_dir / "dust_tapes").string() +
           " belongs to another account, so the Hub does not install into it. Nothing was changed. To go on, choose "
           "another content folder in Preferences, or " +
           owner_can,
       (content_dir / "dust_tapes").string() + " belongs to another account, so the files the Hub put in " +
           (content_dir / "dust_tapes").string() + " were left alone. To go on, " + owner_can +
           " Nothing was removed."},
  };
  use_folders(content_dir, sticky_shared);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(install_as_user(c.slug, c.kind, c.package), "");
    const auto recorded = records();
    ASSERT_TRUE(recorded);
    // The user's copy goes aside; the other account copies it to the name and claims it newer.
    const fs::path aside = c.entry.parent_path() / ("." + c.entry.filename().string() + ".kept");
    fs::rename(c.entry, aside);
    const Files users = test::files_in(aside);
    ASSERT_EQ(as(kOther,
                 [&]() -> std::string {
                   std::error_code ec;
                   fs::copy(aside, c.entry, fs::copy_options::recursive, ec);
                   if (ec) return ec.message();
                   if (fs::exists(c.entry / "Contents/Info.plist")) {
                     std::string plist = test::read_text(c.entry / "Contents/Info.plist");
                     const size_t at = plist.find("2.4.1");
                     if (at != std::string::npos) plist.replace(at, 5, "6.6.6");
                     test::write_text(c.entry / "Contents/Info.plist", plist);
                   }
                   return "";
                 }),
              "");
    const Files theirs = test::files_in(c.entry);

    const std::string state = as(kUser, [&]() -> std::string {
      auto now = install::state(services(), c.state_slug);
      if (!now) return now.error().message();
      const std::string text = json::dump_compact(now->to_json());
      return text.find(c.entry.string()) == std::string::npos && text.find("6.6.6") == std::string::npos
                 ? ""
                 : "counted: " + text;
    });
    EXPECT_EQ(state, "");

    EXPECT_EQ(install_as_user(c.slug, c.kind, c.package), c.refusal);
    EXPECT_EQ(records(), recorded);
    EXPECT_EQ(uninstall_as_user(c.slug), "Something went wrong: " + c.uninstall);
    EXPECT_EQ(*records(), std::vector<Installed>{});
    EXPECT_EQ(test::files_in(c.entry), theirs);
    EXPECT_EQ(test::files_in(aside), users);
  }
}

// A product's folder that the other account made beforehand, open to every account, is not
// installed into: that account would control every file placed there.
TEST_F(TwoAccounts, a_product_folder_made_by_another_account_is_refused) {
  const fs::path content_dir = sticky_shared / "Content";
  fs::create_directories(content_dir);
  ::chmod(content_dir.c_str(), 01777);
  use_folders(content_dir, home.path() / "Library/Audio/Plug-Ins/VST3");
  ASSERT_EQ(other_makes(content_dir / "dust_tapes", 0777), "");
  EXPECT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"),
            (content_dir / "dust_tapes").string() +
                " belongs to another account, so the Hub does not install into it. Nothing was changed. To go on, "
                "choose another content folder in Preferences, or ask its owner or an administrator of this computer "
                "to remove it.");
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
  EXPECT_EQ(*records(), std::vector<Installed>{});
}

// A folder of the product that the user cannot open (no permission) is not gone: the uninstall
// stops, says which file it could not remove, and the product stays recorded, so that once the
// folder can be opened again a later uninstall removes every file. The same holds for the VST3
// folder of a plug-in.
TEST_F(TwoAccounts, an_uninstall_that_cannot_open_a_folder_keeps_the_record) {
  use_folders(content, vst3);
  ASSERT_EQ(install_as_user("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"), "");
  ASSERT_EQ(install_as_user("kavro", "instrument", "Kavro-2.4.1.pkg"), "");
  const auto recorded = records();
  const std::string first = recorded->front().files.front();
  const fs::path inner = fs::path(first).parent_path();
  struct Case {
    const char* label;
    const char* slug;
    fs::path locked;
  } cases[] = {{"a folder inside the product's", "dust_tapes", inner},
               {"the product's own folder", "dust_tapes", content / "dust_tapes"},
               {"the VST3 folder", "kavro", vst3}};
  for (const auto& c : cases) {
    const auto before = records();
    ::chmod(c.locked.c_str(), 0);
    const std::string refused = uninstall_as_user(c.slug);
    ::chmod(c.locked.c_str(), 0755);
    EXPECT_TRUE(refused.starts_with("Something went wrong: ")) << c.label << ": " << refused;
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << c.label << ": " << refused;
    // A plug-in's bundle in another folder goes; the one behind the locked folder stays recorded.
    const auto now = records();
    ASSERT_EQ(now->size(), before->size()) << c.label;
    for (size_t i = 0; i < now->size(); ++i) {
      EXPECT_EQ((*now)[i].path, (*before)[i].path) << c.label;
    }
    if (std::string(c.slug) != "kavro") {
      EXPECT_EQ(now, before) << c.label;
    }
  }
  // Files outside the locked folder that went before it stopped may be gone; none of the locked
  // ones are, and the next uninstall takes the rest.
  EXPECT_EQ(uninstall_as_user("dust_tapes"), "");
  EXPECT_EQ(uninstall_as_user("kavro"), "");
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
  EXPECT_EQ(*records(), std::vector<Installed>{});
}

}  // namespace
}  // namespace hub::install
