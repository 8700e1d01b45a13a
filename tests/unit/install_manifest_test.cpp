// installed.json: its exact bytes, the tolerant reading of older records, the setting aside of
// an unreadable manifest, and recording a product.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "build_config.h"
#include "install/manifest.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/json.h"
#include "support/odd_entries.h"
#include "support/pipes.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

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
  fs::path lock = data / "installed.json.lock";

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
  ASSERT_TRUE(test::write_records(env, {plugin("kavro"), content("dust_tapes")}));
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

  ASSERT_TRUE(test::write_records(env, {}));
  EXPECT_EQ(test::read_text(file), "[]");
  EXPECT_EQ(slugs(), std::vector<std::string>{});
}

TEST_F(Manifest, none_yet_reads_as_empty_and_creates_only_the_folder) {
  EXPECT_EQ(slugs(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(file));

  test::FakeEnvironment no_home;
  auto failed = manifest(no_home);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Something went wrong: no application data directory: no home directory");
}

// Whatever keeps the manifest from reading is described with the place it lies at, by line and
// column: where the text stops being JSON, or where the value of the wrong shape starts.
TEST_F(Manifest, an_unreadable_manifest_is_set_aside_once) {
  using namespace std::string_literals;
  const std::string prefix = "Something went wrong: The record of what is installed could not be read (";
  const std::string suffix = "). The old file has been kept at " + aside.string() +
                             " \u2014 nothing on disk was changed, and installing again will rebuild it.";
  // A good first record on line 2, the record at fault on line 3: its first 57 characters are
  // `  {"product_slug": "merlox", "version": "1", "path": "/m"`, and `extra` follows them.
  const auto second = [](const std::string& extra) {
    return "[\n  {\"product_slug\": \"kavro\", \"version\": \"1\", \"path\": \"/k\"},\n"
           "  {\"product_slug\": \"merlox\", \"version\": \"1\", \"path\": \"/m\"" +
           extra + "}\n]";
  };
  const std::pair<std::string, std::string> cases[] = {
      // Not JSON.
      {"[\n  {\"product_slug\": 'kavro'}\n]", "invalid JSON at line 2, column 20"},
      {"[\n  {\"product_slug\": \"kavro\",\n", "unexpected end of the text at line 3, column 1"},
      {"", "unexpected end of the text at line 1, column 1"},
      {"[] x", "text after the JSON value at line 1, column 4"},
      {"[\n  {}\0\n]"s, "a zero byte at line 2, column 5"},
      {"\xEF\xBB\xBF[]", "a byte-order mark at line 1, column 1"},
      {"[\n  {\"product_slug\": \"caf\xC3\xA9 \xFF\"}\n]", "bytes that are not UTF-8 at line 2, column 26"},
      {std::string(300, '[') + std::string(300, ']'), "values nested deeper than 256 levels at line 1, column 257"},
      {"[\n  {\"n\": 1e999}\n]", "a number beyond the range of a double at line 2, column 9"},
      // JSON, but not a manifest.
      {"\n  {}", "invalid type: map, expected a sequence at line 2, column 3"},
      {"[1]", "invalid type: integer `1`, expected a map or a sequence in record 1 at line 1, column 2"},
      {"[\n  {\"product_slug\": \"kavro\", \"path\": \"/p\"}\n]",
       "missing field `version` in record 1 at line 2, column 3"},
      {second(", \"kind\": \"Plugin\""),
       "unknown variant `Plugin`, expected `plugin` or `content` in record 2 at line 3, column 68"},
      {second(", \"kind\": null"), "invalid type: null, expected a string in record 2 at line 3, column 68"},
      {second(", \"version\": \"2\""), "duplicate field `version` in record 2 at line 3, column 60"},
      {second(", \"bundle_id\": 5"), "invalid type: integer `5`, expected a string in record 2 at line 3, column 73"},
      {second(", \"files\": [\"/a\", 2]"),
       "invalid type: integer `2`, expected a string in record 2 at line 3, column 76"},
      {second(", \"bundles\": {}"), "invalid type: map, expected a sequence in record 2 at line 3, column 71"},
      {second(", \"bundles\": [{\"name\": \"K.vst3\", \"id\": \"i\", \"path\": \"/p\"}]"),
       "missing field `format` in record 2 at line 3, column 72"},
      {second(
           ", \"bundles\": [\n    {\"name\": \"K.vst3\", \"id\": \"i\", \"path\": \"/p\", \"format\": \"aax\"}\n  ]"),
       "unknown variant `aax`, expected `vst3` or `au` in record 2 at line 4, column 59"},
      {second(", \"bundles\": [{\"name\": \"K.vst3\", \"id\": \"i\", \"id\": \"j\", \"path\": \"/p\", \"format\": "
              "\"vst3\"}]"),
       "duplicate field `id` in record 2 at line 3, column 102"},
      // A record written as the list of its fields goes by their places.
      {"[[\"kavro\", \"plugin\", [], null, null, [], 2, \"/P\"]]",
       "invalid type: integer `2`, expected a string in record 1 at line 1, column 42"},
      {"[[\"kavro\", \"plugin\", [], null, null, [], \"1\", \"/P\", \"extra\"]]",
       "invalid length 9, expected a record of 8 fields in record 1 at line 1, column 2"},
  };
  for (const auto& [text, description] : cases) {
    test::write_text(file, text);
    fs::remove(aside);
    auto records = manifest(env);
    ASSERT_FALSE(records) << text;
    EXPECT_EQ(records.error().kind(), ErrorKind::internal);
    EXPECT_EQ(records.error().message(), prefix + description + suffix) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    EXPECT_EQ(test::read_text(aside), text);
    EXPECT_EQ(slugs(), std::vector<std::string>{}) << text;
  }

  // A record over a set-aside manifest starts afresh; the earlier file keeps its place.
  test::write_text(file, "{}");
  EXPECT_FALSE(record(test::data_folder(env), plugin("kavro")));
  ASSERT_TRUE(record(test::data_folder(env), plugin("merlox")));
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
  EXPECT_FALSE(record(test::data_folder(env), plugin("kavro")));
  EXPECT_TRUE(fs::is_directory(file));
}

// A pipe at the manifest's name would keep install_state waiting for a writer: it fails at once,
// and nothing is moved, as it is no record that could be kept for the user. A link there (to a
// device that would be read without end, or to anything else) is never the record the Hub
// writes: it is set aside without being followed, and the next read starts afresh.
TEST_F(Manifest, a_pipe_fails_at_once_and_stays_and_a_link_is_set_aside_unread) {
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    auto records = test::without_waiting_on(file, [&] { return manifest(env); });
    ASSERT_TRUE(records) << "the read waited on the pipe";
    ASSERT_FALSE(*records);
    EXPECT_EQ(records->error().message(),
              "Something went wrong: could not read " + file.string() + ": not a regular file");
  }
  auto recorded = test::without_waiting_on(file, [&] { return record(test::data_folder(env), plugin("kavro")); });
  ASSERT_TRUE(recorded) << "the read waited on the pipe";
  EXPECT_FALSE(*recorded);
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));

  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  auto records = test::without_waiting_on(file, [&] { return manifest(env); });
  ASSERT_TRUE(records);
  ASSERT_FALSE(*records);
  EXPECT_EQ(records->error().message(),
            "Something went wrong: The record of what is installed could not be read (it is a link). The old file has "
            "been kept at " +
                aside.string() + " \u2014 nothing on disk was changed, and installing again will rebuild it.");
  EXPECT_EQ(fs::read_symlink(aside), "/dev/zero");
  EXPECT_EQ(manifest(env), std::vector<Installed>{});
}

