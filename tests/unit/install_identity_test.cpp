// How recovery knows the copies that work cut short had placed: by an identity that no entry made
// later at the same name can share, not even one that the file system hands the same inode number,
// and that a copy loses once someone changes it. What it no longer knows as the work's is the
// user's: it stays, and the copy the work had set aside for that name stays aside, named.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/journal.h"
#include "install/names.h"
#include "install/recovery.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

using test::kPackages;

uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Takes away what is at `at` and makes entries there with `make` until one is handed the inode
// number `inode`, as the file system hands a freed number to a later entry; those handed another
// number are kept out of the way in a folder beside it, made first, so that they keep the numbers
// they were handed and the next entry gets another. False when no entry got it.
bool make_until_handed(const fs::path& at, uint64_t inode, const std::function<void(const fs::path&)>& make) {
  const fs::path parked = at.parent_path() / "parked";
  fs::create_directories(parked);
  fs::remove_all(at);
  for (int i = 0; i < 5000; ++i) {
    make(at);
    if (inode_of(at) == inode) return true;
    fs::rename(at, parked / std::to_string(i));
  }
  fs::remove(at);
  return false;
}

// What is at `path`: a folder's files, or a file's bytes under the empty name.
Files held_at(const fs::path& path) {
  if (fs::is_directory(path)) return test::files_in(path);
  return Files{{"", test::read_text(path)}};
}

