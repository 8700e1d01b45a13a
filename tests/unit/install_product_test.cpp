// Installing staged packages from the staging folder of a temporary HOME: the argument rules, the
// second verification, expansion into a private workspace and what is left behind, the install
// lock, and the package walkers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "build_config.h"
#include "install/commands.h"
#include "install/install.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/json.h"
#include "support/processes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/watchdog.h"
#include "verify/verify.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

const fs::path kBinary = HUB_BINARY_DIR;
using test::kPackages;

class InstallProduct : public ::testing::Test, protected test::InstallHome {
 protected:
  Result<Installed> install_product(const std::string& slug, const std::string& kind, const std::string& sha,
                                    const platform::ToolPaths* with = nullptr) {
    return install::install_product(lock, Services{env, with ? *with : tools}, slug, kind, sha);
  }

  // A pkgutil that notes its expansions in a log and then runs the stand-in; `after` is a shell
  // line run once an expansion succeeded.
  platform::ToolPaths logging_pkgutil(const std::string& after = ":") {
    const fs::path script = work.path() / "pkgutil";
    // Logs what the package it was handed holds (its SHA-256), the folder it works in and the
    // name it expands to.
    test::write_text(script,
                     "#!/bin/bash\n[ \"$1\" = --expand-full ] && echo \"$1 $(sha256sum <\"$2\" | cut -c1-64) "
                     "$(pwd -P) $3\" >>\"" +
                         (work.path() / "pkgutil.log").string() + "\"\n\"" + tools.pkgutil.string() +
                         "\" \"$@\" || exit $?\nif [ \"$1\" = --expand-full ]; then " + after + "; fi\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    platform::ToolPaths scripted = tools;
    scripted.pkgutil = script;
    return scripted;
  }

  fs::path signed_package(const std::string& name, const std::string& entries) {
    test::write_text(work.path() / "entries.txt", entries);
    fs::create_directories(work.path() / "empty-root");
    const fs::path out = work.path() / name;
    auto made =
        verify::run({kBinary / "tools/kavro-pkgtool",
                     {"build", "--identifier", "com.kavrolabs.test.pkg", "--version", "1.0.0", "--root",
                      (work.path() / "empty-root").string(), "--entries", (work.path() / "entries.txt").string(),
                      "--identity", (kBinary / "devsigning/installer").string(), out.string()}});
    EXPECT_TRUE(made && made->success) << (made ? made->text : made.error().message());
    return out;
  }
};

TEST_F(InstallProduct, installs_a_staged_plugin_package_and_records_it) {
  const std::string sha = stage(kPackages / "Kavro-2.4.1.pkg");
  auto installed = install_product("kavro", "instrument", sha);
  ASSERT_TRUE(installed) << installed.error().message();
  const fs::path vst3 = home.path() / "Library/Audio/Plug-Ins/VST3/Kavro.vst3";
  const fs::path au = home.path() / "Library/Audio/Plug-Ins/Components/Kavro.component";
  EXPECT_EQ(
      json::dump_compact(to_json(*installed)),
      R"({"product_slug":"kavro","kind":"plugin","bundles":[{"name":"Kavro.vst3","id":"com.kavrolabs.kavro","path":")" +
          vst3.string() + R"(","format":"vst3"},{"name":"Kavro.component","id":"com.kavrolabs.kavro","path":")" +
          au.string() + R"(","format":"au"}],"files":[],"version":"2.4.1","path":")" + vst3.string() + R"("})");
  EXPECT_TRUE(fs::is_regular_file(vst3 / "Contents/Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(au / "Contents/Info.plist"));
  EXPECT_EQ(manifest(env), std::vector<Installed>{*installed});
  EXPECT_TRUE(fs::exists(staged(sha)));
  EXPECT_EQ(test::names_in(workspaces), std::vector<std::string>{});
  EXPECT_EQ(fs::status(workspaces).permissions() & fs::perms::all, fs::perms::owner_all);

  // Installing again replaces the bundles and keeps one record.
  ASSERT_TRUE(install_product("kavro", "instrument", sha));
  EXPECT_EQ(manifest(env)->size(), 1u);
}

TEST_F(InstallProduct, the_command_reads_its_three_arguments) {
  const std::string sha = stage(kPackages / "Kavro-2.4.1.pkg");
  shell::CommandTable table;
  register_commands(table);
  test::FakePlatform fake(home.path(), tools);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  const auto call = [&](shell::Json args) {
    return table.at("install_product")(shell::Args("install_product", args), context);
  };

  for (const char* missing : {"productSlug", "productKind", "sha256"}) {
    shell::Json args = {{"productSlug", "kavro"}, {"productKind", "instrument"}, {"sha256", sha}};
    args.erase(missing);
    EXPECT_TRUE(std::holds_alternative<shell::Refusal>(call(args))) << missing;
  }
  EXPECT_TRUE(
      std::holds_alternative<shell::Refusal>(call({{"productSlug", "kavro"}, {"productKind", 3}, {"sha256", sha}})));

  auto outcome = call({{"productSlug", "kavro"}, {"productKind", "instrument"}, {"sha256", sha}});
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(outcome));
  EXPECT_EQ(std::get<shell::OJson>(outcome)["bundles"].size(), 2u);
  EXPECT_EQ(manifest(fake.env)->size(), 1u);
}

