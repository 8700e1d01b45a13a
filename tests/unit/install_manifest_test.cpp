// installed.json: its exact bytes, the tolerant reading of older records, the setting aside of
// an unreadable manifest, and recording a product.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "build_config.h"
#include "install/manifest.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

Installed plugin(const std::string& slug, const std::string& version = "2.4.1") {
  return Installed{
      slug,
      InstallKind::plugin,
      {Bundle{"Kavro.vst3", "com.kavrolabs.kavro", "/Users/u/Library/Audio/Plug-Ins/VST3/Kavro.vst3", Format::vst3},
       Bundle{"Kavro.component", "com.kavrolabs.kavro", "/Users/u/Library/Audio/Plug-Ins/Components/Kavro.component",
              Format::au}},
      {},
      version,
      "/Users/u/Library/Audio/Plug-Ins/VST3/Kavro.vst3"};
}

Installed content(const std::string& slug) {
  return Installed{
      slug,    InstallKind::content,
      {},      {"/Users/u/Content/dust_tapes/Presets/Worn Keys.json", "/Users/u/Content/dust_tapes/Caf\u00e9.wav"},
      "1.0.0", "/Users/u/Content/dust_tapes"};
}

class Manifest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakeEnvironment env;
  fs::path data = home.path() / "Library" / "Application Support" / build::kAppIdentifier;
  fs::path file = data / "installed.json";
  fs::path aside = data / "installed.json.unreadable";

  void SetUp() override { env.set("HOME", home.path().string()); }

  std::vector<std::string> slugs() {
    auto records = manifest(env);
    EXPECT_TRUE(records) << records.error().message();
    std::vector<std::string> out;
    for (const auto& r : *records) out.push_back(r.product_slug);
    return out;
  }
};

TEST_F(Manifest, is_written_as_these_exact_bytes) {
  ASSERT_TRUE(write_manifest(env, {plugin("kavro"), content("dust_tapes")}));
  EXPECT_EQ(test::read_text(file), R"([
  {
    "product_slug": "kavro",
    "kind": "plugin",
    "bundles": [
      {
        "name": "Kavro.vst3",
        "id": "com.kavrolabs.kavro",
        "path": "/Users/u/Library/Audio/Plug-Ins/VST3/Kavro.vst3",
        "format": "vst3"
      },
      {
        "name": "Kavro.component",
        "id": "com.kavrolabs.kavro",
        "path": "/Users/u/Library/Audio/Plug-Ins/Components/Kavro.component",
        "format": "au"
      }
    ],
    "files": [],
    "version": "2.4.1",
    "path": "/Users/u/Library/Audio/Plug-Ins/VST3/Kavro.vst3"
  },
  {
    "product_slug": "dust_tapes",
    "kind": "content",
    "bundles": [],
    "files": [
      "/Users/u/Content/dust_tapes/Presets/Worn Keys.json",
      "/Users/u/Content/dust_tapes/Caf)"
                                   "\xC3\xA9"
                                   R"(.wav"
    ],
    "version": "1.0.0",
    "path": "/Users/u/Content/dust_tapes"
  }
])");
  auto back = manifest(env);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Installed>{plugin("kavro"), content("dust_tapes")}));
  EXPECT_EQ(json::dump_compact(to_json(Installed{"x", InstallKind::content, {}, {"/f"}, "1", "/d"})),
            R"({"product_slug":"x","kind":"content","bundles":[],"files":["/f"],"version":"1","path":"/d"})");

  ASSERT_TRUE(write_manifest(env, {}));
  EXPECT_EQ(test::read_text(file), "[]");
  EXPECT_EQ(slugs(), std::vector<std::string>{});
}

