// What install_state reports as the disk has it now: live bundles and their versions, copies in a
// stand-in of the system-wide folders, content folders, the factory library's checks, and the
// manifest's failures.

#include <gtest/gtest.h>

#include "build_config.h"
#include "install/commands.h"
#include "install/state.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

// An Info.plist with the given keys; a key with an empty value is left out.
std::string info_plist(const std::string& id, const std::string& version) {
  std::string dict;
  if (!id.empty()) dict += "<key>CFBundleIdentifier</key><string>" + id + "</string>";
  if (!version.empty()) dict += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n";
}

// Each test gets a fresh temporary home and a separate temporary system tree, so records, bundles
// and copies written here never meet another test's files.
class InstallStateTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir system;  // stands in for /Library/Audio/Plug-Ins
  test::FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  Services services{env, tools};
  // The user-level plug-in, content and data folders under the temporary home; content is
  // reassigned in the linked-HOME test, which is why it is not const.
  fs::path vst3_dir = home.path() / "Library/Audio/Plug-Ins/VST3";
  fs::path au_dir = home.path() / "Library/Audio/Plug-Ins/Components";
  fs::path content = home.path() / "Library/Application Support/KAVRO Labs/Content";
  fs::path data = home.path() / "Library/Application Support" / build::kAppIdentifier;
  // Given to state() in place of system_dir, so copies are searched for under the temporary tree:
  // au maps to Components and every other format to VST3.
  FolderOf system_folder = [this](Format format) {
    return system.path() / (format == Format::au ? "Components" : "VST3");
  };

  // HOME must be set before any read, since the content folder is resolved from it and state()
  // fails for "merlox" without it.
  void SetUp() override { env.set("HOME", home.path().string()); }

  // Only an Info.plist is written, always with the same identifier; that is enough for the bundle
  // to count as present and to supply a live version.
  fs::path bundle(const fs::path& dir, const std::string& name, const std::string& version) {
    test::write_text(dir / name / "Contents/Info.plist", info_plist("com.kavrolabs.kavro", version));
    return dir / name;
  }

  // Kavro as installed: a VST3 and an AU bundle, both at `version`, recorded as 2.4.1.
  Installed kavro(const std::string& version = "2.4.1") {
    // The given version goes into both plists, so the version on disk can differ from the recorded
    // one, which the live-version test relies on.
    const fs::path vst3 = bundle(vst3_dir, "Kavro.vst3", version);
    const fs::path au = bundle(au_dir, "Kavro.component", version);
    return test::kavro_record(vst3, au);
  }

  // The factory library as placed, with its marker, a sample and a preset two folders down.
  Installed factory(const std::string& version = "1.3.0") {
    const fs::path folder = content / "merlox_factory";
    const std::vector<fs::path> files = {folder / "_merlox-library.json", folder / "Wavetables/Basic.wav",
                                         folder / "Presets/Factory/Init.json"};
    // files starts empty and is filled below, so every recorded file exists on disk with the
    // content "x" and the marker comes first in the list.
    Installed record{"merlox_factory", InstallKind::content, {}, {}, version, folder};
    for (const auto& file : files) {
      test::write_text(file, "x");
      record.files.push_back(file);
    }
    return record;
  }

  // Writes the manifest through env, the same environment that state() reads, so the records land
  // in the data folder under the temporary home.
  void record(const std::vector<Installed>& records) { ASSERT_TRUE(test::write_records(env, records)); }

  // A failed read is reported without stopping the test, and a default InstallState is returned so
  // the following expectations still run.
  InstallState read(const std::string& slug) {
    auto read = state(services, slug, system_folder);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : InstallState{};
  }
};

// Slugs with no record of their own, including empty, path-like and differently cased ones, all
// give the same empty JSON with the slug echoed back verbatim.
TEST_F(InstallStateTest, a_slug_without_a_record_has_nothing) {
  record({kavro()});
  for (const char* slug : {"tidal_bass", "", "../kavro", "Kavro"}) {
    EXPECT_EQ(
        json::dump_compact(read(slug).to_json()),
        R"({"product_slug":")" + std::string(slug) + R"(","installed":null,"system_wide_copies":[],"factory":null})");
  }
}

