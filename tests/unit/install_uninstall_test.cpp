// Uninstalling: recorded content files and the folders they emptied, bundles that are still the
// Hub's, bundles that cannot be removed staying recorded, and the manifest left alone when there is
// nothing to do.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "build_config.h"
#include "install/commands.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "support/fake_platform.h"
#include "support/file_flags.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/json.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // relative path -> contents

// How tree() shows a folder.
const std::string kFolder = "(a folder)";

// Everything below `dir` by its path relative to it, never following a link: a file with its
// contents, a folder as kFolder, a link as "-> " and its target. What lies at `dir` itself, when it
// is no folder, is given as ".".
Files tree(const fs::path& dir) {
  std::error_code ec;
  const auto type = fs::symlink_status(dir, ec).type();
  if (type == fs::file_type::symlink) return {{".", "-> " + fs::read_symlink(dir).string()}};
  if (type == fs::file_type::regular) return {{".", test::read_text(dir)}};
  Files out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = kFolder;
    } else {
      out[rel] = test::read_text(it->path());
    }
  }
  return out;
}

// Keeps a file from being deleted until the guard ends: the immutable flag where the process may
// set it (root), otherwise a folder above it without write permission (everyone else).
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (test::set_immutable(file_, true)) {
      immutable_ = true;
    } else if (::geteuid() != 0) {
      fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      locked_folder_ = true;
    }
  }
  ~Undeletable() {
    if (immutable_) test::set_immutable(file_, false);
    if (locked_folder_) fs::permissions(file_.parent_path(), fs::perms::owner_all);
  }
  bool works() const { return immutable_ || locked_folder_; }

 private:
  fs::path file_;
  bool immutable_ = false;
  bool locked_folder_ = false;
};

// Runs `body` in a child process as the unprivileged user 65534, so that permissions hold as they
// do for a user (the tests run as root, whom no folder keeps out); answers the text the body
// answered, or why it did not run. The files it needs must belong to that user.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    const std::string answer = body();
    for (size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(out[1], answer.data() + done, answer.size() - done);
      if (n <= 0) ::_exit(101);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed with status " + std::to_string(status);
  return answer;
}

class Uninstall : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  Services services{env, tools};
  InstallLock lock;
  fs::path content = home.path() / "Library/Application Support/KAVRO Labs/Content";
  fs::path manifest_file = home.path() / "Library/Application Support" / build::kAppIdentifier / "installed.json";

  void SetUp() override { env.set("HOME", home.path().string()); }

  // The uninstall as the command runs it, in the data folder it opened.
  Result<void> uninstall(const Services& with, const std::string& slug) {
    auto data = settings::open_data_dir(env, trust::MissingFolders::create);
    if (!data) return fail(data.error());
    return install::uninstall(with, *data, slug);
  }

  fs::path bundle(const fs::path& path, const std::string& id) {
    test::write_text(path / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>" +
                         id + "</string></dict></plist>\n");
    test::write_text(path / "Contents/MacOS/Kavro", "binary");
    return path;
  }

  Installed kavro() {
    const fs::path vst3 = bundle(home.path() / "Library/Audio/Plug-Ins/VST3/Kavro.vst3", "com.kavrolabs.kavro");
    const fs::path au =
        bundle(home.path() / "Library/Audio/Plug-Ins/Components/Kavro.component", "com.kavrolabs.kavro");
    return test::kavro_record(vst3, au);
  }

  // A content product in `folder` with the given files (relative to it), written to disk.
  Installed content_product(const std::string& slug, const fs::path& folder, const std::vector<std::string>& files) {
    Installed record{slug, InstallKind::content, {}, {}, "1.0.0", folder};
    for (const auto& file : files) {
      test::write_text(folder / file, "x");
      record.files.push_back(folder / file);
    }
    return record;
  }

  std::vector<Installed> records() {
    auto read = manifest(env);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::vector<Installed>{};
  }
};

