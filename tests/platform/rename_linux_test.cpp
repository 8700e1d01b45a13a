// The renames in one step of the file system: an exchange of two names, and a rename that never
// replaces what is at the new name. Nothing may have moved when either refuses.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/rename.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Each case plants entries in a fresh folder, exchanges dir/new with dir/old, and then checks both
// the returned error number (0 on success) and the whole tree as files_in reports it, so a refusal
// is shown to have moved nothing.
TEST(RenameAt, an_exchange_trades_two_names_whatever_they_are) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    int error;
    std::function<Files(const fs::path& dir)> after;
  } cases[] = {
      {"two folders",
       [](const fs::path& dir) {
         test::write_text(dir / "new" / "app", "new");
         test::write_text(dir / "old" / "app", "old");
       },
       0,
       [](const fs::path&) {
         // Each folder now holds the other's file, so new/app reads "old" and old/app reads "new".
         return Files{{"new/app", "old"}, {"old/app", "new"}};
       }},
      {"a folder and a link, which is not followed",
       [](const fs::path& dir) {
         test::write_text(dir / "new" / "app", "new");
         test::write_text(dir / "elsewhere" / "app", "elsewhere");
         // Here old is a link to a folder, not a folder; the exchange must trade the link itself,
         // so afterwards new is the link (files_in gives it as "-> " and its target) and elsewhere
         // keeps its own file.
         fs::create_directory_symlink(dir / "elsewhere", dir / "old");
       },
       0,
       [](const fs::path& dir) {
         return Files{
             {"new", "-> " + (dir / "elsewhere").string()}, {"old/app", "new"}, {"elsewhere/app", "elsewhere"}};
       }},
      {"nothing at the second name", [](const fs::path& dir) { test::write_text(dir / "new" / "app", "new"); }, ENOENT,
       [](const fs::path&) {
         // With ENOENT the only file is still where it was planted.
         return Files{{"new/app", "new"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.plant(dir.path());
    EXPECT_EQ(rename_at(AT_FDCWD, (dir / "new").c_str(), AT_FDCWD, (dir / "old").c_str(), RenameMode::exchange),
              c.error);
    EXPECT_EQ(test::files_in(dir.path()), c.after(dir.path()));
  }
}

// "mine" is renamed onto "target" within one open folder; every kind of entry at target, even an
// empty folder or a link to nothing, must make it answer EEXIST.
TEST(RenameAt, no_replace_refuses_any_name_that_is_there) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> plant;
    int error;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, 0},
      {"a file", [](const fs::path& target) { test::write_text(target, "theirs"); }, EEXIST},
      {"an empty folder", [](const fs::path& target) { fs::create_directory(target); }, EEXIST},
      {"a dangling link", [](const fs::path& target) { fs::create_symlink(target.parent_path() / "absent", target); },
       EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Both names are resolved against this one folder descriptor, not against the working
    // directory.
    const support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::write_text(dir / "mine", "mine");
    c.plant(dir / "target");
    // Taken after planting, so a refusal can be checked against everything that was there, the
    // planted entry included; files_in lists only files and links, so an empty folder at target
    // appears in neither snapshot and this comparison then shows only that mine stayed.
    const Files before = test::files_in(dir.path());
    EXPECT_EQ(rename_at(folder.get(), "mine", folder.get(), "target", RenameMode::no_replace), c.error);
    if (c.error == 0) {
      // On success mine's text is under target and nothing remains at mine.
      EXPECT_EQ(test::files_in(dir.path()), (Files{{"target", "mine"}}));
    } else {
      EXPECT_EQ(test::files_in(dir.path()), before);
      // The link points at dir/absent; a refusal must not follow it and create that name.
      EXPECT_FALSE(fs::exists(dir / "absent"));
    }
  }
}

}  // namespace
}  // namespace hub::platform