TEST_F(InstallStateTest, an_installed_plugin_answers_its_record_and_its_live_version) {
  const Installed installed = kavro("2.5.0");
  record({installed});
  // The expected value is the record with only the version replaced, so the live plist's 2.5.0 is
  // the single difference from what was stored.
  Installed expected = installed;
  expected.version = "2.5.0";
  const InstallState now = read("kavro");
  EXPECT_EQ(now.installed, expected);
  EXPECT_EQ(json::dump_compact(now.to_json()), R"({"product_slug":"kavro","installed":)" +
                                                   json::dump_compact(to_json(expected)) +
                                                   R"(,"system_wide_copies":[],"factory":null})");
}

TEST_F(InstallStateTest, deleted_bundles_drop_out_and_the_first_remaining_one_speaks_for_the_product) {
  const Installed installed = kavro();
  record({installed});
  // bundles[0] is the VST3 and bundles[1] the AU, so after this only the AU bundle remains, and
  // its path and its 2.6.0 replace the product's path and version.
  fs::remove_all(installed.bundles[0].path);
  test::write_text(fs::path(installed.bundles[1].path) / "Contents/Info.plist",
                   info_plist("com.kavrolabs.kavro", "2.6.0"));
  InstallState now = read("kavro");
  ASSERT_TRUE(now.installed);
  EXPECT_EQ(now.installed->bundles, std::vector<Bundle>{installed.bundles[1]});
  EXPECT_EQ(now.installed->path, installed.bundles[1].path);
  EXPECT_EQ(now.installed->version, "2.6.0");

  // Without a version of its own, the bundle leaves the recorded one.
  test::write_text(fs::path(installed.bundles[1].path) / "Contents/Info.plist", info_plist("com.kavrolabs.kavro", ""));
  EXPECT_EQ(read("kavro").installed->version, "2.4.1");

  // All gone: nothing installed, and no copies reported even where they exist.
  bundle(system.path() / "Components", "Kavro.component", "2.4.1");
  fs::remove_all(installed.bundles[1].path);
  now = read("kavro");
  EXPECT_EQ(now.installed, std::nullopt);
  EXPECT_EQ(now.system_wide_copies, std::vector<std::string>{});
}

TEST_F(InstallStateTest, copies_of_the_same_name_in_the_system_wide_folders_are_listed) {
  const Installed installed = kavro();
  record({installed});
  // A folder, a file or a link to a folder all count; another name does not.
  bundle(system.path() / "VST3", "Kavro.vst3", "2.0.0");
  // A plain file at the bundle's name counts as a copy even though it has no plist.
  test::write_text(system.path() / "Components/Kavro.component", "not a bundle");
  bundle(system.path() / "Components", "Kavro Legacy.component", "1.0.0");
  const std::vector<std::string> both = {(system.path() / "VST3/Kavro.vst3").string(),
                                         (system.path() / "Components/Kavro.component").string()};
  // The comparison requires VST3 before Components in the list.
  EXPECT_EQ(read("kavro").system_wide_copies, both);

  fs::remove_all(system.path() / "VST3/Kavro.vst3");
  // The copy becomes a link to the user's own bundle; the listed path is the link's, not its
  // target's.
  fs::create_directory_symlink(vst3_dir / "Kavro.vst3", system.path() / "VST3/Kavro.vst3");
  EXPECT_EQ(read("kavro").system_wide_copies, both);
  fs::remove_all(vst3_dir / "Kavro.vst3");  // the link now dangles, and the user's own copy is gone
  // Once the link's target, which is also the user's VST3 bundle, is gone, only the AU copy stays
  // listed.
  EXPECT_EQ(read("kavro").system_wide_copies,
            std::vector<std::string>{(system.path() / "Components/Kavro.component").string()});

  // The real system_dir gives fixed absolute folders that do not depend on HOME.
  EXPECT_EQ(system_dir(Format::vst3), fs::path("/Library/Audio/Plug-Ins/VST3"));
  EXPECT_EQ(system_dir(Format::au), fs::path("/Library/Audio/Plug-Ins/Components"));
}