TEST_F(InstallProduct, arguments_and_the_staged_file_are_checked_before_anything_is_read) {
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::string slug, sha;
    std::string detail;
  };
  const Case cases[] = {
      {"k", sha, "that product cannot be installed"},
      {std::string(49, 'k'), sha, "that product cannot be installed"},
      {"Kavro", sha, "that product cannot be installed"},
      {"kav-ro", sha, "that product cannot be installed"},
      {"../kavro", sha, "that product cannot be installed"},
      {"kavro", std::string(63, 'a'), "not a staged file"},
      {"kavro", std::string(63, 'a') + "A", "not a staged file"},
      {"kavro", "../" + std::string(61, 'a'), "not a staged file"},
  };
  for (const auto& c : cases) {
    auto refused = install_product(c.slug, "instrument", c.sha);
    ASSERT_FALSE(refused) << c.slug << " " << c.sha;
    EXPECT_EQ(refused.error(), HubError::internal(c.detail)) << c.slug << " " << c.sha;
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library"));

  // Missing, or a folder by the staged name.
  auto missing = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), HubError::internal("that download is no longer on this computer"));
  fs::create_directories(staged(sha));
  auto folder = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), HubError::internal("that download is no longer on this computer"));
  EXPECT_FALSE(fs::exists(workspaces));
}

// What lies at a staged package's name is installed only when it is a file of the user's (or
// root's) there: a link, even to a genuine package, is no download of the Hub's, and another
// account's file is refused, named by its whole path. Neither is touched.
TEST_F(InstallProduct, a_link_or_another_accounts_file_at_the_staged_name_is_refused) {
  const std::string sha = *support::sha256_file_hex(kPackages / "Kavro-2.4.1.pkg");
  fs::create_directories(staging);
  fs::create_symlink(kPackages / "Kavro-2.4.1.pkg", staged(sha));
  auto linked = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), HubError::internal("that download is no longer on this computer"));
  EXPECT_TRUE(fs::is_symlink(staged(sha)));

  fs::remove(staged(sha));
  stage(kPackages / "Kavro-2.4.1.pkg");
  ASSERT_EQ(::chown(staged(sha).c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  auto theirs = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(),
            HubError::make(ErrorKind::untrusted,
                           staged(sha).string() +
                               " belongs to another account, and the Hub does not install through it. Nothing was "
                               "changed. To go on, choose another download folder in Preferences."));
  EXPECT_TRUE(fs::exists(staged(sha)));
  EXPECT_EQ(manifest(env), std::vector<Installed>{});
}

TEST_F(InstallProduct, the_factory_library_must_come_as_a_sample_library_before_it_is_verified) {
  const std::string sha = stage(kPackages / "Unsigned-Demo-1.0.0.pkg");
  auto refused = install_product("merlox_factory", "expansion", sha);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HubError::make(ErrorKind::untrusted, "Unexpected factory product kind."));
  EXPECT_TRUE(fs::exists(staged(sha)));  // not verified, so not deleted

  // As a sample library it installs as the factory library, and takes a second number of the
  // workspace counter for its staging folders.
  const uint64_t before = next_workspace_id();
  auto content =
      install_product("merlox_factory", "sample_library", stage(kPackages / "Merlox-Factory-Library-1.3.0.pkg"));
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(next_workspace_id(), before + 3);
  const fs::path library = home.path() / "Library/Application Support/KAVRO Labs/Content/merlox_factory";
  EXPECT_EQ(content->kind, InstallKind::content);
  EXPECT_EQ(content->version, "1.3.0");
  EXPECT_EQ(content->path, library.string());
  EXPECT_NE(std::find(content->files.begin(), content->files.end(), (library / "_merlox-library.json").string()),
            content->files.end());
}

