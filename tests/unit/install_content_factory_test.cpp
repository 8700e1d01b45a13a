// Placing the Merlox factory library: the destination and payload checks that refuse before
// anything is written, the copy beside the destination and its test (sidecars a copy may leave),
// and the swap with two renames, including renames that fail.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/content.h"
#include "install/factory.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "trust/folders.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

HubError untrusted(const std::string& message) {
  return HubError::make(ErrorKind::untrusted, message);
}

// An AppleDouble header: magic, version, 16 filler bytes, the entry count and the descriptors.
struct Entry {
  uint32_t id, offset, length;
};
// Builds a sidecar header for the tests below: eight fixed leading bytes, 16 space bytes, a 2-byte
// entry count, then 12 bytes per entry. The header alone is therefore 26 bytes, and each
// descriptor adds 12. With two entries, data can start at 26 + 24 = 50, which is where
// valid_sidecar_file puts the Finder information.
std::string sidecar(const std::vector<Entry>& entries, std::optional<uint16_t> count = std::nullopt) {
  auto be = [](std::string& out, uint32_t value, int width) {
    // Writes `width` bytes, most significant first. For example, the value 50 at width 4 becomes
    // the bytes 0, 0, 0, 50.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  // The byte length is given explicitly because the literal holds zero bytes, and a plain C string
  // would end at the first one.
  std::string out("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
  out += std::string(16, ' ');
  // An explicit `count` lets a case state a count that disagrees with the descriptors actually
  // written, as the seventeen-entries case does.
  be(out, count.value_or(static_cast<uint16_t>(entries.size())), 2);
  for (const auto& e : entries) {
    be(out, e.id, 4);
    be(out, e.offset, 4);
    be(out, e.length, 4);
  }
  return out;
}

// A well-formed sidecar file: Finder information of 32 bytes and a resource fork of 10.
std::string valid_sidecar_file() {
  // Finder information (id 9) sits at 50..82 and the resource fork (id 2) at 82..92, so the data
  // ends exactly where the file is padded to.
  std::string out = sidecar({{9, 50, 32}, {2, 82, 10}});
  out.resize(92, '\0');
  return out;
}

// Each test gets a fresh TempDir. The payload is the source being installed, and the destination
// is the merlox_factory folder inside Content, which does not exist until something creates it.
class FactoryPlacement : public ::testing::Test {
 protected:
  test::TempDir work;
  fs::path payload = work / "payload";
  fs::path content = work / "Content";
  fs::path destination = content / "merlox_factory";
  // The marker file must sit at the payload root, as the refusal cases show. The other two files
  // give the library one nested file and one file two levels deep.
  const Files library{{"_merlox-library.json", "{\"version\": \"1.3.0\"}"},
                      {"Wavetables/Kick.wav", "kick"},
                      {"Presets/Factory/Init.json", "{}"}};

  // Every test starts from this three-file payload; tests that need another payload rewrite it
  // with payload_of.
  void SetUp() override { payload_of(library); }

  void payload_of(const Files& files) {
    // The payload is cleared first so that files from an earlier payload or case cannot survive
    // into the next one.
    fs::remove_all(payload);
    fs::create_directories(payload);
    for (const auto& [rel, contents] : files) test::write_text(payload / rel, contents);
  }

  // Runs one placement with a fresh in-memory journal and, on success, returns only the list of
  // placed paths. `claimed` holds the paths an earlier install recorded, which are the only
  // existing files the placement may replace. `steps` supplies hooks such as after_copy.
  Result<std::vector<std::string>> place(const Claimed& claimed = {}, const factory::StepsForTesting& steps = {}) {
    Journal journal = Journal::in_memory_ForTesting();
    auto placed =
        test::settled(journal, factory::place_factory_ForTesting(payload, destination, claimed, steps, journal));
    if (!placed) return tl::unexpected(placed.error());
    return placed->files;
  }

  Claimed claimed_of(const std::vector<std::string>& files) {
    Claimed out;
    // Paths are turned into their normal form, so this set is built from a previous place() result
    // the same way recorded paths are.
    for (const auto& f : files) out.insert(support::normal_form(f));
    return out;
  }

  // Names in the content folder other than the library itself: staging folders left behind.
  std::vector<std::string> leftovers() {
    auto names = test::names_in(content);
    // Only the library's own name is dropped, so any staging or kept-aside folder shows up here.
    std::erase(names, "merlox_factory");
    return names;
  }
};

TEST_F(FactoryPlacement, a_first_install_fills_a_missing_destination_and_lists_every_file) {
  auto placed = place();
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(test::files_in(destination), library);
  std::vector<fs::path> listed;
  // Lists the placed library relative to itself, starting at depth 0. The install must report the
  // same files, in this listing's order, as whole paths.
  ASSERT_TRUE(factory::ordinary_files(destination, destination, 0, listed));
  std::vector<std::string> expected;
  for (const auto& rel : listed) expected.push_back((destination / rel).string());
  EXPECT_EQ(*placed, expected);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // An empty folder of that name is as good as none.
  fs::remove_all(destination);
  // An empty folder already at the destination must not be mistaken for a user's library.
  fs::create_directories(destination);
  EXPECT_TRUE(place());
}

TEST_F(FactoryPlacement, refusals_before_anything_is_written) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    HubError error;
  };
  // These are whole HubError values, so each case checks the error kind as well as the wording.
  const HubError layout = untrusted("Unexpected factory layout.");
  const HubError marker = untrusted("The Merlox factory marker is missing.");
  const HubError through = untrusted("The factory destination passes through a link or file.");
  // This is nine nested folders. The tail of this test shows that a file inside the eighth folder
  // is still accepted, so the limit falls between those two depths.
  const std::string deep_folder = "1/2/3/4/5/6/7/8/9";  // 9 levels below the root
  const Case cases[] = {
      {"content folder is a link",
       [&] {
         fs::create_directories(work / "drive");
         fs::create_symlink(work / "drive", content);
       },
       through},
      {"an ancestor is a link",
       [&] {
         fs::create_directories(work / "drive/Content");
         fs::create_symlink(work / "drive", work / "Linked");
         destination = work / "Linked/Content/merlox_factory";
       },
       through},
      {"destination is a file", [&] { test::write_text(destination, "x"); }, through},
      {"destination written with a trailing slash is a link",
       [&] {
         fs::create_directories(work / "drive");
         fs::create_directories(content);
         fs::create_symlink(work / "drive", destination);
         // The trailing slash makes path lookup follow the link. The refusal must still see the
         // link itself.
         destination = destination.string() + "/";
       },
       through},
      {"no marker", [&] { fs::remove(payload / "_merlox-library.json"); }, marker},
      {"marker only in a folder",
       [&] { fs::rename(payload / "_merlox-library.json", payload / "Presets/_merlox-library.json"); }, marker},
      {"marker is a folder",
       [&] {
         fs::remove(payload / "_merlox-library.json");
         fs::create_directories(payload / "_merlox-library.json");
       },
       marker},
      {"folder 9 levels down", [&] { fs::create_directories(payload / deep_folder); }, layout},
      {"link in the payload", [&] { fs::create_symlink("Kick.wav", payload / "Wavetables/Snare.wav"); },
       untrusted("Linked factory content is not allowed.")},
      {"pipe in the payload", [&] { ASSERT_EQ(::mkfifo((payload / "Wavetables/pipe").c_str(), 0600), 0); },
       untrusted("Special factory files are not allowed.")},
      {"hidden member", [&] { test::write_text(payload / "Wavetables/.Kick.wav", "x"); },
       untrusted("Invalid factory filename.")},
      {"sidecar in the payload", [&] { test::write_text(payload / "Wavetables/._Kick.wav", valid_sidecar_file()); },
       untrusted("Invalid factory filename.")},
      {"unrecorded file in the installed library", [&] { test::write_text(destination / "Mine.wav", "the user's"); },
       untrusted("The factory folder contains files the Hub did not install. They were left untouched; choose "
                 "an empty content location. " +
                 (content / "merlox_factory/Mine.wav").string() + " is one of them. To go on, move them out of " +
                 (content / "merlox_factory").string() + ", or choose another content folder in Preferences.")},
  };
  // Each case may move `destination` or create folders, link targets and payload changes, so all
  // of them are reset before the next case is arranged.
  for (const auto& c : cases) {
    payload_of(library);
    fs::remove_all(work / "Content");
    fs::remove_all(work / "drive");
    fs::remove_all(work / "Linked");
    destination = content / "merlox_factory";
    c.arrange();
    // This snapshot covers the whole work folder, so a refusal that wrote anything anywhere,
    // including the link targets, fails the comparison.
    const Files before = test::files_in(work.path());
    auto refused = place();
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), c.error) << c.label;
    EXPECT_EQ(test::files_in(work.path()), before) << c.label;
    std::error_code ec;
    // The error_code form ends the loop quietly when Content was never created, instead of
    // throwing. It checks that no staging folder was left behind.
    for (fs::directory_iterator it(content, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->path().filename().string().starts_with(".merlox-factory-")) << c.label;
    }
  }

  // Files nine components deep (in a folder 8 levels down) are fine.
  payload_of(library);
  fs::remove_all(work / "Content");
  destination = content / "merlox_factory";
  test::write_text(payload / "1/2/3/4/5/6/7/8/deep.wav", "deep");
  auto deep = place();
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(test::read_text(destination / "1/2/3/4/5/6/7/8/deep.wav"), "deep");
}