TEST_F(InstallStateTest, a_content_record_counts_while_its_path_exists) {
  const fs::path folder = content / "glasshouse_pianos";
  test::write_text(folder / "Samples/C2.wav", "x");
  const Installed library{
      "glasshouse_pianos", InstallKind::content, {}, {(folder / "Samples/C2.wav").string()}, "3.1.0", folder};
  const fs::path single = home.path() / "single.json";
  test::write_text(single, "{}");
  const Installed file{"single", InstallKind::content, {}, {single.string()}, "1.0.0", single};
  record({library, file});
  // Content records come back exactly as stored, with no version read from disk.
  EXPECT_EQ(read("glasshouse_pianos").installed, library);
  EXPECT_EQ(read("single").installed, file);
  fs::remove_all(folder);
  // Once the folder is gone the record reads as not installed.
  EXPECT_EQ(read("glasshouse_pianos").installed, std::nullopt);
}

TEST_F(InstallStateTest, the_factory_library_counts_only_when_every_check_passes) {
  struct Case {
    std::string name;
    std::function<void(Installed&)> change;
    bool intact;
  };
  const fs::path folder = content / "merlox_factory";
  // Path spellings with a trailing slash, doubled slashes or "." still match, and the record is
  // returned as stored, unnormalised; a "..", a link anywhere from the folder down, a folder in
  // the file list, a file outside the folder or a version of only whitespace, non-breaking space
  // included, each rejects it.
  const Case cases[] = {
      {"as placed", [](Installed&) {}, true},
      {"path with a trailing slash", [&](Installed& r) { r.path = folder.string() + "/"; }, true},
      {"path with a doubled slash and a dot", [&](Installed& r) { r.path = content.string() + "//./merlox_factory"; },
       true},
      {"files written with doubled slashes",
       [&](Installed& r) { r.files[1] = folder.string() + "//Wavetables//Basic.wav"; }, true},
      {"another slug", [](Installed& r) { r.product_slug = "merlox_factory2"; }, false},
      {"recorded as a plug-in", [](Installed& r) { r.kind = InstallKind::plugin; }, false},
      {"another folder", [&](Installed& r) { r.path = (content / "merlox_factory_old").string(); }, false},
      {"a blank version", [](Installed& r) { r.version = " \u00a0\t"; }, false},
      {"no files", [](Installed& r) { r.files.clear(); }, false},
      {"the marker not recorded", [](Installed& r) { r.files.erase(r.files.begin()); }, false},
      {"the marker deleted", [&](Installed&) { fs::remove(folder / "_merlox-library.json"); }, false},
      {"a file deleted", [&](Installed&) { fs::remove(folder / "Presets/Factory/Init.json"); }, false},
      {"a file replaced by a link",
       [&](Installed&) {
         fs::remove(folder / "Wavetables/Basic.wav");
         // The link points at a file that exists inside the folder, so the rejection comes from
         // the link itself, not a missing target.
         fs::create_symlink(folder / "_merlox-library.json", folder / "Wavetables/Basic.wav");
       },
       false},
      {"a folder between replaced by a link",
       [&](Installed&) {
         fs::rename(folder / "Presets", content / "Presets elsewhere");
         // Every recorded file still resolves through the link, so only the linked folder in
         // between fails the check.
         fs::create_directory_symlink(content / "Presets elsewhere", folder / "Presets");
       },
       false},
      {"a recorded folder instead of a file", [&](Installed& r) { r.files.push_back((folder / "Presets").string()); },
       false},
      {"a file outside the folder",
       [&](Installed& r) {
         // The file exists, so the rejection comes from its lying outside the folder.
         test::write_text(content / "outside.wav", "x");
         r.files.push_back((content / "outside.wav").string());
       },
       false},
      {"a file reached through ..",
       [&](Installed& r) { r.files.push_back((folder / "Wavetables/../_merlox-library.json").string()); }, false},
      {"the folder itself a link",
       [&](Installed&) {
         // Every recorded path still resolves through the link at the original name.
         fs::rename(folder, content / "real_factory");
         fs::create_directory_symlink(content / "real_factory", folder);
       },
       false},
  };
  for (const auto& c : cases) {
    // Clearing content first keeps one case's deletions, links and extra files from reaching the
    // next.
    fs::remove_all(content);
    Installed stored = factory();
    c.change(stored);
    // The Kavro record is written alongside, so the factory record is picked out from among
    // several records while "merlox" itself has no record.
    record({kavro(), stored});
    const InstallState now = read("merlox");
    if (c.intact) {
      EXPECT_EQ(now.factory, stored) << c.name;
    } else {
      EXPECT_EQ(now.factory, std::nullopt) << c.name;
    }
  }
}