TEST_F(InstallProduct, a_package_that_fails_verification_again_is_deleted) {
  const std::string sha = stage(kPackages / "Tampered-Demo-1.0.0.pkg");
  auto refused = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::untrusted);
  EXPECT_TRUE(refused.error().message().starts_with("macOS refused this file: ")) << refused.error().message();
  EXPECT_FALSE(fs::exists(staged(sha)));
  EXPECT_FALSE(fs::exists(workspaces));

  // A check that could not judge the package (its tool cannot be run) refuses nothing: the
  // package stays for another try.
  platform::ToolPaths missing = tools;
  missing.spctl = work.path() / "no-spctl";
  const std::string kept = stage(kPackages / "Kavro-2.4.1.pkg");
  auto not_judged = install_product("kavro", "instrument", kept, &missing);
  ASSERT_FALSE(not_judged);
  EXPECT_EQ(not_judged.error().kind(), ErrorKind::internal);
  EXPECT_TRUE(fs::exists(staged(kept)));
}

TEST_F(InstallProduct, a_package_that_cannot_be_expanded_is_kept_and_nothing_escapes_the_workspace) {
  const fs::path outside = work.path() / "outside";
  fs::create_directories(outside);
  const std::string cases[] = {
      "file\t./../../escaped.txt\tx\n",
      "file\t" + (outside / "absolute.txt").string() + "\tx\n",
      "symlink\t./Library\t" + outside.string() + "\nfile\t./Library/through.txt\tx\n",
  };
  for (const auto& entries : cases) {
    const std::string sha = stage(signed_package("hostile.pkg", entries));
    auto refused = install_product("kavro", "instrument", sha);
    ASSERT_FALSE(refused) << entries;
    EXPECT_EQ(refused.error(),
              HubError::make(ErrorKind::untrusted, "That download could not be opened. It has been left alone."));
    EXPECT_TRUE(fs::exists(staged(sha)));
    EXPECT_EQ(test::names_in(workspaces), std::vector<std::string>{});
    EXPECT_EQ(test::names_in(outside), std::vector<std::string>{}) << entries;
    EXPECT_FALSE(fs::exists(cache / "escaped.txt"));
  }

  // A pkgutil that is gone by the time the package is to be expanded.
  const fs::path vanishing = work.path() / "vanishing-pkgutil";
  test::write_text(vanishing, "#!/bin/bash\nrm -f -- \"$0\"\nexec \"" + tools.pkgutil.string() + "\" \"$@\"\n");
  fs::permissions(vanishing, fs::perms::owner_all);
  platform::ToolPaths missing = tools;
  missing.pkgutil = vanishing;
  auto not_run = install_product("kavro", "instrument", stage(kPackages / "Kavro-2.4.1.pkg"), &missing);
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error(), HubError::internal("could not run pkgutil: No such file or directory"));
}

TEST_F(InstallProduct, any_package_with_a_bundle_installs_as_plugins_and_the_kind_decides_the_rest) {
  auto as_expansion = install_product("kavro", "expansion", stage(kPackages / "Kavro-2.4.1.pkg"));
  ASSERT_TRUE(as_expansion) << as_expansion.error().message();
  EXPECT_EQ(as_expansion->kind, InstallKind::plugin);

  const std::string dust = stage(kPackages / "Dust-Tapes-1.0.0.pkg");
  auto instrument = install_product("dust_tapes", "instrument", dust);
  ASSERT_FALSE(instrument);
  EXPECT_EQ(instrument.error(), HubError::internal("nothing is installable for a instrument"));
  auto unknown = install_product("dust_tapes", "Expansion", dust);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), HubError::internal("nothing is installable for a Expansion"));
  EXPECT_EQ(manifest(env)->size(), 1u);
  auto content = install_product("dust_tapes", "expansion", dust);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->kind, InstallKind::content);
  EXPECT_EQ(content->path, (home.path() / "Library/Application Support/KAVRO Labs/Content/dust_tapes").string());
  EXPECT_EQ(test::names_in(workspaces), std::vector<std::string>{});
  EXPECT_EQ(manifest(env)->size(), 2u);
}