TEST_F(Uninstall, content_files_go_with_the_folders_they_emptied_but_never_the_products_own) {
  const fs::path p = content / "night";
  const Installed night = content_product("night", p, {"a/b/f1", "a/f2", "top.json"});
  const Installed single = content_product("single", content / "single", {"a/b/f"});
  const Installed kept = content_product("kept", content / "kept", {"a/b/f", "a/c/g"});
  test::write_text(content / "kept/a/c/mine.txt", "the user's own");
  ASSERT_TRUE(test::write_records(env, {night, single, kept}));

  ASSERT_TRUE(uninstall(services, "night"));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(test::names_in(p), std::vector<std::string>{});

  ASSERT_TRUE(uninstall(services, "single"));
  EXPECT_EQ(test::names_in(content / "single"), std::vector<std::string>{"a"});
  EXPECT_EQ(test::names_in(content / "single/a"), std::vector<std::string>{});

  // A folder that still holds something stays.
  ASSERT_TRUE(uninstall(services, "kept"));
  EXPECT_EQ(test::names_in(content / "kept/a"), std::vector<std::string>{"c"});
  EXPECT_EQ(test::names_in(content / "kept/a/c"), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(records(), std::vector<Installed>{});
}

// A recorded file that does not lie below the record's folder, however its path is written, is
// never removed: the Hub writes nothing outside a product's folder.
TEST_F(Uninstall, a_recorded_file_outside_the_products_folder_is_left_alone) {
  Installed night = content_product("night", content / "night", {"a.json"});
  test::write_text(content / "outside.wav", "the user's own");
  test::write_text(content / "other/b.wav", "the user's own");
  night.files.push_back((content / "night/../outside.wav").string());
  night.files.push_back((content / "other/b.wav").string());
  ASSERT_TRUE(test::write_records(env, {night}));
  auto refused = uninstall(services, "night");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            HubError::internal(night.files[1] + " is not in " + night.path + ", so it was left alone. " +
                               night.files[2] + " is not in " + night.path + ", so it was left alone. " +
                               "The Hub removed 1 file it had put in " + night.path + "."));
  EXPECT_EQ(test::read_text(content / "outside.wav"), "the user's own");
  EXPECT_EQ(test::read_text(content / "other/b.wav"), "the user's own");
  EXPECT_FALSE(fs::exists(content / "night/a.json"));
}

TEST_F(Uninstall, a_preset_pack_leaves_the_shared_presets_folder) {
  const fs::path presets = home.path() / "Library/Application Support/KAVRO Labs/Synth/Presets";
  const Installed pack = content_product("starter", presets, {"Starter Lead.json", "Starter Pad.json"});
  test::write_text(presets / "Mine.json", "{}");
  ASSERT_TRUE(test::write_records(env, {pack}));
  ASSERT_TRUE(uninstall(services, "starter"));
  EXPECT_EQ(test::names_in(presets), std::vector<std::string>{"Mine.json"});
}