// Waits until the file system's clock, by which it stamps the times of the entries in the folder
// `dir`, has moved past the present: whatever changes after this gets a later time than anything
// noted before. The clock moves in ticks of a few milliseconds, and a change within the tick of the
// note would keep every time the note holds; a person's change after a kill never comes so soon.
void wait_for_the_clock(const fs::path& dir) {
  const fs::path probe = dir / ".clock-probe";
  auto stamp = [&] {
    test::write_text(probe, "tick");
    struct stat st {};
    EXPECT_EQ(::stat(probe.c_str(), &st), 0);
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto now = stamp();
  while (stamp() <= now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(probe);
}

// Rewrites the file at `path` in place, as an editor that saves in place does: the same file, the
// same number of bytes, other bytes.
void write_in_place(const fs::path& path) {
  wait_for_the_clock(path.parent_path());
  std::string bytes = test::read_text(path);
  ASSERT_FALSE(bytes.empty()) << path;
  for (char& c : bytes) c = c == 'x' ? 'y' : 'x';
  support::UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file.is_open()) << path;
  ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

class Identity : public ::testing::Test, protected test::InstallHome {
 protected:
  void TearDown() override { on_journal_step_ForTesting({}); }

  Result<Installed> install(const std::string& slug, const std::string& kind, const std::string& package) {
    return install_product(lock, services(), slug, kind, InstallHome::stage(kPackages / package));
  }

  // The one journal in the data folder, and the targets its progress file says the work reached.
  JournalEntry journal() const { return *parse_journal(test::read_text(data / journals().front())); }
  Reached reached() const {
    return parse_progress(test::read_text(data / names::progress_file(*names::journal_tag(journals().front()))));
  }
};

// A copy noted as it is, looked at again: it is the copy while nothing but its names changed, and
// another file once its contents did, or where anything noted differs.
TEST_F(Identity, a_noted_copy_is_known_again_only_while_it_is_unchanged) {
  const fs::path dir = work.path() / "folder";
  fs::create_directories(dir);
  support::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  auto noted = [&](const std::string& name) {
    auto id = identity_at(folder.get(), name);
    EXPECT_TRUE(id) << name;
    return id.value_or(FileId{});
  };
  auto make_file = [&] { test::write_text(dir / "file", "the copy's bytes"); };
  auto make_bundle = [&] {
    test::write_text(dir / "bundle/Contents/Info.plist", "plist");
    test::write_text(dir / "bundle/Contents/Resources/notes.txt", "notes");
  };
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* name;
    std::function<void()> change;
    bool still_the_copy;
  } cases[] = {
      {"a file untouched", make_file, "file", [] {}, true},
      {"a file renamed away and back", make_file, "file",
       [&] {
         fs::rename(dir / "file", work.path() / "away");
         fs::rename(work.path() / "away", dir / "file");
       },
       true},
      {"a file's bits changed", make_file, "file", [&] { fs::permissions(dir / "file", fs::perms::owner_read); }, true},
      {"a file written in place, same length", make_file, "file", [&] { write_in_place(dir / "file"); }, false},
      {"a file grown", make_file, "file", [&] { std::ofstream(dir / "file", std::ios::app) << "more"; }, false},
      {"a folder untouched", make_bundle, "bundle", [] {}, true},
      {"a folder renamed into another folder and back", make_bundle, "bundle",
       [&] {
         fs::rename(dir / "bundle", work.path() / "bundle");
         fs::rename(work.path() / "bundle", dir / "bundle");
       },
       true},
      {"a file below written in place", make_bundle, "bundle",
       [&] { write_in_place(dir / "bundle/Contents/Resources/notes.txt"); }, false},
      {"a file added below", make_bundle, "bundle", [&] { test::write_text(dir / "bundle/Contents/mine", "mine"); },
       false},
      {"a file removed below", make_bundle, "bundle", [&] { fs::remove(dir / "bundle/Contents/Resources/notes.txt"); },
       false},
      {"a file below renamed", make_bundle, "bundle",
       [&] { fs::rename(dir / "bundle/Contents/Info.plist", dir / "bundle/Contents/Info2.plist"); }, false},
      {"the folder replaced by a file", make_bundle, "bundle",
       [&] {
         fs::remove_all(dir / "bundle");
         test::write_text(dir / "bundle", "a file");
       },
       false},
      {"the entry gone", make_file, "file", [&] { fs::remove(dir / "file"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / c.name);
    c.make();
    const FileId id = noted(c.name);
    ASSERT_TRUE(id.contents);
    wait_for_the_clock(dir);
    c.change();
    EXPECT_EQ(is_copy_at(folder.get(), c.name, id), c.still_the_copy);
  }

  // Each part of the identity counts on its own, and a note of the number alone names nothing.
  make_file();
  const FileId id = noted("file");
  ASSERT_TRUE(is_copy_at(folder.get(), "file", id));
  struct Altered {
    const char* label;
    std::function<void(FileId&)> alter;
  } altered[] = {
      {"another inode", [](FileId& f) { ++f.inode; }},
      {"another device", [](FileId& f) { ++f.device; }},
      {"another birth",
       [](FileId& f) {
         f.born = platform::FileTime{f.born ? f.born->seconds : 0, 1};
       }},
      {"another generation", [](FileId& f) { f.generation = f.generation.value_or(0) + 1; }},
      {"another size", [](FileId& f) { ++f.contents->amount; }},
      {"another time", [](FileId& f) { ++f.contents->latest.nanoseconds; }},
      {"a folder", [](FileId& f) { f.contents->folder = true; }},
      {"the number alone, as an earlier Hub noted it",
       [](FileId& f) {
         f = FileId{f.device, f.inode, {}, {}, {}};
       }},
  };
  for (const auto& a : altered) {
    FileId other = id;
    a.alter(other);
    EXPECT_FALSE(is_copy_at(folder.get(), "file", other)) << a.label;
  }
}

// A progress line reads back as the note it was written from, whatever the file system told; an
// earlier Hub's line ("index device inode") reads as a note that names a number alone; and a text
// cut anywhere gives exactly the notes whose lines it holds whole.
TEST_F(Identity, progress_lines_read_back_and_a_line_cut_short_ends_the_list) {
  const FileId file{2049, 131077, platform::FileTime{1700000000, 5}, 3735928559u,
                    Contents{false, 4096, {1700000001, 999999999}}};
  const FileId folder{UINT64_MAX, UINT64_MAX, std::nullopt, std::nullopt, Contents{true, 406, {-2, 0}}};
  const FileId generation_alone{7, 8, std::nullopt, 0, Contents{false, 0, {0, 0}}};
  const FileId birth_alone{7, 9, platform::FileTime{INT64_MIN, 0}, std::nullopt,
                           Contents{true, UINT64_MAX, {INT64_MAX, 999999999}}};
  const std::vector<std::pair<size_t, FileId>> notes = {
      {0, file}, {1, folder}, {5, generation_alone}, {SIZE_MAX, birth_alone}};
  std::string text;
  std::vector<size_t> ends;
  for (const auto& [index, id] : notes) {
    text += progress_line(index, id);
    ends.push_back(text.size());
  }
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Reached expected;
    for (size_t i = 0; i < notes.size() && ends[i] <= cut; ++i) expected[notes[i].first] = notes[i].second;
    EXPECT_EQ(parse_progress(text.substr(0, cut)), expected) << text.substr(0, cut);
  }
  EXPECT_EQ(progress_line(3, file), "3 2049 131077 b1700000000.000000005 g3735928559 f4096@1700000001.999999999\n");

  // An earlier Hub's lines, and lines of the current form among them.
  EXPECT_EQ(parse_progress("0 2049 17\n" + progress_line(1, file) + "2 2049 18\n"),
            (Reached{{0, FileId{2049, 17, {}, {}, {}}}, {1, file}, {2, FileId{2049, 18, {}, {}, {}}}}));

  // Anything that is not written so ends the list there.
  const std::string first = progress_line(0, file);
  const std::string refused[] = {
      "1 2 3 f4096@1.000000000",                       // no end of line
      "1 2 3 \n",                                      // no contents after the space
      "1 2 3 x4096@1.000000000\n",                     // an unknown kind
      "1 2 3 f4096@1.00000000\n",                      // eight digits of nanoseconds
      "1 2 3 f4096@1.0000000000\n",                    // ten
      "1 2 3 f4096@1.-00000000\n",                     // a sign among them
      "1 2 3 f-1@1.000000000\n",                       // a negative amount
      "1 2 3 f4096@+1.000000000\n",                    // a sign that is never written
      "1 2 3 f4096 1.000000000\n",                     // no @
      "1 2 3 g7 b1.000000000 f1@1.000000000\n",        // the birth after the generation
      "1 2 3 b1.000000000 f1@1.000000000 g7\n",        // something after the contents
      "1 2 3 b1.000000000\n",                          // a birth without contents
      "1 2 3 g99999999999999999999 f1@1.000000000\n",  // a generation out of range
      "1 2 3  f1@1.000000000\n",                       // two spaces
      "1 2 3 f1@99999999999999999999.000000000\n",     // seconds out of range
  };
  for (const auto& bad : refused) {
    EXPECT_EQ(parse_progress(first + bad + first), (Reached{{0, file}})) << bad;
  }
}

// A progress file that an earlier Hub wrote notes each copy by its number alone, which a later
// entry may have been handed: recovery takes no entry at those names for the work's copy. The
// reinstall's copies stay where they are, the earlier files wait aside, named, and the name the
// work never took gets its earlier file back.
TEST_F(Identity, an_earlier_hubs_progress_file_takes_nothing_at_a_reached_name_for_the_works_copy) {
  ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  const fs::path product = content / "dust_tapes";
  for (const auto& [rel, bytes] : test::files_in(product)) test::write_text(product / rel, "earlier " + rel);
  ASSERT_TRUE(install_killed_at("reaching", 3, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  const JournalEntry entry = journal();
  const fs::path progress = data / names::progress_file(entry.tag);
  std::string earlier_form;
  for (const auto& [index, copy] : reached()) {
    earlier_form += progress_line(index, FileId{copy.device, copy.inode, {}, {}, {}});
  }
  ASSERT_EQ(std::count(earlier_form.begin(), earlier_form.end(), '\n'), 4);
  test::write_text(progress, earlier_form);
  auto name = [&](size_t i) { return product / entry.files[i]; };
  auto aside = [&](size_t i) { return name(i).parent_path() / names::content_previous(entry.tag, i); };
  std::vector<std::string> placed;
  for (size_t i = 0; i < 3; ++i) placed.push_back(test::read_text(name(i)));

  const std::string log = recover_and_log();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(entry.files[i]);
    EXPECT_EQ(test::read_text(name(i)), placed[i]);
    EXPECT_EQ(test::read_text(aside(i)), "earlier " + entry.files[i]);
    EXPECT_NE(log.find("was kept at " + aside(i).string()), std::string::npos) << log;
  }
  EXPECT_EQ(test::read_text(name(3)), "earlier " + entry.files[3]);
  EXPECT_FALSE(fs::exists(aside(3)));
  EXPECT_EQ(journals().size(), 1u);
}

// What the user did at a name that a killed update had reached.
enum class Change {
  file_handed_its_number,    // removed the work's copy and put a file there, handed its number
  folder_handed_its_number,  // the same with a folder of the user's holding a file of theirs
  written_in_place,          // wrote into the work's copy (for a folder, into a file in it)
};

// An update killed once its new copy took a name, the earlier copy set aside; the user then
// changes what is at that name. Recovery takes away none of it: the name keeps what the user left
// there, and the earlier copy stays aside, named in the log, with its journal. Crossed with a
// content file, a plug-in bundle and the factory library.
TEST_F(Identity, what_the_user_made_or_changed_at_a_reached_name_is_never_taken_for_the_works_copy) {
  enum class Kind { content, plugin, factory };
  struct Case {
    Kind kind;
    Change change;
  };
  std::vector<Case> cases;
  for (Kind kind : {Kind::content, Kind::plugin, Kind::factory}) {
    for (Change change : {Change::file_handed_its_number, Change::folder_handed_its_number, Change::written_in_place}) {
      cases.push_back({kind, change});
    }
  }
  std::vector<std::string> not_handed;
  for (const auto& c : cases) {
    const std::string label = std::string(c.kind == Kind::content  ? "content"
                                          : c.kind == Kind::plugin ? "plug-in"
                                                                   : "factory library") +
                              (c.change == Change::file_handed_its_number     ? ", a file handed its number"
                               : c.change == Change::folder_handed_its_number ? ", a folder handed its number"
                                                                              : ", written in place");
    SCOPED_TRACE(label);
    fs::remove_all(home.path() / "Library");

    // The earlier version, installed and marked, and the update killed past the name at `at`;
    // `aside` is where the earlier copy waits, `inside` a file of the work's copy.
    fs::path at;
    fs::path aside;
    fs::path inside;
    std::string earlier_file;  // a file of the earlier copy, below `aside`
    switch (c.kind) {
      case Kind::content: {
        ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
        for (const auto& [rel, bytes] : test::files_in(content / "dust_tapes")) {
          test::write_text(content / "dust_tapes" / rel, "earlier " + rel);
        }
        ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
        const JournalEntry entry = journal();
        at = content / "dust_tapes" / entry.files[2];
        aside = at.parent_path() / names::content_previous(entry.tag, 2);
        inside = at;
        earlier_file = "";
        break;
      }
      case Kind::plugin: {
        ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
        test::write_text(vst3 / "Kavro.vst3/Contents/Resources/earlier.txt", "earlier");
        ASSERT_TRUE(install_killed_at("reaching", 1, "kavro", "instrument", "Kavro-2.5.0.pkg"));
        at = vst3 / "Kavro.vst3";
        aside = vst3 / names::bundle_outgoing("Kavro.vst3", journal().tag);
        inside = at / "Contents/Info.plist";
        earlier_file = "Contents/Resources/earlier.txt";
        break;
      }
      case Kind::factory: {
        ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"));
        ASSERT_TRUE(
            install_killed_at("placed", 0, "merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg"));
        // As a kill while the placed library was flushed to the disk leaves it: in place, the
        // earlier one aside, nothing noted as placed yet.
        JournalEntry entry = journal();
        entry.phase = JournalPhase::placing;
        entry.installed.reset();
        entry.drop_previous = false;
        test::write_text(data / journals().front(), serialise_journal(entry));
        at = content / "merlox_factory";
        aside = content / names::factory_previous(entry.tag);
        inside = at / "_merlox-library.json";
        earlier_file = "_merlox-library.json";
        break;
      }
    }
    ASSERT_EQ(journals().size(), 1u);
    const size_t index = c.kind == Kind::content ? 2 : 0;
    const FileId noted = reached().at(index);
    ASSERT_EQ(noted.inode, inode_of(at)) << "the work's copy holds the name";
    const std::string earlier = earlier_file.empty() ? test::read_text(aside) : test::read_text(aside / earlier_file);
    ASSERT_FALSE(earlier.empty());

    Files left;  // what the user left at the name
    switch (c.change) {
      case Change::file_handed_its_number:
      case Change::folder_handed_its_number: {
        const bool folder = c.change == Change::folder_handed_its_number;
        const bool handed = make_until_handed(at, noted.inode, [&](const fs::path& p) {
          if (folder) {
            fs::create_directory(p);
          } else {
            test::write_text(p, "the user's own file");
          }
        });
        if (!handed) {
          not_handed.push_back(label);
          continue;
        }
        if (folder) test::write_text(at / "mine.txt", "the user's own file");
        break;
      }
      case Change::written_in_place:
        write_in_place(inside);
        break;
    }
    left = held_at(at);

    const std::string log = recover_and_log();
    EXPECT_EQ(held_at(at), left);
    EXPECT_EQ(earlier_file.empty() ? test::read_text(aside) : test::read_text(aside / earlier_file), earlier);
    EXPECT_NE(log.find("was kept at " + aside.string() + ", since a " + (fs::is_directory(at) ? "folder" : "file") +
                       " of yours holds that name now."),
              std::string::npos)
        << log;
    EXPECT_EQ(journals().size(), 1u) << "what stays aside stays named";
  }
  // A file is handed a number of its folder's part of the file system, so a file may never get the
  // number of a folder copy that the file system placed elsewhere: such a case is said, not failed.
  if (!not_handed.empty()) {
    const std::string said = "no entry was handed the freed number in these cases, so they were not run: " +
                             ::testing::PrintToString(not_handed);
    const auto reuses =
        std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.change != Change::written_in_place; });
    if (std::ssize(not_handed) == reuses) GTEST_SKIP() << said;
    RecordProperty("not_run", said);
    std::cerr << said << "\n";
  }
}

// A copy kept aside keeps its journal, which no longer names any target it reached: a file of the
// user's that a later start finds at a reached name stays, even one that shares everything with the
// work's copy (the test links that very copy back to its name) or is handed its number.
TEST_F(Identity, after_a_copy_was_kept_a_reached_name_holds_the_users_file_at_every_later_start) {
  ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  const JournalEntry entry = journal();
  const fs::path product = content / "dust_tapes";
  auto name = [&](size_t i) { return product / entry.files[i]; };
  // Name 5's earlier copy is kept: another account took its name.
  test::write_text(name(5), "another account's file");
  ASSERT_EQ(::chown(name(5).c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  // The work's copy at name 1 lives on under a second name.
  const fs::path kept_link = work.path() / "the work's copy";
  fs::create_hard_link(name(1), kept_link);
  const FileId noted_2 = reached().at(2);

  const std::string first = recover_and_log();
  const fs::path aside = name(5).parent_path() / names::content_previous(entry.tag, 5);
  ASSERT_NE(first.find("was kept at " + aside.string()), std::string::npos) << first;
  ASSERT_EQ(journals().size(), 1u);

  // The user puts that copy back at name 1, and at name 2 a file that is handed the number of the
  // work's copy that was there.
  fs::remove(name(1));
  fs::create_hard_link(kept_link, name(1));
  const std::string linked = test::read_text(name(1));
  const bool handed =
      make_until_handed(name(2), noted_2.inode, [](const fs::path& p) { test::write_text(p, "the user's own file"); });

  const std::string second = recover_and_log();
  EXPECT_NE(second.find("was kept at " + aside.string()), std::string::npos) << second;
  EXPECT_EQ(test::read_text(name(1)), linked);
  if (handed) {
    EXPECT_EQ(test::read_text(name(2)), "the user's own file");
  }
  EXPECT_FALSE(test::read_text(aside).empty());
  EXPECT_EQ(journals().size(), 1u);
  // The second name at name 1 shares everything with the work's copy and always runs; the number
  // handed out at name 2 depends on the file system, so its absence is said, not failed.
  if (!handed) {
    const std::string said = "no entry was handed the freed number at name 2, so that case was not run";
    RecordProperty("not_run", said);
    std::cerr << said << "\n";
  }
}

}  // namespace
}  // namespace hub::install