TEST_F(FactoryPlacement, walks_stop_past_fifty_thousand_files_when_entering_a_folder) {
  fs::create_directories(work / "walk/sub");
  // The list is prefilled with 50000 entries, as if that many files had already been counted.
  // Entering a folder at that count passes, while one more entry is refused before the empty `sub`
  // folder adds anything.
  std::vector<fs::path> list(50000);
  EXPECT_TRUE(factory::ordinary_files(work / "walk", work / "walk", 0, list));
  list.resize(50001);
  auto refused = factory::ordinary_files(work / "walk", work / "walk", 0, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), untrusted("Unexpected factory layout."));
}

TEST_F(FactoryPlacement, a_reinstall_replaces_the_recorded_library_and_removes_the_old_one) {
  auto first = place();
  ASSERT_TRUE(first);
  Files v2 = library;
  // Version 2 drops Init.json, changes Kick and adds Glass. After the reinstall, the destination
  // must hold exactly these three files, so the old Init.json is gone with the old library.
  v2.erase("Presets/Factory/Init.json");
  v2["Wavetables/Kick.wav"] = "kick 2";
  v2["Wavetables/Glass.wav"] = "glass";
  payload_of(v2);
  auto second = place(claimed_of(*first));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(test::files_in(destination), v2);
  EXPECT_EQ(second->size(), 3u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(FactoryPlacement, an_old_library_that_changed_during_the_install_is_kept_aside) {
  auto first = place();
  ASSERT_TRUE(first);
  factory::StepsForTesting steps;
  // Runs after the new library has been copied, but before the swap. Adding a file to the
  // installed library makes it differ from what `claimed` records, and the test expects that
  // library to be kept aside instead of removed.
  steps.after_copy = [&](const fs::path&) { test::write_text(destination / "Added Meanwhile.wav", "new"); };
  ::testing::internal::CaptureStderr();
  auto second = place(claimed_of(*first), steps);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(test::files_in(destination), library);
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  // The kept-aside name carries this process's id, followed by a further suffix.
  EXPECT_TRUE(kept[0].starts_with(".merlox-factory-previous-" + std::to_string(::getpid()) + "-")) << kept[0];
  EXPECT_EQ(test::read_text(content / kept[0] / "Added Meanwhile.wav"), "new");
  EXPECT_EQ(err, "[hub] Previous factory folder preserved at " + (content / kept[0]).string() +
                     " because its contents changed during installation.\n");
}

TEST_F(FactoryPlacement, failed_renames_keep_the_previous_library) {
  auto first = place();
  ASSERT_TRUE(first);
  const Files installed = test::files_in(destination);
  payload_of({{"_merlox-library.json", "v2"}, {"Wavetables/Kick.wav", "kick 2"}});
  const auto incoming = [](const std::string& name) { return name.starts_with(".merlox-factory-incoming"); };
  // Clears the rename hook when the test ends, even when an ASSERT returns early, so later tests
  // rename normally.
  struct Reset {
    ~Reset() { trust::on_rename_ForTesting({}); }
  } reset;

  // The old library cannot be moved aside.
  trust::on_rename_ForTesting([&](const std::string& from, const std::string&) -> std::optional<int> {
    if (incoming(from)) return std::nullopt;
    return EBUSY;
  });
  auto busy = place(claimed_of(*first));
  ASSERT_FALSE(busy);
  const std::string way = ". To go on, try again, or choose another content folder in Preferences.";
  EXPECT_EQ(busy.error(),
            HubError::internal("the earlier factory library could not be set aside at " + destination.string() +
                               ": Device or resource busy. Nothing was changed" + way));
  EXPECT_EQ(test::files_in(destination), installed);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The new one cannot be moved into place; the old one goes back.
  trust::on_rename_ForTesting([&](const std::string& from, const std::string&) -> std::optional<int> {
    if (incoming(from)) return EXDEV;
    return std::nullopt;
  });
  auto restored = place(claimed_of(*first));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            HubError::internal("the new factory library could not take its place at " + destination.string() +
                               ": Invalid cross-device link. The earlier one is back, and nothing was changed" + way));
  EXPECT_EQ(test::files_in(destination), installed);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Nor can the old one go back: both folders stay, and the message says where the old one is.
  int calls = 0;
  // Only the first rename, which sets the old library aside, succeeds. The move into place and the
  // move back both fail, so the old library and the new copy are both stranded beside the empty
  // name.
  trust::on_rename_ForTesting([&](const std::string&, const std::string&) -> std::optional<int> {
    if (++calls == 1) return std::nullopt;
    return EIO;
  });
  auto stranded = place(claimed_of(*first));
  // The hook is cleared before the assertions so that later steps in this test rename normally
  // even when an assertion fails.
  trust::on_rename_ForTesting({});
  ASSERT_FALSE(stranded);
  EXPECT_FALSE(fs::exists(destination));
  auto names = leftovers();
  ASSERT_EQ(names.size(), 2u);
  const fs::path previous = content / names[1];
  EXPECT_TRUE(names[0].starts_with(".merlox-factory-incoming-")) << names[0];
  EXPECT_TRUE(names[1].starts_with(".merlox-factory-previous-")) << names[1];
  // The two stranded folders end in the same suffix, which pairs the copy with the library it was
  // meant to replace.
  EXPECT_EQ(names[0].substr(std::string(".merlox-factory-incoming-").size()),
            names[1].substr(std::string(".merlox-factory-previous-").size()));
  EXPECT_EQ(test::files_in(previous), installed);
  EXPECT_EQ(stranded.error(),
            HubError::internal("the new factory library could not take its place at " + destination.string() +
                               " (Input/output error), nor could the earlier one go back (Input/output error), so "
                               "the earlier library is kept at " +
                               previous.string() + " and the new one at " + (content / names[0]).string() +
                               ". To go on, try again, as the Hub puts the earlier one back first, or choose another "
                               "content folder in Preferences."));

  // The name taken by a folder of the user's own just before the new library takes it: the new
  // library, the install's own, goes; the earlier one stays beside the name, and the answer says
  // what holds the name and how to go on.
  fs::remove_all(content);
  auto again = place();
  ASSERT_TRUE(again);
  const Files earlier = test::files_in(destination);
  trust::on_rename_ForTesting([&](const std::string& from, const std::string&) -> std::optional<int> {
    // Creates a folder at the destination name as the staged copy is about to be renamed there,
    // standing in for a folder of the user's that takes the name first.
    if (incoming(from)) fs::create_directories(destination);
    return std::nullopt;
  });
  auto taken = place(claimed_of(*again));
  trust::on_rename_ForTesting({});
  ASSERT_FALSE(taken);
  names = leftovers();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".merlox-factory-previous-")) << names[0];
  EXPECT_EQ(test::files_in(content / names[0]), earlier);
  // The folder that took the name stays, and it is empty: the new library was removed, not placed
  // inside it.
  EXPECT_EQ(test::files_in(destination), Files{});
  EXPECT_EQ(taken.error(),
            HubError::make(ErrorKind::internal,
                           destination.string() +
                               " was taken by a folder of yours while this install ran, so the new factory library "
                               "was not installed, and the earlier one is kept at " +
                               (content / names[0]).string() +
                               ". To go on, move it out of the way: the Hub then puts the earlier library back at its "
                               "next start, install or uninstall. Or choose another content folder in Preferences."));

  // Without an old library, a failed move into place leaves nothing.
  fs::remove_all(content);
  trust::on_rename_ForTesting([&](const std::string& from, const std::string&) -> std::optional<int> {
    if (incoming(from)) return EXDEV;
    return std::nullopt;
  });
  // With no Content folder and nothing claimed, the failed move must remove the staged copy,
  // leaving Content empty.
  auto first_time = place({});
  ASSERT_FALSE(first_time);
  EXPECT_EQ(first_time.error(),
            HubError::internal("the new factory library could not take its place at " + destination.string() +
                               ": Invalid cross-device link. Nothing was changed" + way));
  EXPECT_EQ(test::names_in(content), std::vector<std::string>{});
}