// What lies on the way to the recorded files, or at their names, once the product was installed:
// a folder (or a file) that is gone held nothing more, a file where a folder was leads to nothing
// either, and in both the uninstall goes on and the record goes; another account's folder and a
// loop of links are left alone, named, and the record goes; a folder at a file's name stops the
// uninstall at that file, and the record stays as it was written.
TEST_F(Uninstall, what_lies_on_the_way_to_the_recorded_files) {
  const fs::path p = content / "night";
  const fs::path loop = content.parent_path() / "loop-b";
  struct Case {
    const char* label;
    std::vector<std::string> files;  // recorded, below the product's folder
    std::function<void()> plant;
    struct {
      std::string error;  // none: the uninstall succeeds
      bool recorded;      // the record stays, untouched
      fs::path at;        // where what is left is looked at
      Files left;
    } then;
  };
  const Case cases[] = {
      {"files deleted by hand, with their folder and without it",
       {"Presets/a.json", "Presets/b.json", "Samples/c.wav"},
       [&] {
         fs::remove_all(p / "Presets");
         fs::remove(p / "Samples/c.wav");
         test::write_text(p / "Samples/mine.wav", "the user's own");
       },
       {"", false, p, {{"Samples", kFolder}, {"Samples/mine.wav", "the user's own"}}}},
      {"a file where the product's folder was",
       {"Presets/a.json", "top.json"},
       [&] {
         fs::remove_all(p);
         test::write_text(p, "the user's own");
       },
       {"", false, p, {{".", "the user's own"}}}},
      {"a file where a folder inside the product's was",
       {"Samples/a.wav", "top.json"},
       [&] {
         fs::remove_all(p / "Samples");
         test::write_text(p / "Samples", "the user's own");
       },
       {"", false, p, {{"Samples", "the user's own"}}}},
      // Not removed even when nothing is left in it.
      {"another account's folder inside the product's",
       {"Samples/a.wav", "Presets/b.json"},
       [&] {
         fs::remove(p / "Samples/a.wav");
         ASSERT_EQ(::chown((p / "Samples").c_str(), 65534, 65534), 0);
       },
       {(p / "Samples").string() +
            " belongs to another account, so the files the Hub put there were left alone. To go on, ask its owner "
            "or an administrator of this computer to remove it. The Hub removed 1 file it had put in " +
            p.string() + ".",
        false,
        p,
        {{"Samples", kFolder}}}},
      {"a loop of links on the way",
       {"Presets/a.json"},
       [&] {
         fs::remove_all(content);
         fs::create_symlink(loop, content);
         fs::create_symlink(content, loop);
       },
       {p.string() + " leads through a loop of links, so the files the Hub put there were left alone. Nothing was "
                     "removed.",
        false,
        content,
        {{".", "-> " + loop.string()}}}},
      // a.json goes before the failure; c.json is never reached.
      {"a folder at a recorded file's name",
       {"a.json", "b.json", "c.json"},
       [&] {
         fs::remove(p / "b.json");
         test::write_text(p / "b.json/inside", "x");
       },
       {"could not remove " + (p / "b.json").string() + ": Is a directory. The Hub removed 1 file it had put in " +
            p.string() + ".",
        true,
        p,
        {{"b.json", kFolder}, {"b.json/inside", "x"}, {"c.json", "x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(content.parent_path());
    const Installed night = content_product("night", p, c.files);
    ASSERT_TRUE(test::write_records(env, {night}));
    const std::string before = test::read_text(manifest_file);
    c.plant();

    auto removed = uninstall(services, "night");
    if (c.then.error.empty()) {
      EXPECT_TRUE(removed) << removed.error().message();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), HubError::internal(c.then.error));
    }
    if (c.then.recorded) {
      EXPECT_EQ(test::read_text(manifest_file), before);
    } else {
      EXPECT_EQ(records(), std::vector<Installed>{});
    }
    EXPECT_EQ(tree(c.then.at), c.then.left);
  }
}

// A product whose own folder (or bundle) is missing together with the folder that holds it is out
// of reach, as on a drive that is not connected: the uninstall is refused, names that folder,
// changes nothing and keeps the record whole, and goes through once the folder is back, or made
// again when it is gone for good. A product folder or bundle deleted by hand from a folder that is
// still there is forgotten.
TEST_F(Uninstall, a_product_whose_folder_is_missing_with_the_folder_that_held_it_stays_installed) {
  const fs::path drive = home.path() / "Volumes/Studio";
  const fs::path away = home.path() / "Volumes/away";
  const fs::path synth = home.path() / "Library/Application Support/KAVRO Labs/Synth";
  const fs::path components = home.path() / "Library/Audio/Plug-Ins/Components";
  auto take_away = [&](const fs::path& folder) {
    return [&, folder] {
      fs::create_directories(away.parent_path());
      fs::rename(folder, away);
    };
  };
  auto bring_back = [&](const fs::path& folder) { return [&, folder] { fs::rename(away, folder); }; };
  struct Case {
    const char* label;
    std::function<Installed()> install;
    std::function<void()> plant;
    // None when the uninstall goes through.
    struct Refused {
      fs::path unreachable;  // what the refusal says cannot be reached
      fs::path missing;      // the folder it says is missing
      std::function<void()> way_on;
      std::string instead;  // what else the refusal says the user can do before installing again
    };
    std::optional<Refused> refused;
  };
  const Case cases[] = {
      {"a content folder that is a link to a drive that is not connected",
       [&] {
         fs::create_directories(drive / "Content");
         fs::create_directories(content.parent_path());
         fs::create_directory_symlink(drive / "Content", content);
         return content_product("night", content / "night", {"Samples/a.wav", "top.json"});
       },
       take_away(drive),
       Case::Refused{content / "night", content, bring_back(drive),
                     "choose another content folder in Preferences and "}},
      // Made again, as for a folder that is gone for good: the product then counts as deleted.
      {"the factory library in a content folder on a drive that is not connected",
       [&] {
         return content_product("merlox_factory", drive / "Content/merlox_factory", {"Kits/a.wav", "Kits/b.wav"});
       },
       take_away(drive),
       Case::Refused{drive / "Content/merlox_factory", drive / "Content",
                     [&] { fs::create_directories(drive / "Content"); },
                     "choose another content folder in Preferences and "}},
      {"a preset pack whose Synth folder is missing",
       [&] { return content_product("starter", synth / "Presets", {"Starter Lead.json"}); }, take_away(synth),
       Case::Refused{synth / "Presets", synth, bring_back(synth), ""}},
      {"a plug-in whose VST3 folder is on a drive that is not connected",
       [&] {
         Installed installed = kavro();
         const fs::path vst3 = bundle(drive / "VST3/Kavro.vst3", "com.kavrolabs.kavro");
         fs::remove_all(installed.bundles[0].path);
         installed.bundles[0].path = installed.path = vst3;
         return installed;
       },
       take_away(drive),
       Case::Refused{drive / "VST3/Kavro.vst3", drive / "VST3", bring_back(drive),
                     "choose another plug-in folder in Preferences and "}},
      // The VST3 bundle comes first in the record, and stays as well.
      {"a plug-in whose AU folder is missing", [&] { return kavro(); }, take_away(components),
       Case::Refused{components / "Kavro.component", components, bring_back(components), ""}},
      {"a content folder deleted by hand", [&] { return content_product("night", content / "night", {"a.wav"}); },
       [&] { fs::remove_all(content / "night"); }, std::nullopt},
      {"a preset folder deleted by hand",
       [&] { return content_product("starter", synth / "Presets", {"Starter Lead.json"}); },
       [&] { fs::remove_all(synth / "Presets"); }, std::nullopt},
      {"a bundle deleted by hand", [&] { return kavro(); }, [&] { fs::remove_all(components / "Kavro.component"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    fs::remove_all(home.path() / "Volumes");
    const Installed installed = c.install();
    ASSERT_TRUE(test::write_records(env, {installed}));
    c.plant();
    const Files before = tree(home.path());

    auto removed = uninstall(services, installed.product_slug);
    if (!c.refused) {
      EXPECT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(records(), std::vector<Installed>{});
      continue;
    }
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              HubError::make(ErrorKind::internal,
                             c.refused->missing.string() + " cannot be found, so the Hub could not reach " +
                                 c.refused->unreachable.string() +
                                 " and nothing was uninstalled. To go on, connect the drive that holds it and "
                                 "uninstall again; if it cannot be connected, " +
                                 c.refused->instead +
                                 "install the product again: the Hub then records the new copy in place of this "
                                 "one, and uninstalling removes it."));
    EXPECT_EQ(tree(home.path()), before);

    c.refused->way_on();
    ASSERT_TRUE(uninstall(services, installed.product_slug));
    EXPECT_EQ(records(), std::vector<Installed>{});
    for (const auto& file : installed.files) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& placed : installed.bundles) EXPECT_FALSE(fs::exists(placed.path)) << placed.path;
  }
}

// Another account's file at a recorded name inside the user's product folder (the folder was once
// open to others, or files were restored with their owner): the uninstall, as the user, leaves it
// and names it, and removes the rest.
TEST_F(Uninstall, another_accounts_file_at_a_recorded_name_is_left_and_the_rest_goes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  const fs::path p = content / "night";
  const Installed night = content_product("night", p, {"Samples/a.wav", "Samples/b.wav", "top.json"});
  ASSERT_TRUE(test::write_records(env, {night}));
  const fs::path theirs = p / "Samples/b.wav";
  fs::remove(theirs);
  test::write_text(theirs, "the other account's");
  ASSERT_TRUE(test::chown_tree(home.path(), 65534, 65534));
  ASSERT_EQ(::chown(theirs.c_str(), 4243, 4243), 0);

  const std::string answer = as_unprivileged_user([&] {
    auto removed = uninstall(services, "night");
    return removed ? std::string("done") : removed.error().message();
  });
  EXPECT_EQ(answer, "Something went wrong: " + theirs.string() +
                        " belongs to another account, so it is no longer the file the Hub installed and was left "
                        "alone. To go on, ask its owner or an administrator of this computer to remove it. The Hub "
                        "removed 2 files it had put in " +
                        p.string() + ".");
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4243u);
  EXPECT_EQ(tree(p), (Files{{"Samples", kFolder}, {"Samples/b.wav", "the other account's"}}));
  // Read back as root, whose data folder it must be.
  ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
  EXPECT_EQ(records(), std::vector<Installed>{});
}

TEST_F(Uninstall, a_bundle_that_is_another_plugin_now_stays_on_disk_and_leaves_the_record) {
  const Installed installed = kavro();
  const Installed other = content_product("night", content / "night", {"a.json"});
  ASSERT_TRUE(test::write_records(env, {installed, other}));
  // Another maker's bundle of the same name in place of the AU bundle.
  fs::remove_all(installed.bundles[1].path);
  bundle(installed.bundles[1].path, "com.othermaker.kavro");

  auto failed = uninstall(services, "kavro");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            HubError::internal(installed.bundles[1].path +
                               " is no longer the plug-in the Hub installed, so it was left alone. The Hub removed " +
                               installed.bundles[0].path + "."));
  EXPECT_FALSE(fs::exists(installed.bundles[0].path));
  EXPECT_TRUE(fs::exists(fs::path(installed.bundles[1].path) / "Contents/MacOS/Kavro"));
  EXPECT_EQ(records(), std::vector<Installed>{other});
}

TEST_F(Uninstall, a_bundle_deleted_by_hand_is_forgotten_silently) {
  const Installed installed = kavro();
  ASSERT_TRUE(test::write_records(env, {installed}));
  fs::remove_all(installed.bundles[0].path);
  ASSERT_TRUE(uninstall(services, "kavro"));
  EXPECT_FALSE(fs::exists(installed.bundles[1].path));
  EXPECT_EQ(records(), std::vector<Installed>{});
}

TEST_F(Uninstall, a_link_at_a_bundle_goes_and_the_bundle_it_leads_to_stays_whole) {
  // Another copy of the same plug-in outside the plug-in folders, which the links below lead to:
  // it carries the recorded identifier, so only the way it is reached may keep it.
  const fs::path elsewhere = home.path() / "Elsewhere";
  struct Case {
    const char* label;
    std::function<void(const fs::path& recorded)> plant;
  };
  const Case cases[] = {
      {"link at the bundle's place",
       [&](const fs::path& recorded) {
         fs::remove_all(recorded);
         fs::create_directory_symlink(elsewhere / "Kavro.vst3", recorded);
       }},
      {"link at the bundle's Contents",
       [&](const fs::path& recorded) {
         fs::remove_all(recorded / "Contents");
         fs::create_directory_symlink(elsewhere / "Kavro.vst3/Contents", recorded / "Contents");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(elsewhere);
    bundle(elsewhere / "Kavro.vst3", "com.kavrolabs.kavro");
    test::write_text(elsewhere / "Kavro.vst3/Contents/Resources/Presets.json", "{}");
    const Files before = test::files_in(elsewhere);
    const Installed installed = kavro();
    c.plant(installed.bundles[0].path);
    ASSERT_TRUE(test::write_records(env, {installed}));

    auto removed = uninstall(services, "kavro");
    ASSERT_TRUE(removed) << c.label << ": " << removed.error().message();
    EXPECT_EQ(test::files_in(elsewhere), before) << c.label;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.bundles[0].path, ec))) << c.label;
    EXPECT_FALSE(fs::exists(installed.bundles[1].path)) << c.label;
    EXPECT_EQ(records(), std::vector<Installed>{}) << c.label;
  }
}