// Each install reads the folders chosen in Preferences once, at its start, and works with those:
// the package is found in the chosen download folder and placed in the chosen content folder. A
// choice saved between two installs is the one the next install works with.
TEST_F(InstallProduct, each_install_works_with_the_folders_chosen_when_it_starts) {
  const std::string sha = *support::sha256_file_hex(kPackages / "Dust-Tapes-1.0.0.pkg");
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    const fs::path downloads = work.path() / round / "Downloads";
    const fs::path library = work.path() / round / "Library";
    test::write_text(data / "settings.json", "{\"download_dir\": \"" + downloads.string() + "\", \"content_dir\": \"" +
                                                 library.string() + "\"}");
    fs::create_directories(downloads);
    fs::copy_file(kPackages / "Dust-Tapes-1.0.0.pkg", downloads / (sha + ".pkg"));
    auto installed = install_product("dust_tapes", "expansion", sha);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->path, (library / "dust_tapes").string());
    EXPECT_FALSE(test::names_in(library / "dust_tapes").empty());
  }
  EXPECT_FALSE(fs::exists(content));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(InstallProduct, each_install_expands_into_a_fresh_numbered_workspace) {
  const auto scripted = logging_pkgutil();
  const std::string sha = stage(kPackages / "Kavro-2.4.1.pkg");
  const uint64_t first = next_workspace_id() + 1;
  ASSERT_TRUE(install_product("kavro", "instrument", sha, &scripted));
  const std::string foreign = stage(kPackages / "Kavro-Foreign-Bundles-2.4.1.pkg");
  ASSERT_FALSE(install_product("kavro_foreign_bundles", "instrument", foreign, &scripted));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(test::read_text(work.path() / "pkgutil.log"),
            "--expand-full " + sha + " " + (workspaces / ("open-" + pid + "-" + std::to_string(first))).string() +
                " expanded\n--expand-full " + foreign + " " +
                (workspaces / ("open-" + pid + "-" + std::to_string(first + 1))).string() + " expanded\n");
  EXPECT_EQ(test::names_in(workspaces), std::vector<std::string>{});

  // A workspace left by an earlier process of the same id would be replaced; a link at the root
  // is refused rather than followed.
  fs::remove_all(workspaces);
  fs::create_directories(work.path() / "elsewhere");
  fs::create_symlink(work.path() / "elsewhere", workspaces);
  auto linked = install_product("kavro", "instrument", sha);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::internal);
  EXPECT_EQ(fs::status(work.path() / "elsewhere").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(InstallProduct, a_failed_record_leaves_the_placed_bundles_and_the_old_manifest) {
  test::write_text(data / "installed.json", "[]");
  // Once the package is expanded, a folder takes the manifest's temporary name, so its write fails.
  const auto scripted = logging_pkgutil("mkdir \"" + (data / "installed.json.").string() + "$PPID.tmp\"");
  auto failed = install_product("kavro", "instrument", stage(kPackages / "Kavro-2.4.1.pkg"), &scripted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::internal);
  EXPECT_TRUE(failed.error().message().starts_with("Something went wrong: could not write the install record: "))
      << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(
      ". The files of this install are in place but not recorded yet; the Hub records them at its next start, "
      "install or uninstall."))
      << failed.error().message();
  EXPECT_TRUE(fs::exists(home.path() / "Library/Audio/Plug-Ins/VST3/Kavro.vst3"));
  EXPECT_EQ(test::read_text(data / "installed.json"), "[]");
}