// Another Hub of the user's that is changing the record holds it for the whole change: a record
// made meanwhile waits until that change is written, and then adds to it, never writing over it.
TEST_F(Manifest, a_change_waits_for_the_one_another_hub_is_making) {
  ASSERT_TRUE(record(test::data_folder(env), plugin("kavro")));
  const fs::path done = home.path() / "done";
  pid_t child = -1;
  {
    test::LockHolder other_hub(lock);
    ASSERT_TRUE(other_hub.held());
    child = ::fork();
    if (child == 0)
      ::_exit(record(test::data_folder(env), plugin("merlox")) && (test::write_text(done, ""), true) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(done)) << "the change went ahead while another held the record";
    // The other Hub's change, written while it holds the record.
    test::write_text(file, serialise_manifest({plugin("kavro"), plugin("dust")}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slugs(), (std::vector<std::string>{"kavro", "dust", "merlox"}));
}

// A Hub stopped while it holds the record (suspended, or hung on a network drive) holds up a
// change for a while, never for good: the change then fails, saying why, and writes nothing. A
// change that waits on fails the test by its name.
TEST_F(Manifest, a_change_waits_for_a_lock_held_too_long_only_so_long) {
  ASSERT_TRUE(record(test::data_folder(env), plugin("kavro")));
  const std::string before = test::read_text(file);
  set_manifest_wait_ForTesting(std::chrono::milliseconds(300));
  test::LockHolder other_hub(lock);
  ASSERT_TRUE(other_hub.held());
  const test::Watchdog bound("the change while another Hub held the record's lock");
  auto recorded = record(test::data_folder(env), plugin("merlox"));
  set_manifest_wait_ForTesting({});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(),
            "Another KAVRO Hub of yours has kept the record of what is installed (" + file.string() +
                ") locked for more than 0.3 seconds, so it was not changed. To go on, quit the other KAVRO Hub, or "
                "try again once it has finished.");
  EXPECT_EQ(test::read_text(file), before);
}

// Whatever sits at the lock's name that the Hub never makes there (a link, a folder, a pipe,
// another account's file) would block every change for good: it is set aside where the Hub never
// looks again, with a line in the log, and the change goes ahead.
TEST_F(Manifest, what_the_hub_never_makes_at_the_locks_name_is_set_aside) {
  const fs::path elsewhere = home.path() / "elsewhere";
  test::write_text(elsewhere, "the user's");
  const fs::path unusable = data / "installed.json.lock.unusable";
  for (const auto& c : test::odd_entries(elsewhere, home.path() / "nothing")) {
    fs::create_directories(data);
    fs::remove_all(lock);
    fs::remove_all(unusable);
    ASSERT_TRUE(c.plant(lock)) << c.what;
    testing::internal::CaptureStderr();
    auto recorded = test::without_waiting_on(lock, [&] { return record(test::data_folder(env), plugin("kavro")); });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recorded) << c.what << ": the change waited on the pipe";
    ASSERT_TRUE(*recorded) << c.what << ": " << recorded->error().message();
    EXPECT_EQ(fs::symlink_status(unusable).type(), c.type) << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << c.what;
    EXPECT_NE(log.find("The install file installed.json.lock "), std::string::npos) << c.what << log;
    EXPECT_EQ(test::read_text(elsewhere), "the user's") << c.what;
  }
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
  ASSERT_TRUE(record(test::data_folder(env), plugin("a")));
  ASSERT_TRUE(record(test::data_folder(env), plugin("b")));
  ASSERT_TRUE(record(test::data_folder(env), plugin("a", "2.5.0")));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(manifest(env)->back().version, "2.5.0");

  // Two entries of one slug written by hand, and keys the Hub does not know, which the next
  // write drops.
  test::write_text(file, R"([
    {"product_slug": "a", "version": "1", "path": "/a", "note": "by hand"},
    {"product_slug": "c", "kind": "content", "version": "1", "path": "/c", "files": ["/c/x"]},
    {"product_slug": "a", "version": "1", "path": "/a"}
  ])");
  ASSERT_TRUE(record(test::data_folder(env), plugin("a")));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(test::read_text(file).find("note"), std::string::npos);
  EXPECT_EQ(manifest(env)->front().files, std::vector<std::string>{"/c/x"});
}

TEST_F(Manifest, links_planted_beside_the_manifest_are_never_written_through) {
  const fs::path outside = home.path() / "outside.txt";
  test::write_text(outside, "keep");
  ASSERT_TRUE(test::write_records(env, {plugin("kavro")}));
  fs::create_symlink(outside, data / ("installed.json." + std::to_string(::getpid()) + ".tmp"));
  (void)record(test::data_folder(env), plugin("merlox"));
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