TEST_F(Uninstall, a_bundle_that_cannot_be_examined_is_forgotten_silently_and_counts_as_absent) {
  const fs::path vst3_dir = home.path() / "Library/Audio/Plug-Ins/VST3";
  struct Case {
    const char* label;
    std::function<void(const fs::path& recorded)> plant;  // makes the recorded VST3 bundle unexaminable
  };
  const Case cases[] = {
      {"a link to itself (ELOOP)",
       [](const fs::path& recorded) {
         fs::remove_all(recorded);
         fs::create_symlink(recorded.filename(), recorded);
       }},
      // The folder holds the bundle but the user may not search it (EACCES).
      {"a folder the user cannot search",
       [](const fs::path& recorded) {
         fs::permissions(recorded.parent_path(), fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto& c : cases) {
    if (fs::exists(vst3_dir)) fs::permissions(vst3_dir, fs::perms::owner_all);
    if (::geteuid() == 0) {
      ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
    }
    fs::remove_all(home.path() / "Library");
    const Installed installed = kavro();
    ASSERT_TRUE(test::write_records(env, {installed}));
    const Files vst3_before = test::files_in(vst3_dir);
    c.plant(installed.bundles[0].path);
    if (::geteuid() == 0) {
      ASSERT_TRUE(test::chown_tree(home.path(), 65534, 65534));
    }

    // Install state first (it changes nothing), then the uninstall, both as the user.
    Installed left = installed;
    left.bundles = {installed.bundles[1]};
    left.path = installed.bundles[1].path;
    const std::string expected = "state: " + to_json(left).dump() + "\nuninstall: done";
    const std::string answer = as_unprivileged_user([&] {
      std::string out = "state: ";
      auto now = state(services, "kavro");
      if (!now) return out + now.error().message();
      out += now->installed ? to_json(*now->installed).dump() : "null";
      auto removed = uninstall(services, "kavro");
      return out + "\nuninstall: " + (removed ? "done" : removed.error().message());
    });
    EXPECT_EQ(answer, expected) << c.label;

    fs::permissions(vst3_dir, fs::perms::owner_all);
    if (::geteuid() == 0) {
      ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
    }
    EXPECT_EQ(records(), std::vector<Installed>{}) << c.label;
    EXPECT_FALSE(fs::exists(installed.bundles[1].path)) << c.label;
    // Forgotten, not removed: what could not be looked at is left as it was.
    if (fs::is_symlink(installed.bundles[0].path)) {
      EXPECT_EQ(fs::read_symlink(installed.bundles[0].path), "Kavro.vst3") << c.label;
    } else {
      EXPECT_EQ(test::files_in(vst3_dir), vst3_before) << c.label;
    }
  }
}

TEST_F(Uninstall, a_bundle_that_cannot_be_removed_stays_recorded_in_its_place_and_is_tried_again) {
  const Installed before = content_product("before", content / "before", {"a.json"});
  const Installed installed = kavro();
  const Installed after = content_product("after", content / "after", {"a.json"});
  ASSERT_TRUE(test::write_records(env, {before, installed, after}));
  const fs::path stuck = fs::path(installed.bundles[1].path) / "Contents/MacOS/Kavro";
  {
    Undeletable undeletable(stuck);
    if (!undeletable.works()) GTEST_SKIP() << "this file system lets every file be deleted";
    auto failed = uninstall(services, "kavro");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Something went wrong: " + installed.bundles[1].path +
                                                     " could not be removed: "))
        << failed.error().message();
    EXPECT_TRUE(failed.error().message().ends_with(". The Hub removed " + installed.bundles[0].path + "."))
        << failed.error().message();
    EXPECT_FALSE(fs::exists(installed.bundles[0].path));
    // What is left still names itself, so the next attempt recognises it.
    EXPECT_TRUE(fs::exists(fs::path(installed.bundles[1].path) / "Contents/Info.plist"));
    Installed rest = installed;
    rest.bundles = {installed.bundles[1]};
    rest.path = installed.bundles[1].path;
    EXPECT_EQ(records(), (std::vector<Installed>{before, rest, after}));
  }
  ASSERT_TRUE(uninstall(services, "kavro"));
  EXPECT_FALSE(fs::exists(installed.bundles[1].path));
  EXPECT_EQ(records(), (std::vector<Installed>{before, after}));
}

TEST_F(Uninstall, a_product_without_a_record_leaves_the_manifest_untouched) {
  // Hand-written, so that any rewrite would show.
  test::write_text(manifest_file, "[ ]");
  struct stat st_before {};
  ASSERT_EQ(::stat(manifest_file.c_str(), &st_before), 0);
  ASSERT_TRUE(uninstall(services, "kavro"));
  struct stat st_after {};
  ASSERT_EQ(::stat(manifest_file.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(test::read_text(manifest_file), "[ ]");
  // None at all is no failure either, and makes no file.
  fs::remove(manifest_file);
  ASSERT_TRUE(uninstall(services, "kavro"));
  EXPECT_FALSE(fs::exists(manifest_file));

  // The command takes any text: one that is no slug, however long or whatever it holds, names no
  // record, and its uninstall succeeds as well, leaving nothing in the data folder.
  test::write_text(manifest_file, "[ ]");
  for (const std::string& text : {std::string(300, 'k'), std::string("../../x"), std::string("a/b\0c", 6)}) {
    auto removed = uninstall_product(lock, services, text);
    EXPECT_TRUE(removed) << text << ": " << removed.error().message();
  }
  EXPECT_EQ(test::names_in(manifest_file.parent_path()), std::vector<std::string>{"installed.json"});
}

TEST_F(Uninstall, the_command_answers_null_and_a_poisoned_lock_refuses) {
  const Installed installed = kavro();
  ASSERT_TRUE(test::write_records(env, {installed}));
  shell::CommandTable table;
  register_commands(table);
  test::FakePlatform fake(home.path(), tools);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  const auto outcome =
      table.at("uninstall_product")(shell::Args("uninstall_product", {{"productSlug", "kavro"}}), context);
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(outcome));
  EXPECT_EQ(std::get<shell::OJson>(outcome), nullptr);
  EXPECT_EQ(records(), std::vector<Installed>{});

  // A lock whose holder failed refuses every later uninstall and changes nothing.
  ASSERT_TRUE(test::write_records(env, {kavro()}));
  try {
    auto guard = lock.acquire();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto refused = uninstall_product(lock, services, "kavro");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HubError::internal("poisoned lock: another task failed inside"));
  EXPECT_TRUE(fs::exists(installed.bundles[0].path));
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace hub::install
