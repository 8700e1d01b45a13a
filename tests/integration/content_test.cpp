// Content from the development backend to the disk: download_product stages an expansion, a
// sample library or a preset pack and install_product places it; the factory library is
// downloaded as Merlox's component and installed as "merlox_factory". The demo packages that
// must be refused are refused with the user's messages and change nothing.

#include <gtest/gtest.h>

#include "download/stream.h"
#include "install/manifest.h"
#include "packages_fixture.h"
#include "support/files.h"

namespace hub::test {
namespace {

namespace fs = std::filesystem;

// Fixture for the content tests: the helpers below build every expected install path from the
// temporary home, so what an install reports can be checked against what is actually on disk.
class ContentTest : public PackagesFixture {
 protected:
  // The factory library of `product` as the page gets it (a component of the product), installed
  // under its own slug.
  shell::Outcome download_and_install_factory(const std::string& product) {
    // The ticket asks for the factory_library component rather than the plugin, so the backend
    // answers with the library's package for this product.
    auto ticket = download::request_ticket(*auth, product, download::Component::factory_library);
    // A refused ticket is returned unchanged as the Outcome, so the caller sees the same user
    // message a command would give.
    if (!ticket) return ticket.error();
    const download::Services services{fake_.env, fake_.events, fake_.tools_, auth->backend()};
    auto staged =
        download::download_ticket(services, *ticket, "merlox_factory", product, download::Component::factory_library);
    if (!staged) return staged.error();
    // install gets the sha256 of the file that was just staged, which ties this install to this
    // download.
    return install("merlox_factory", "sample_library", staged->sha256);
  }

  // Every expected install path lies under this folder, so an empty files_below(maker()) shows
  // that a refusal wrote nothing anywhere beneath it.
  fs::path maker() const { return home_.path() / "Library/Application Support/KAVRO Labs"; }
  fs::path content() const { return maker() / "Content"; }
  // Preset packs go straight into this one shared folder, not into a folder per slug; that is why
  // the preset case's folder is presets() itself.
  fs::path presets() const { return maker() / "Synth/Presets"; }

  // Every regular file below `dir`.
  static std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overload ends the walk on the first error instead of throwing, so a folder
    // that does not exist yields an empty set, and the refusal test relies on that.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Directories are left out, so the set can be compared with the file list in a record.
      if (it->is_regular_file()) out.insert(it->path().string());
    }
    return out;
  }
};

TEST_F(ContentTest, every_content_kind_installs_where_it_belongs_and_is_recorded) {
  sign_in(kDemoEmail, kDemoPassword);
  struct Case {
    std::string slug, kind;
    fs::path folder;
    size_t files;
    std::string version;
    std::string sample;  // one file that must be there
  };
  // Each case fixes the folder, the file count and one sample file; for example, the preset pack
  // must report 64 files that sit directly in presets().
  const Case cases[] = {
      {"kavro_night_circuits", "expansion", content() / "kavro_night_circuits", 141, "1.0.2",
       "Samples/Loops/Circuit Loop 12.wav"},
      {"glasshouse_pianos", "sample_library", content() / "glasshouse_pianos", 9, "3.1.0", "Samples/Felt/C4.wav"},
      {"merlox_starter_presets", "preset_pack", presets(), 64, "1.1.0", "Starter Lead.json"},
  };
  std::vector<install::Installed> expected;
  for (const auto& c : cases) {
    shell::Outcome outcome = download_and_install(c.slug, c.kind);
    ASSERT_TRUE(std::holds_alternative<shell::OJson>(outcome)) << c.slug << ": " << message_of(outcome);
    const auto& result = std::get<shell::OJson>(outcome);
    EXPECT_EQ(result["kind"], "content") << c.slug;
    // Content installs place no bundles, so every kind records an empty bundles array.
    EXPECT_EQ(result["bundles"], shell::OJson::array()) << c.slug;
    EXPECT_EQ(result["version"], c.version) << c.slug;
    EXPECT_EQ(result["path"], c.folder.string()) << c.slug;
    const std::vector<std::string> files = result["files"];
    EXPECT_EQ(files.size(), c.files) << c.slug;
    // Comparing the two as sets checks that the record lists exactly the files on disk, no more
    // and no fewer, in any order.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), files_below(c.folder)) << c.slug;
    EXPECT_TRUE(fs::is_regular_file(c.folder / c.sample)) << c.slug;
    // Records are collected in install order, the order the manifest is expected to keep below.
    expected.push_back({c.slug, install::InstallKind::content, {}, files, c.version, c.folder.string()});
  }
  // The expansion is the large one: its samples arrive whole.
  EXPECT_EQ(fs::file_size(content() / "kavro_night_circuits/Samples/Loops/Circuit Loop 1.wav"), 4096u * 1024 + 16);

  // The factory library is installed last and appended last, to match the manifest order.
  shell::Outcome factory = download_and_install_factory("merlox");
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(factory)) << message_of(factory);
  const fs::path library = content() / "merlox_factory";
  const auto& record = std::get<shell::OJson>(factory);
  EXPECT_EQ(record["path"], library.string());
  EXPECT_EQ(record["version"], "1.3.0");
  const std::vector<std::string> library_files = record["files"];
  EXPECT_EQ(std::set<std::string>(library_files.begin(), library_files.end()), files_below(library));
  EXPECT_EQ(library_files.size(), 31u);
  // The marker file must have exactly this content; the refusal test shows that a library without
  // a marker is refused.
  EXPECT_EQ(read_text(library / "_merlox-library.json"),
            "{\"library\": \"merlox_factory\", \"version\": \"1.3.0\", \"format\": 1}\n");
  expected.push_back({"merlox_factory", install::InstallKind::content, {}, library_files, "1.3.0", library.string()});

  auto manifest = install::manifest(fake_.env);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Whole-vector equality checks order and every field: slug, kind, files, version and path.
  EXPECT_EQ(*manifest, expected);
  // Nothing of the staging beside the installed things.
  EXPECT_EQ(test::names_in(content()),
            (std::vector<std::string>{"glasshouse_pianos", "kavro_night_circuits", "merlox_factory"}));
}

