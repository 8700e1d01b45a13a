// Placing the members of content packages (expansions, sample libraries, preset packs) below a
// destination folder: which members count, what is refused before anything is written, what may
// be overwritten, links below the destination, and a failed reinstall that must leave the
// earlier version whole.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>

#include <algorithm>

#include "install/content.h"
#include "install/journal.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/install_records.h"
#include "support/paths.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // relative path -> contents

HubError untrusted(const std::string& message) {
  return HubError::make(ErrorKind::untrusted, message);
}

class ContentPlacement : public ::testing::Test {
 protected:
  test::TempDir work;
  fs::path payload = work / "payload";
  fs::path destination = work / "Content/night_circuits";

  void payload_of(const Files& files) {
    fs::remove_all(payload);
    fs::create_directories(payload);
    for (const auto& [rel, contents] : files) test::write_text(payload / rel, contents);
  }

  Result<std::vector<std::string>> place(const std::string& kind = "expansion", const Claimed& claimed = {}) {
    Journal journal = Journal::in_memory_ForTesting();
    auto placed = test::settled(journal, place_content(payload, destination, kind, claimed, journal));
    if (!placed) return tl::unexpected(placed.error());
    return placed->files;
  }

  // What a successful place() wrote, as the manifest would record it.
  static Claimed claimed_from(const std::vector<std::string>& written) {
    Claimed claimed;
    for (const auto& path : written) claimed.insert(support::normal_form(path));
    return claimed;
  }

  // The refusal of a file at `rel` that the Hub did not put there: its whole path, and the way on
  // past it, which for a preset pack (whose folder is fixed) is only to move it away.
  HubError not_ours(const std::string& rel, const std::string& kind = "expansion") const {
    return untrusted((destination / rel).string() +
                     " already exists and was not put there by the Hub. Nothing was changed. To go on, move it out "
                     "of " +
                     destination.string() +
                     (kind == "preset_pack" ? "." : ", or choose another content folder in Preferences."));
  }

  std::vector<std::string> targets(const std::vector<std::string>& rels) {
    std::vector<std::string> out;
    for (const auto& rel : rels) out.push_back((destination / rel).string());
    return out;
  }
};

TEST_F(ContentPlacement, places_every_member_in_listing_order_without_package_records) {
  payload_of({{"PackageInfo", "<pkg-info/>"},
              {"Bom", "bom"},
              {"Presets/Neon Drive.json", "{\"name\": \"Neon Drive\"}"},
              {"Presets/Bom", "nested bom"},
              {"Samples/Loops/PackageInfo", "nested info"},
              {"Samples/Loops/Circuit.wav", "RIFF circuit"},
              {"Read Me.txt", "read me"}});
  fs::permissions(payload / "Samples/Loops/Circuit.wav", static_cast<fs::perms>(0640));
  ASSERT_EQ(::setxattr((payload / "Read Me.txt").c_str(), "user.kavro.tag", "doc", 3, 0), 0);

  std::vector<fs::path> listed;
  payload_files(payload, payload, 0, listed);
  std::vector<std::string> expected;
  for (const auto& member : listed) {
    const auto name = member.filename();
    if (name != "PackageInfo" && name != "Bom") expected.push_back((destination / member).string());
  }

  auto written = place();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(test::files_in(destination), (Files{{"Presets/Neon Drive.json", "{\"name\": \"Neon Drive\"}"},
                                                {"Samples/Loops/Circuit.wav", "RIFF circuit"},
                                                {"Read Me.txt", "read me"}}));
  EXPECT_EQ(fs::status(destination / "Samples/Loops/Circuit.wav").permissions(), static_cast<fs::perms>(0640));
  char tag[8] = {};
  EXPECT_EQ(::getxattr((destination / "Read Me.txt").c_str(), "user.kavro.tag", tag, sizeof tag), 3);
  EXPECT_STREQ(tag, "doc");
}