// Another Hub of the user's keeps the record locked past the wait once an install has placed its
// files: the answer says that they are in place and will be recorded, never that nothing was
// changed, and the next start records them. An install that waits on fails the test by its name.
TEST_F(InstallProduct, a_record_locked_too_long_leaves_the_placed_files_to_be_recorded_and_says_so) {
  const std::string sha = stage(kPackages / "Kavro-2.4.1.pkg");
  ASSERT_TRUE(manifest(env));  // makes the data folder
  test::write_text(data / "installed.json.lock", "");
  set_manifest_wait_ForTesting(std::chrono::milliseconds(300));
  test::LockHolder other_hub(data / "installed.json.lock");
  ASSERT_TRUE(other_hub.held());
  const test::Watchdog bound("the install while another Hub held the record's lock");
  auto installed = install_product("kavro", "instrument", sha);
  set_manifest_wait_ForTesting({});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            HubError::make(ErrorKind::internal,
                           "Another KAVRO Hub of yours has kept the record of what is installed (" +
                               (data / "installed.json").string() +
                               ") locked for more than 0.3 seconds, so the files of this install are in place but not "
                               "recorded yet; the Hub records them at its next start, install or uninstall. To go on, "
                               "quit the other KAVRO Hub, or try again once it has finished."));
  EXPECT_TRUE(fs::is_regular_file(vst3 / "Kavro.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(au / "Kavro.component/Contents/Info.plist"));
  EXPECT_EQ(manifest(env), std::vector<Installed>{});

  other_hub.release();
  recover();
  auto recorded = manifest(env);
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().product_slug, "kavro");
  EXPECT_EQ(recorded->front().bundles.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(vst3 / "Kavro.vst3/Contents/Info.plist"));
}

TEST_F(InstallProduct, a_poisoned_lock_refuses_every_later_install) {
  const std::string sha = stage(kPackages / "Kavro-2.4.1.pkg");
  {
    auto guard = lock.acquire();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto guard = lock.acquire();
    ASSERT_TRUE(guard);
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto refused = install_product("kavro", "instrument", sha);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HubError::internal("poisoned lock: another task failed inside"));
  }
  EXPECT_FALSE(fs::exists(workspaces));
  EXPECT_FALSE(fs::exists(home.path() / "Library/Audio"));
}

TEST(InstallWalkers, package_version_reads_the_pkg_info_version_attribute) {
  struct Case {
    const char* info;
    const char* version;
  };
  const Case cases[] = {
      {R"(<pkg-info format-version="2" identifier="x" version="2.4.1" auth="root">)", "2.4.1"},
      {R"(<pkg-info version="  2.1.0  ">)", "2.1.0"},
      {R"(<?xml version="1.0"?><pkg-info identifier="x" version="3.0">)", "3.0"},
      {R"(<pkg-info version="">)", "unknown"},
      {R"(<pkg-info version="   ">)", "unknown"},
      {R"(<pkg-info identifier="x">)", "unknown"},
      {R"(<pkg-info version="1.0)", "unknown"},
      {R"(<other version="1.0">)", "unknown"},
      {R"(<pkg-info aversion="1.0" version="2.0">)", "2.0"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_version(c.info), c.version) << c.info;
}

TEST(InstallWalkers, collect_bundles_finds_real_bundle_folders_down_to_seven_components) {
  test::TempDir dir;
  const fs::path w = dir.path();
  fs::create_directories(w / "Payload/Library/VST3/Kavro.vst3/Contents/Inner.component");
  fs::create_directories(w / "Payload/Library/Components/Kavro.component");
  fs::create_directories(w / "Payload/Upper/Kavro.VST3");
  fs::create_directories(w / "1/2/3/4/5/6/Seven.vst3");
  fs::create_directories(w / "1/2/3/4/5/6/7/Eight.vst3");
  fs::create_directories(w / "elsewhere/Linked.vst3");
  fs::create_symlink(w / "elsewhere/Linked.vst3", w / "Payload/Link.vst3");
  fs::create_symlink(w / "elsewhere", w / "Payload/LinkedFolder");
  test::write_text(w / "Payload/File.vst3", "not a folder");
  std::vector<fs::path> found;
  collect_bundles(w, 0, found);
  std::vector<std::string> relative;
  for (const auto& p : found) relative.push_back(p.lexically_relative(w).string());
  std::sort(relative.begin(), relative.end());
  EXPECT_EQ(relative, (std::vector<std::string>{"1/2/3/4/5/6/Seven.vst3", "Payload/Library/Components/Kavro.component",
                                                "Payload/Library/VST3/Kavro.vst3", "elsewhere/Linked.vst3"}));
}

TEST(InstallWalkers, payload_files_lists_regular_files_down_to_nine_components) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_text(root / "top.txt", "x");
  test::write_text(root / "a/b/c/d/e/f/g/h/nine.txt", "x");
  test::write_text(root / "a/b/c/d/e/f/g/h/i/ten.txt", "x");
  fs::create_symlink(root / "top.txt", root / "link.txt");
  fs::create_symlink(root / "a", root / "linked-folder");
  std::vector<fs::path> files;
  payload_files(root, root, 0, files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c/d/e/f/g/h/nine.txt", "top.txt"}));
}

TEST(InstallWalkers, checked_relative_keeps_only_plain_visible_names) {
  struct Case {
    const char* path;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"Presets/Warm Pad.json", "Presets/Warm Pad.json"},
      {"Presets//Warm.json/", "Presets/Warm.json"},
      {"/etc/passwd", std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"./a", std::nullopt},
      {"a/.hidden", std::nullopt},
      {".DS_Store", std::nullopt},
      {"a\\b", std::nullopt},
      {"caf\xFF", std::nullopt},
      {"", std::nullopt},
      {"Caf\u00e9/x", "Caf\u00e9/x"},
  };
  for (const auto& c : cases) {
    auto checked = checked_relative(c.path);
    EXPECT_EQ(checked ? std::optional<std::string>(checked->string()) : std::nullopt, c.result) << c.path;
  }
}