TEST_F(InstallStateTest, the_first_record_that_passes_is_the_factory_library) {
  Installed broken = factory("1.2.0");
  // Leaving the marker out of the file list is enough to fail, though every file is still on disk.
  broken.files.erase(broken.files.begin());
  // Both records point at the same folder and files, so only their lists and versions differ.
  const Installed good = factory("1.3.0");
  record({broken, good});
  EXPECT_EQ(read("merlox").factory, good);
  // Only "merlox" looks for it; its own slug sees it as content.
  EXPECT_EQ(read("Merlox").factory, std::nullopt);
  const InstallState own = read("merlox_factory");
  EXPECT_EQ(own.factory, std::nullopt);
  // Its own slug gets the first matching record, the broken one, since a content record only needs
  // its path to exist.
  EXPECT_EQ(own.installed, broken);
}

TEST_F(InstallStateTest, a_content_folder_under_a_link_never_holds_an_intact_library) {
  // HOME itself reached through a link, as a linked system folder would be.
  test::TempDir other;
  fs::create_directory_symlink(home.path(), other.path() / "home");
  env.set("HOME", (other.path() / "home").string());
  // factory() then writes and records every path through the link; the files exist, yet the
  // library is rejected.
  content = other.path() / "home/Library/Application Support/KAVRO Labs/Content";
  record({factory()});
  EXPECT_EQ(read("merlox").factory, std::nullopt);
}

TEST_F(InstallStateTest, merlox_fails_when_the_content_folder_cannot_be_resolved) {
  record({kavro()});
  // The data folder comes from the user database; the content folder needs HOME.
  env.set("HOME", std::nullopt);
  env.set_user_database_home(home.path().string());
  auto failed = state(services, "merlox", system_folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HubError::internal("no home directory"));
  EXPECT_TRUE(state(services, "kavro", system_folder));
}

TEST_F(InstallStateTest, an_unparsable_manifest_is_set_aside_and_the_next_read_finds_nothing) {
  // A number where the slug string belongs makes the manifest unparsable.
  test::write_text(data / "installed.json", "[{\"product_slug\": 1}]");
  shell::CommandTable table;
  register_commands(table);
  // This test goes through the registered command with a fake platform rooted at the temporary
  // home, rather than calling state() directly.
  test::FakePlatform fake(home.path(), tools);
  platform::Platform platform = fake.platform();
  shell::AppContext context(platform);
  const auto call = [&] {
    return table.at("install_state")(shell::Args("install_state", {{"productSlug", "kavro"}}), context);
  };
  const shell::Outcome failed = call();
  ASSERT_TRUE(std::holds_alternative<HubError>(failed));
  EXPECT_TRUE(std::get<HubError>(failed).message().starts_with(
      "Something went wrong: The record of what is installed could not be read ("))
      << std::get<HubError>(failed).message();
  // The unreadable manifest is kept byte for byte under a new name, which leaves no manifest in
  // place.
  EXPECT_EQ(test::read_text(data / "installed.json.unreadable"), "[{\"product_slug\": 1}]");

  // With no manifest, the same call returns the empty state instead of failing again.
  const shell::Outcome next = call();
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(next));
  EXPECT_EQ(json::dump_compact(std::get<shell::OJson>(next)),
            R"({"product_slug":"kavro","installed":null,"system_wide_copies":[],"factory":null})");
  // A productSlug that is not a string is refused rather than reported as an error.
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(
      table.at("install_state")(shell::Args("install_state", {{"productSlug", 7}}), context)));
}

}  // namespace
}  // namespace hub::install