TEST_F(ContentPlacement, refused_packages_write_nothing) {
  struct Case {
    const char* label;
    Files files;
    std::string kind;
    HubError error;
  };
  const HubError unusable = untrusted("That download contains a file with an unusable name.");
  const Case cases[] = {
      {"only package records", {{"PackageInfo", "i"}, {"Bom", "b"}}, "expansion", untrusted("That download is empty.")},
      {"preset in a folder",
       {{"Lead.json", "{}"}, {"Pads/Pad.json", "{}"}},
       "preset_pack",
       untrusted("That preset pack has folders inside it, which the plugin does not read.")},
      {"not a preset",
       {{"Lead.json", "{}"}, {"notes.txt", "x"}},
       "preset_pack",
       untrusted("That preset pack contains something that is not a preset.")},
      {"upper-case extension",
       {{"Lead.JSON", "{}"}},
       "preset_pack",
       untrusted("That preset pack contains something that is not a preset.")},
      {"hidden member", {{"Presets/A.json", "{}"}, {"Presets/.Draft.json", "{}"}}, "expansion", unusable},
      {"hidden folder", {{"Samples/A.wav", "a"}, {"Samples/.cache/B.wav", "b"}}, "sample_library", unusable},
      {"hidden preset", {{"Lead.json", "{}"}, {".Draft.json", "{}"}}, "preset_pack", unusable},
      {"invalid UTF-8", {{"Samples/A.wav", "a"}, {"Samples/B\xff.wav", "b"}}, "expansion", unusable},
      {"backslash", {{"Samples/A.wav", "a"}, {"Samples/B\\C.wav", "b"}}, "expansion", unusable},
  };
  for (const auto& c : cases) {
    payload_of(c.files);
    auto refused = place(c.kind);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), c.error) << c.label;
    EXPECT_FALSE(fs::exists(destination)) << c.label;
  }
  // With the Payload folder's contents listed from the workspace itself, the records are dropped
  // there too.
  payload_of({{"PackageInfo", "i"}, {"Bom", "b"}, {"Presets/A.json", "{}"}});
  auto placed = place();
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, targets({"Presets/A.json"}));
}

TEST_F(ContentPlacement, an_existing_file_is_overwritten_only_when_the_hub_placed_it) {
  test::write_text(destination / "Samples/Hiss.wav", "the user's own hiss");
  test::write_text(destination / "Samples/Old.wav", "the user's");
  payload_of({{"Presets/A.json", "{}"}, {"Samples/Hiss.wav", "new hiss"}});
  auto refused = place();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_ours("Samples/Hiss.wav"));
  EXPECT_EQ(test::files_in(destination),
            (Files{{"Samples/Hiss.wav", "the user's own hiss"}, {"Samples/Old.wav", "the user's"}}));
  // The same in the presets folder, which no setting can move.
  payload_of({{"Hiss.json", "{}"}});
  test::write_text(destination / "Hiss.json", "the user's own preset");
  auto preset = place("preset_pack");
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error(), not_ours("Hiss.json", "preset_pack"));
  EXPECT_EQ(test::read_text(destination / "Hiss.json"), "the user's own preset");
  fs::remove(destination / "Hiss.json");
  payload_of({{"Presets/A.json", "{}"}, {"Samples/Hiss.wav", "new hiss"}});

  // The same file recorded for this product (written with a different but equal spelling of the
  // path) is replaced; files of the earlier version that the package no longer has stay, unrecorded.
  Claimed claimed{support::normal_form(destination.string() + "//Samples/./Hiss.wav"),
                  support::normal_form(destination / "Samples/Old.wav")};
  auto replaced = place("expansion", claimed);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(
      std::set<std::string>(replaced->begin(), replaced->end()),
      (std::set<std::string>{(destination / "Presets/A.json").string(), (destination / "Samples/Hiss.wav").string()}));
  EXPECT_EQ(test::files_in(destination),
            (Files{{"Presets/A.json", "{}"}, {"Samples/Hiss.wav", "new hiss"}, {"Samples/Old.wav", "the user's"}}));
}

TEST_F(ContentPlacement, a_copy_that_fails_part_way_leaves_the_installed_version_whole) {
  // Version 1 installed; version 2 replaces two files, adds one, and its third member cannot be
  // written (the process may not make files that large).
  Files v1 = {{"Presets/A.json", "a1"}, {"Presets/B.json", "b1"}, {"Presets/C.json", "c1"}, {"Samples/D.wav", "d1"}};
  payload_of(v1);
  auto installed = place();
  ASSERT_TRUE(installed) << installed.error().message();
  const Files before = test::files_in(destination);

  payload_of({{"Presets/A.json", "a2"},
              {"Presets/B.json", "b2"},
              {"Presets/C.json", "c2"},
              {"Samples/D.wav", "d2"},
              {"Samples/E.wav", "e2"}});
  std::vector<fs::path> order;
  payload_files(payload, payload, 0, order);
  const fs::path third = order.at(2);
  test::write_text(payload / third, std::string(256 * 1024, 'x'));

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto failed = place("expansion", claimed_from(*installed));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HubError::internal("could not install " + third.string() + ": File too large"));
  // Byte for byte, and no copy or kept-aside file left behind.
  EXPECT_EQ(test::files_in(destination), before);
}