TEST(InstallWalkers, workspace_numbers_are_handed_out_once_each) {
  const uint64_t a = next_workspace_id();
  const uint64_t b = next_workspace_id();
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace hub::install

namespace hub::install {
namespace {

// The staged package is held open from the first check to the expansion: what takes its name
// meanwhile (here, after both checks passed) is neither checked nor installed, and stays as it
// is. Without that, an unsigned package swapped in after the checks would be installed.
TEST_F(InstallProduct, the_package_the_checks_judged_is_the_package_that_is_expanded) {
  const std::string sha = stage(kPackages / "Dust-Tapes-1.0.0.pkg");
  const fs::path other = work.path() / "other.pkg";
  fs::copy_file(kPackages / "Unsigned-Demo-1.0.0.pkg", other);
  const fs::path script = work.path() / "pkgutil";
  test::write_text(script, "#!/bin/bash\n\"" + tools.pkgutil.string() +
                               "\" \"$@\" || exit $?\nif [ \"$1\" = --check-signature ]; then mv \"" + other.string() +
                               "\" \"" + staged(sha).string() + "\"; fi\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::ToolPaths swapping = tools;
  swapping.pkgutil = script;

  auto installed = install_product("dust_tapes", "sample_library", sha, &swapping);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->version, "1.0.0");
  EXPECT_EQ(installed->files.size(), 67u);
  test::TempDir reference;
  ASSERT_EQ(::system(("cd '" + reference.path().string() + "' && '" + tools.pkgutil.string() + "' --expand-full '" +
                      (kPackages / "Dust-Tapes-1.0.0.pkg").string() + "' expanded")
                         .c_str()),
            0);
  EXPECT_EQ(test::files_in(content / "dust_tapes"), test::files_in(reference / "expanded/Payload"));
  EXPECT_EQ(test::read_text(staged(sha)), test::read_text(kPackages / "Unsigned-Demo-1.0.0.pkg"));
}

// The copy tool starts in a private folder made in the plug-in folder that was opened and checked,
// and is given only a name in it: when the plug-in folder's path leads elsewhere by the time the
// tool runs (another folder of the user's renamed into its place), nothing is written there.
TEST_F(InstallProduct, the_copy_tool_writes_only_into_the_folder_that_was_checked) {
  const fs::path mine = work.path() / "mine";
  test::write_text(mine / "Kavro.vst3/Contents/Info.plist", "the user's own copy");
  test::write_text(mine / "Kavro.vst3/Contents/MacOS/Kavro", "the user's own binary");
  test::write_text(mine / "notes.txt", "notes");
  fs::permissions(mine / "Kavro.vst3/Contents/MacOS/Kavro", fs::perms(0700));
  const auto users = test::files_in(mine);
  const fs::path script = work.path() / "cp";
  test::write_text(script, "#!/bin/bash\nhere=$(cd .. && pwd -P)\nmv \"$here\" \"$here.moved\" && mv '" +
                               mine.string() + "' \"$here\"\nexec /bin/cp \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::ToolPaths swapping = tools;
  swapping.cp = script;

  auto installed = install_product("kavro", "instrument", stage(kPackages / "Kavro-2.4.1.pkg"), &swapping);
  EXPECT_EQ(test::files_in(vst3), users) << (installed ? "" : installed.error().message());
  EXPECT_EQ(fs::status(vst3 / "Kavro.vst3/Contents/MacOS/Kavro").permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::exists(vst3.string() + ".moved/Kavro.vst3/Contents/Info.plist"));
}

// A home folder whose name is not UTF-8 text (Latin-1 here): the record and the journal hold paths
// as text, where such a name would come back as some other place. Every install into it is refused
// before anything is written there, naming the folder whose name is the cause and what to do;
// nothing is recorded, and no journal is left to act on. A plug-in's AU folder and the presets
// folder are always inside the home folder, so no folder chosen elsewhere helps: the answer says
// that the home folder's name is the cause, whichever VST3 folder is chosen.
TEST_F(InstallProduct, a_destination_whose_path_is_not_text_is_refused_before_anything_is_written) {
  const fs::path latin1 = work.path() / "J\xf6rg";
  const std::string shown = support::lossy_utf8(latin1.string());
  fs::create_directories(latin1);
  env.set("HOME", latin1.string());
  const fs::path data_here = latin1 / "Library/Application Support" / build::kAppIdentifier;
  const fs::path elsewhere = work.path() / "Plug-ins";
  const std::string rename_home =
      "No plug-in can be installed, because the name of your home folder " + shown +
      " holds characters the Hub cannot record (they show as \xef\xbf\xbd), and the AU plug-in folder " + shown +
      "/Library/Audio/Plug-Ins/Components is always inside it. Nothing was installed. To go on, ask an administrator "
      "of this computer to rename your home folder.";
  const std::string rename_this =
      " holds characters the Hub cannot record (they show as \xef\xbf\xbd). To go on, "
      "rename that folder (the folder picker shows it with the \xef\xbf\xbd)";
  struct Case {
    const char* slug;
    const char* kind;
    const char* package;
    std::optional<fs::path> vst3;  // the VST3 folder chosen in Preferences, if any
    fs::path folder;               // a folder that nothing may be made in
    std::string message;
  } cases[] = {
      {"dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", std::nullopt,
       latin1 / "Library/Application Support/KAVRO Labs/Content",
       "Nothing was installed in " + shown +
           "/Library/Application Support/KAVRO Labs/Content/dust_tapes, because the name of the folder " + shown +
           rename_this + ", or choose another content folder in Preferences."},
      {"merlox_starter_presets", "preset_pack", "Merlox-Starter-Presets-1.1.0.pkg", std::nullopt,
       latin1 / "Library/Application Support/KAVRO Labs/Synth",
       "No preset pack can be installed, because the name of your home folder " + shown +
           " holds characters the Hub cannot record (they show as \xef\xbf\xbd), and the presets folder " + shown +
           "/Library/Application Support/KAVRO Labs/Synth/Presets is always inside it. Nothing was installed. To go "
           "on, ask an administrator of this computer to rename your home folder."},
      {"kavro", "instrument", "Kavro-2.4.1.pkg", std::nullopt, latin1 / "Library/Audio/Plug-Ins", rename_home},
      {"kavro", "instrument", "Kavro-2.4.1.pkg", elsewhere, latin1 / "Library/Audio/Plug-Ins", rename_home},
  };
  const fs::path staging_here = latin1 / "Library/Caches" / build::kAppIdentifier / "staging";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + (c.vst3 ? " with another VST3 folder" : ""));
    fs::remove(data_here / "settings.json");
    if (c.vst3) test::write_text(data_here / "settings.json", "{\"plugin_dir\": \"" + c.vst3->string() + "\"}");
    const std::string sha = *support::sha256_file_hex(kPackages / c.package);
    fs::create_directories(staging_here);
    fs::copy_file(kPackages / c.package, staging_here / (sha + ".pkg"), fs::copy_options::overwrite_existing);
    auto refused = install_product(c.slug, c.kind, sha);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_FALSE(fs::exists(c.folder));
    EXPECT_FALSE(fs::exists(elsewhere));
  }
  for (const auto& name : test::names_in(data_here)) {
    EXPECT_FALSE(name.ends_with(".journal")) << name;
    EXPECT_NE(name, "installed.json");
  }
}

}  // namespace
}  // namespace hub::install