TEST_F(ContentTest, installing_again_replaces_what_the_hub_placed) {
  sign_in(kDemoEmail, kDemoPassword);
  // Both rounds install the same pack and library; the counts below show that the second round
  // replaced files rather than adding copies.
  for (int round = 0; round < 2; ++round) {
    shell::Outcome presets_installed = download_and_install("merlox_starter_presets", "preset_pack");
    ASSERT_TRUE(std::holds_alternative<shell::OJson>(presets_installed)) << message_of(presets_installed);
    shell::Outcome library = download_and_install_factory("merlox");
    ASSERT_TRUE(std::holds_alternative<shell::OJson>(library)) << message_of(library);
  }
  // 64 is the pack's file count, the same as after a single install.
  EXPECT_EQ(files_below(presets()).size(), 64u);
  EXPECT_EQ(test::names_in(content()), std::vector<std::string>{"merlox_factory"});
  EXPECT_EQ(test::names_in(presets()).size(), 64u);  // no copies or kept-aside files
  // There is one record per installed thing, not one per round.
  EXPECT_EQ(install::manifest(fake_.env)->size(), 2u);

  // A link where the pack puts a preset refuses the install; a recorded preset that was changed
  // meanwhile may have been replaced on the way, and is back as it was.
  const auto records = *install::manifest(fake_.env);
  // A user edit to a recorded preset; after the refused install it must still hold this text.
  write_text(presets() / "Starter Pad.json", "{\"name\": \"mine\"}");
  fs::remove(presets() / "Starter Lead.json");
  // The link points at a file that does not exist, so its absence afterwards shows nothing was
  // written through the link.
  fs::create_symlink(home_.path() / "elsewhere.json", presets() / "Starter Lead.json");
  shell::Outcome refused = download_and_install("merlox_starter_presets", "preset_pack");
  ASSERT_TRUE(std::holds_alternative<HubError>(refused)) << message_of(refused);
  EXPECT_EQ(std::get<HubError>(refused),
            HubError::make(ErrorKind::untrusted,
                           (presets() / "Starter Lead.json").string() +
                               " is a link, and the Hub does not install through links. Nothing was changed. To go "
                               "on, remove the link."));
  EXPECT_EQ(read_text(presets() / "Starter Pad.json"), "{\"name\": \"mine\"}");
  EXPECT_FALSE(fs::exists(home_.path() / "elsewhere.json"));
  // The refusal leaves the manifest exactly as it was before the attempt.
  EXPECT_EQ(*install::manifest(fake_.env), records);
}

TEST_F(ContentTest, refused_content_changes_nothing) {
  sign_in("checks@kavrolabs.test", "kavro-checks-2026");
  const auto untrusted = [](const std::string& message) { return HubError::make(ErrorKind::untrusted, message); };
  // The preset folder is flat, so a pack that holds subfolders is refused.
  shell::Outcome folders = download_and_install("merlox_folder_presets", "preset_pack");
  ASSERT_TRUE(std::holds_alternative<HubError>(folders)) << message_of(folders);
  EXPECT_EQ(std::get<HubError>(folders),
            untrusted("That preset pack has folders inside it, which the plugin does not read."));

  shell::Outcome hidden = download_and_install("kavro_hidden_member", "expansion");
  ASSERT_TRUE(std::holds_alternative<HubError>(hidden)) << message_of(hidden);
  EXPECT_EQ(std::get<HubError>(hidden), untrusted("That download contains a file with an unusable name."));

  // The same factory download path as above, but this library has no marker file.
  shell::Outcome unmarked = download_and_install_factory("merlox");
  ASSERT_TRUE(std::holds_alternative<HubError>(unmarked)) << message_of(unmarked);
  EXPECT_EQ(std::get<HubError>(unmarked), untrusted("The Merlox factory marker is missing."));

  // After all three refusals nothing exists below the maker folder and no manifest file was
  // written.
  EXPECT_EQ(files_below(maker()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(manifest_file()));
}

}  // namespace
}  // namespace hub::test