TEST_F(FactoryPlacement, the_sidecar_header_rules) {
  struct Case {
    const char* label;
    std::string bytes;
    uint64_t size;
    bool ok;
  };
  // Pads the header with zero bytes up to the stated file size.
  const auto with_size = [](std::string bytes, size_t size) {
    bytes.resize(size, '\0');
    return bytes;
  };
  std::string bad_magic = sidecar({{9, 50, 32}});
  // Changes one byte of the magic. The version check is tested separately.
  bad_magic[3] = 0x08;
  std::string bad_version = sidecar({{9, 50, 32}});
  bad_version[5] = 0x01;
  // `size` is the file's size, passed apart from the header bytes. That is how "data past the end"
  // fails: one entry's data runs from 38 to 70, but the size given is 69.
  const Case cases[] = {
      {"finder information and resource fork", sidecar({{9, 50, 32}, {2, 82, 10}}), 92, true},
      {"finder information alone", sidecar({{9, 38, 32}}), 70, true},
      {"filler bytes are not examined", with_size(sidecar({{9, 38, 32}}), 70), 70, true},
      {"data ends exactly at the end of the file", sidecar({{9, 38, 32}}), 70, true},
      {"resource fork alone", sidecar({{2, 38, 32}}), 70, false},
      {"no entries", sidecar({}), 26, false},
      {"seventeen entries", sidecar({{9, 300, 32}}, 17), 400, false},
      {"repeated id", sidecar({{9, 50, 32}, {9, 82, 32}}), 120, false},
      {"other id", sidecar({{9, 50, 32}, {1, 82, 4}}), 120, false},
      {"finder information too short", sidecar({{9, 38, 31}}), 70, false},
      {"data inside the descriptors", sidecar({{9, 37, 32}}), 70, false},
      {"data past the end", sidecar({{9, 38, 32}}), 69, false},
      {"huge offset and length", sidecar({{9, 0xffffffff, 0xffffffff}}), 70, false},
      {"wrong magic", bad_magic, 70, false},
      {"wrong version", bad_version, 70, false},
      {"header cut short", sidecar({{9, 38, 32}}).substr(0, 25), 25, false},
      {"descriptors cut short", sidecar({{9, 50, 32}, {2, 82, 10}}).substr(0, 40), 40, false},
  };
  for (const auto& c : cases) EXPECT_EQ(factory::sidecar_header_ok(c.bytes, c.size), c.ok) << c.label;
}