TEST_F(ContentPlacement, a_file_that_appears_at_a_target_during_the_install_is_never_deleted) {
  // Version 1 (A, B, C) may be installed and claimed; version 2 replaces them and adds D. The
  // moment the install notes in its journal that it is about to take the name of a member's
  // target, another program saves a file of its own at one target: the next member's (before the
  // install looks at it), the same member's (after the recorded file there went aside, or where
  // nothing was), or that of a member placed earlier (over the new copy).
  const Files v1 = {{"Presets/A.json", "a1"}, {"Presets/B.json", "b1"}, {"Presets/C.json", "c1"}};
  const Files v2 = {
      {"Presets/A.json", "a2"}, {"Presets/B.json", "b2"}, {"Presets/C.json", "c2"}, {"Presets/D.json", "d2"}};
  payload_of(v2);
  std::vector<fs::path> order;  // members are placed in listing order
  payload_files(payload, payload, 0, order);
  ASSERT_EQ(order.size(), 4u);
  const auto index_of = [&](const std::string& rel) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), fs::path(rel)) - order.begin());
  };
  const size_t b = index_of("Presets/B.json");
  const size_t d = index_of("Presets/D.json");
  const size_t first_claimed = d == 0 ? 1 : 0;
  struct Case {
    const char* label;
    bool reinstall;  // version 1 is there and claimed
    size_t note;     // the member whose note is the moment
    size_t target;   // the member whose target gets the file
    bool refused;    // the install stops at that target
  };
  const Case cases[] = {
      {"the next member's target, before it is looked at", false, 0, 1, true},
      {"a claimed target after the recorded file went aside", true, b, b, true},
      {"a new target just before the copy takes its name", false, 1, 1, true},
      {"an added target just before the copy takes its name", true, d, d, true},
      {"a claimed target placed earlier, over the new copy", true, 3, first_claimed, false},
  };
  const std::string theirs = "another program's file";
  test::TempDir home;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  struct Unhook {
    ~Unhook() { on_journal_step_ForTesting({}); }
  } unhook;
  for (const auto& c : cases) {
    fs::remove_all(destination);
    Claimed claimed;
    if (c.reinstall) {
      payload_of(v1);
      auto installed = place();
      ASSERT_TRUE(installed) << c.label << ": " << installed.error().message();
      claimed = claimed_from(*installed);
    }
    const std::string rel = order[c.target].string();
    const fs::path target = destination / rel;
    on_journal_step_ForTesting([&](std::string_view step, size_t index) {
      if (step != "reaching" || index != c.note) return;
      // Written beside the target and renamed over it, as programs that save whole files do.
      test::write_text(target.string() + ".saving", theirs);
      fs::rename(target.string() + ".saving", target);
    });
    payload_of(v2);
    const settings::DataFolder data = test::data_folder(env);
    Journal journal(data, "night_circuits");
    auto placed = test::settled(journal, place_content(payload, destination, "expansion", claimed, journal));
    on_journal_step_ForTesting({});
    journal.end(JournalEnd::goes);

    EXPECT_EQ(test::read_text(target), theirs) << c.label;
    if (!c.refused) {
      if (!placed) {
        ADD_FAILURE() << c.label << ": " << placed.error().message();
        continue;
      }
      Files expected = v2;
      expected[rel] = theirs;
      EXPECT_EQ(test::files_in(destination), expected) << c.label;
      continue;
    }
    if (placed) {
      ADD_FAILURE() << c.label << ": placed";
      continue;
    }
    EXPECT_EQ(placed.error(), not_ours(rel)) << c.label;
    // What the install wrote is taken back around the other program's file.
    if (c.reinstall) {
      for (const auto& [other, bytes] : v1) {
        if (other == rel) continue;
        EXPECT_EQ(test::read_text(destination / other), bytes) << c.label << ": " << other;
      }
    } else {
      EXPECT_EQ(test::files_in(destination), (Files{{rel, theirs}})) << c.label;
    }
  }
}