TEST_F(Manifest, none_yet_reads_as_empty_and_creates_only_the_folder) {
  EXPECT_EQ(slugs(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(manifest_path(env), file);

  test::FakeEnvironment no_home;
  auto failed = manifest(no_home);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Something went wrong: no application data directory: no home directory");
}

TEST_F(Manifest, an_unreadable_manifest_is_set_aside_once) {
  const std::string prefix = "Something went wrong: The record of what is installed could not be read (";
  const std::string suffix = "). The old file has been kept at " + aside.string() +
                             " \u2014 nothing on disk was changed, and installing again will rebuild it.";
  const std::string entry = R"({"product_slug": "kavro", "version": "1", "path": "/p")";
  const std::vector<std::string> cases = {
      "{}",
      "[1]",
      "[] x",
      "",
      "[" + entry + ", \"kind\": \"Plugin\"}]",
      "[" + entry + ", \"kind\": null}]",
      "[" + entry + ", \"bundles\": [{\"name\": \"K.vst3\", \"id\": \"i\", \"path\": \"/p\"}]}]",
      "[" + entry + ", \"bundles\": [{\"name\": \"K.vst3\", \"id\": \"i\", \"path\": \"/p\", \"format\": \"aax\"}]}]",
      "[" + entry + ", \"files\": [\"/a\", 2]}]",
      "[" + entry + ", \"version\": \"2\"}]",
      R"([{"product_slug": "kavro", "path": "/p"}])",
      R"([{"product_slug": "kavro", "version": 1, "path": "/p"}])",
      "[" + entry + "}, 7]",
      "[" + entry + ", \"bundle_id\": 5}]",
      "[\"\xFF\"]",
  };
  for (const auto& text : cases) {
    test::write_text(file, text);
    fs::remove(aside);
    auto records = manifest(env);
    ASSERT_FALSE(records) << text;
    EXPECT_EQ(records.error().kind(), ErrorKind::internal);
    const std::string& message = records.error().message();
    EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << text << " -> " << message;
    EXPECT_GT(message.size(), prefix.size() + suffix.size()) << "no description of the fault for " << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    EXPECT_EQ(test::read_text(aside), text);
    EXPECT_EQ(slugs(), std::vector<std::string>{}) << text;
  }

  // A record over a set-aside manifest starts afresh; the earlier file keeps its place.
  test::write_text(file, "{}");
  EXPECT_FALSE(record(env, plugin("kavro")));
  ASSERT_TRUE(record(env, plugin("merlox")));
  EXPECT_EQ(slugs(), std::vector<std::string>{"merlox"});
  EXPECT_EQ(test::read_text(aside), "{}");
}

TEST_F(Manifest, a_manifest_that_cannot_be_opened_is_left_where_it_is) {
  fs::create_directories(file);
  auto records = manifest(env);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "Something went wrong: could not read " + file.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_FALSE(record(env, plugin("kavro")));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(Manifest, older_records_are_read_in_the_current_form) {
  struct Case {
    std::string extra;  // keys added to a record of slug, version and path "/P"
    std::vector<Bundle> bundles;
    InstallKind kind = InstallKind::plugin;
  };
  const Bundle mine{"Mine.vst3", "com.kavrolabs.mine", "/M", Format::vst3};
  const Case cases[] = {
      {"", {}},
      {R"("bundle_name": "Kavro.vst3", "bundle_id": "com.k")", {{"Kavro.vst3", "com.k", "/P", Format::vst3}}},
      {R"("bundle_name": "Kavro.component", "bundle_id": "com.k", "kind": "plugin")",
       {{"Kavro.component", "com.k", "/P", Format::au}}},
      {R"("bundle_name": "Plug-Ins/Kavro.vst3", "bundle_id": "com.k")",
       {{"Plug-Ins/Kavro.vst3", "com.k", "/P", Format::vst3}}},
      {R"("bundle_name": "Kavro.VST3", "bundle_id": "com.k")", {}},
      {R"("bundle_name": "Kavro", "bundle_id": "com.k")", {}},
      {R"("bundle_name": ".vst3", "bundle_id": "com.k")", {}},
      {R"("bundle_name": "Kavro.aaxplugin", "bundle_id": "com.k")", {}},
      {R"("bundle_name": "Kavro.vst3")", {}},
      {R"("bundle_name": "Kavro.vst3", "bundle_id": null)", {}},
      {R"("bundle_name": null, "bundle_id": "com.k")", {}},
      {R"("bundle_name": "Kavro.vst3", "bundle_id": "com.k", "kind": "content")", {}, InstallKind::content},
      {R"("bundle_name": "Kavro.vst3", "bundle_id": "com.k", "bundles": [{"name": "Mine.vst3", "id": "com.kavrolabs.mine", "path": "/M", "format": "vst3", "extra": 1}])",
       {mine}},
      {R"("bundles": [], "bundle_name": "Kavro.vst3", "bundle_id": "com.k", "files": [])",
       {{"Kavro.vst3", "com.k", "/P", Format::vst3}}},
  };
  for (const auto& c : cases) {
    std::string text = R"([{"product_slug": "kavro", "version": "1.0", "path": "/P", "unknown": [1])";
    if (!c.extra.empty()) text += ", " + c.extra;
    text += "}]";
    auto records = parse_manifest(text);
    ASSERT_TRUE(records) << text << ": " << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front(), (Installed{"kavro", c.kind, c.bundles, {}, "1.0", "/P"})) << text;
  }
}

TEST_F(Manifest, records_written_as_arrays_and_repeated_keys) {
  // A record may be an array of its fields in their order; a bundle inside one too.
  auto records = parse_manifest(
      R"([["kavro", "plugin", [["Kavro.vst3", "com.k", "/V", "vst3"]], null, null, [], "2.4.1", "/V"]])");
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(
      records->front(),
      (Installed{"kavro", InstallKind::plugin, {{"Kavro.vst3", "com.k", "/V", Format::vst3}}, {}, "2.4.1", "/V"}));
  // A key the reader skips may be given twice, with any value; one it reads may not.
  records =
      parse_manifest(R"([{"product_slug": "kavro", "version": "1", "path": "/P", "x": {"a": 1, "a": 2}, "x": 3}])");
  ASSERT_TRUE(records) << records.error();
  for (
      const char* text :
      {R"([{"product_slug": "kavro", "version": "1", "version": "2", "path": "/P"}])",
       R"([{"product_slug": "a", "version": "1", "path": "/P", "bundles": [{"name": "A.vst3", "id": "i", "id": "j", "path": "/A", "format": "vst3"}]}])",
       R"([["kavro", "plugin", [], null, null, [], "1", "/P", "extra"]])"}) {
    EXPECT_FALSE(parse_manifest(text)) << text;
  }
}

TEST_F(Manifest, record_keeps_one_entry_per_slug_in_recording_order) {
  ASSERT_TRUE(record(env, plugin("a")));
  ASSERT_TRUE(record(env, plugin("b")));
  ASSERT_TRUE(record(env, plugin("a", "2.5.0")));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(manifest(env)->back().version, "2.5.0");

  // Two entries of one slug written by hand, and keys the Hub does not know, which the next
  // write drops.
  test::write_text(file, R"([
    {"product_slug": "a", "version": "1", "path": "/a", "note": "by hand"},
    {"product_slug": "c", "kind": "content", "version": "1", "path": "/c", "files": ["/c/x"]},
    {"product_slug": "a", "version": "1", "path": "/a"}
  ])");
  ASSERT_TRUE(record(env, plugin("a")));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(test::read_text(file).find("note"), std::string::npos);
  EXPECT_EQ(manifest(env)->front().files, std::vector<std::string>{"/c/x"});
}

TEST_F(Manifest, links_planted_beside_the_manifest_are_never_written_through) {
  const fs::path outside = home.path() / "outside.txt";
  test::write_text(outside, "keep");
  ASSERT_TRUE(write_manifest(env, {plugin("kavro")}));
  fs::create_symlink(outside, data / ("installed.json." + std::to_string(::getpid()) + ".tmp"));
  (void)record(env, plugin("merlox"));
  EXPECT_EQ(test::read_text(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(file));

  // Setting aside replaces a link at the set-aside name instead of writing to its target.
  fs::create_symlink(outside, aside);
  test::write_text(file, "{}");
  EXPECT_FALSE(manifest(env));
  EXPECT_FALSE(fs::is_symlink(aside));
  EXPECT_EQ(test::read_text(aside), "{}");
  EXPECT_EQ(test::read_text(outside), "keep");
}

}  // namespace
}  // namespace hub::install