TEST_F(FactoryPlacement, the_copy_may_hold_sidecars_of_members_and_nothing_else) {
  // Each `plant` runs on the staged copy before the swap, so what it leaves must pass the copy's
  // check or be refused.
  struct Case {
    const char* label;
    std::function<void(const fs::path& incoming)> plant;
    std::optional<HubError> error;
    std::vector<std::string> extra;  // listed besides the members
  };
  const HubError unexpected = untrusted("Unexpected files appeared while staging the factory library.");
  // The returned lambda captures copies of `rel` and `bytes`, because it runs after `at` has
  // returned.
  const auto at = [](const std::string& rel, std::string bytes) {
    return [rel, bytes](const fs::path& incoming) { test::write_text(incoming / rel, bytes); };
  };
  std::string only_fork = sidecar({{2, 38, 32}});
  only_fork.resize(70, '\0');
  const Case cases[] = {
      {"sidecar of a file", at("Wavetables/._Kick.wav", valid_sidecar_file()), std::nullopt, {"Wavetables/._Kick.wav"}},
      {"sidecar of a folder", at("._Wavetables", valid_sidecar_file()), std::nullopt, {"._Wavetables"}},
      {"sidecar of a nested folder",
       at("Presets/._Factory", valid_sidecar_file()),
       std::nullopt,
       {"Presets/._Factory"}},
      {"exactly 16 MiB",
       at("Wavetables/._Kick.wav", valid_sidecar_file() + std::string((16 << 20) - 92, '\0')),
       std::nullopt,
       {"Wavetables/._Kick.wav"}},
      {"sidecar of nothing", at("Wavetables/._Missing.wav", valid_sidecar_file()), unexpected, {}},
      {"sidecar of a sidecar", at("Wavetables/._._Kick.wav", valid_sidecar_file()), unexpected, {}},
      {"bare prefix", at("Wavetables/._", valid_sidecar_file()), unexpected, {}},
      {"resource fork only", at("Wavetables/._Kick.wav", only_fork), unexpected, {}},
      {"over 16 MiB",
       at("Wavetables/._Kick.wav", valid_sidecar_file() + std::string((16 << 20) - 91, '\0')),
       unexpected,
       {}},
      {"any other file", at("Wavetables/Extra.wav", "x"), unexpected, {}},
      {"a member gone",
       [](const fs::path& incoming) { fs::remove(incoming / "Wavetables/Kick.wav"); },
       untrusted("Factory files disappeared while staging the library."),
       {}},
  };
  for (const auto& c : cases) {
    // Each case starts with no Content folder, so a refusal can be checked by Content being empty
    // or absent afterwards.
    fs::remove_all(content);
    factory::StepsForTesting steps;
    steps.after_copy = c.plant;
    auto placed = place({}, steps);
    if (c.error) {
      ASSERT_FALSE(placed) << c.label;
      EXPECT_EQ(placed.error(), *c.error) << c.label;
      // After a refusal, neither the destination nor any staging folder may remain.
      EXPECT_EQ(test::names_in(content), std::vector<std::string>{}) << c.label;
      continue;
    }
    ASSERT_TRUE(placed) << c.label << ": " << placed.error().message();
    // The three library files are listed, together with each sidecar this case planted.
    EXPECT_EQ(placed->size(), library.size() + c.extra.size()) << c.label;
    for (const auto& rel : c.extra) {
      EXPECT_NE(std::find(placed->begin(), placed->end(), (destination / rel).string()), placed->end()) << c.label;
    }
  }
}

}  // namespace
}  // namespace hub::install