TEST_F(ContentPlacement, links_below_the_destination_are_never_written_through) {
  const fs::path outside = work / "outside";
  struct Case {
    const char* label;
    std::function<void()> plant;
    bool claimed;
    HubError error;
  };
  const auto link_message = [&](const std::string& rel) {
    return untrusted((destination / rel).string() +
                     " is a link, and the Hub does not install through links. Nothing was changed. To go on, remove "
                     "the link, or choose another content folder in Preferences.");
  };
  // Named by its whole path, with the way on.
  const auto other_account = [](const fs::path& folder) {
    return untrusted(folder.string() +
                     " belongs to another account, and the Hub does not install through it. Nothing was changed. To "
                     "go on, choose another content folder in Preferences.");
  };
  const Case cases[] = {
      {"link at the target to a missing file",
       [&] { fs::create_symlink(outside / "Hiss.wav", destination / "Samples/Hiss.wav"); }, false,
       link_message("Samples/Hiss.wav")},
      {"link at a claimed target",
       [&] {
         test::write_text(outside / "Hiss.wav", "not ours");
         fs::create_symlink(outside / "Hiss.wav", destination / "Samples/Hiss.wav");
       },
       true, link_message("Samples/Hiss.wav")},
      {"link at an unclaimed target to a file",
       [&] {
         test::write_text(outside / "Hiss.wav", "not ours");
         fs::create_symlink(outside / "Hiss.wav", destination / "Samples/Hiss.wav");
       },
       false, not_ours("Samples/Hiss.wav")},
      {"link on a folder on the way",
       [&] {
         fs::remove(destination / "Samples");
         fs::create_directories(outside);
         fs::create_symlink(outside, destination / "Samples");
       },
       false, link_message("Samples")},
      // Another account renamed the product's folder aside and left a link of its own into
      // someone else's files whose names match what the product claims.
      {"another account's link at the product's own folder",
       [&] {
         test::write_text(outside / "Samples/Hiss.wav", "someone else's");
         fs::remove_all(destination);
         fs::create_symlink(outside, destination);
         ASSERT_EQ(::lchown(destination.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
       },
       true,
       untrusted(destination.string() +
                 " belongs to another account, so the Hub does not install into it. Nothing was changed. To go on, "
                 "choose another content folder in Preferences, or ask its owner or an administrator of this computer "
                 "to remove it.")},
      {"another account's folder on the way",
       [&] { ASSERT_EQ(::chown((destination / "Samples").c_str(), test::kUnprivileged, test::kUnprivileged), 0); },
       false, other_account(destination / "Samples")},
  };
  payload_of({{"Presets/A.json", "{}"}, {"Samples/Hiss.wav", "new hiss"}});
  for (const auto& c : cases) {
    fs::remove_all(destination);
    fs::remove_all(outside);
    fs::create_directories(destination / "Samples");
    fs::create_directories(outside);
    c.plant();
    const Files outside_before = test::files_in(outside);
    const Files before = test::files_in(destination);
    Claimed claimed;
    if (c.claimed) claimed.insert(support::normal_form(destination / "Samples/Hiss.wav"));
    auto refused = place("expansion", claimed);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), c.error) << c.label;
    EXPECT_EQ(test::files_in(outside), outside_before) << c.label;
    EXPECT_EQ(test::files_in(destination), before) << c.label;
  }

  // The content folder the user chose, and folders above it, may be links: a content folder on
  // another drive.
  fs::remove_all(work / "Content");
  fs::create_directories(work / "drive/Content");
  fs::create_symlink(work / "drive/Content", work / "Content");
  auto placed = place();
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(test::files_in(work / "drive/Content/night_circuits"),
            (Files{{"Presets/A.json", "{}"}, {"Samples/Hiss.wav", "new hiss"}}));
}

TEST_F(ContentPlacement, a_file_where_a_folder_is_needed_fails_and_undoes_what_was_written) {
  payload_of({{"Presets/A.json", "{}"}, {"Presets/B.json", "{}"}, {"Samples/Loops/L.wav", "l"}});
  // A file of the user's in the way; looking through it finds nothing, so only the write fails.
  test::write_text(destination / "Samples", "a file, not a folder");
  auto failed = place();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            HubError::internal("could not create " + (destination / "Samples/Loops").string() + ": Not a directory"));
  EXPECT_EQ(test::files_in(destination), (Files{{"Samples", "a file, not a folder"}}));
}

}  // namespace
}  // namespace hub::install
