// Folders below an open folder and renames that never replace: the two steps that keep the
// placements from writing through a link or over a file someone else put there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#include "support/files.h"
#include "support/temp_dir.h"
#include "trust/folders.h"

namespace hub::trust {
namespace {

namespace fs = std::filesystem;

// The base folder `root/base` open, with `elsewhere` beside it standing for a folder a planted
// link leads to.
struct Folders {
  test::TempDir root;
  fs::path base = root / "base";
  fs::path elsewhere = root / "elsewhere";
  support::UniqueFd fd;

  Folders() {
    fs::create_directories(base);
    fs::create_directories(elsewhere / "b");
    test::write_text(elsewhere / "b" / "kept", "kept");
    fd = support::UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

TEST(OpenBelow, walks_and_makes_plain_folders) {
  Folders f;
  EXPECT_EQ(open_below(f.fd.get(), "a/b", MissingFolders::fail).error(), ENOENT);
  EXPECT_FALSE(fs::exists(f.base / "a"));
  ASSERT_TRUE(open_below(f.fd.get(), "a/b", MissingFolders::create));
  EXPECT_TRUE(fs::is_directory(f.base / "a/b"));
  auto opened = open_below(f.fd.get(), "a/./b", MissingFolders::fail);
  ASSERT_TRUE(opened);
  test::write_text(f.base / "a/b/probe", "");
  EXPECT_EQ(::faccessat(opened->get(), "probe", F_OK, 0), 0);  // the descriptor is that folder
  EXPECT_TRUE(open_below(f.fd.get(), "", MissingFolders::fail));
}

// A link anywhere on the way fails the step in both modes, whether it leads to a folder or to
// nothing, and nothing is made where it leads. A link is named ELOOP, a file where a folder should
// be ENOTDIR, so that callers can tell the two apart.
TEST(OpenBelow, never_passes_a_link_on_the_way) {
  struct Case {
    const char* name;
    fs::path relative;
    std::function<void(Folders&)> plant;
    int error;
  } cases[] = {
      {"a link to a folder in the middle", "a/link/b",
       [](Folders& f) { fs::create_symlink(f.elsewhere, f.base / "a/link"); }, ELOOP},
      {"a link to a folder, a missing folder after it", "a/link/c",
       [](Folders& f) { fs::create_symlink(f.elsewhere, f.base / "a/link"); }, ELOOP},
      {"a link to a folder at the end", "a/link",
       [](Folders& f) { fs::create_symlink(f.elsewhere, f.base / "a/link"); }, ELOOP},
      {"a dangling link", "a/link/b", [](Folders& f) { fs::create_symlink(f.elsewhere / "absent", f.base / "a/link"); },
       ELOOP},
      {"a file where a folder should be", "a/file/b", [](Folders& f) { test::write_text(f.base / "a/file", "x"); },
       ENOTDIR},
  };
  for (const auto& c : cases) {
    for (const MissingFolders mode : {MissingFolders::fail, MissingFolders::create}) {
      SCOPED_TRACE(std::string(c.name) + (mode == MissingFolders::create ? ", creating" : ", not creating"));
      Folders f;
      fs::create_directories(f.base / "a");
      c.plant(f);
      const auto before = test::files_in(f.root.path());
      auto opened = open_below(f.fd.get(), c.relative, mode);
      EXPECT_EQ(opened ? 0 : opened.error(), c.error);
      EXPECT_EQ(test::files_in(f.root.path()), before);
      EXPECT_FALSE(fs::exists(f.elsewhere / "absent"));
      EXPECT_EQ(test::names_in(f.elsewhere), std::vector<std::string>{"b"});
    }
  }
}

// The walk from the root: the user's own links are followed (absolute, relative, with ".."), and a
// folder or link of another account stops it where it stands, as does any link where links are
// refused and a loop of links.
TEST(OpenFolder, follows_only_the_users_own_links_and_folders) {
  test::TempDir root;
  const fs::path real = root / "real";
  fs::create_directories(real / "inner");
  test::write_text(real / "inner/probe", "");
  fs::create_directory_symlink(real, root / "absolute");
  fs::create_directory_symlink("real/inner/..", root / "relative");
  fs::create_directory_symlink(real, root / "theirs");
  ASSERT_EQ(::lchown((root / "theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(root / "their-folder/below");
  ASSERT_EQ(::chown((root / "their-folder").c_str(), 65534, 65534), 0);
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  struct Case {
    const char* label;
    fs::path path;
    Links links;
    int error;    // 0: opened, and it is real/inner
    fs::path at;  // where the walk stopped
  } cases[] = {
      {"a plain path", real / "inner", Links::follow, 0, {}},
      {"the user's absolute link", root / "absolute/inner", Links::follow, 0, {}},
      {"the user's relative link with ..", root / "relative/inner", Links::follow, 0, {}},
      {"another account's link", root / "theirs/inner", Links::follow, kOtherAccount, root / "theirs"},
      {"another account's folder", root / "their-folder/below", Links::follow, kOtherAccount, root / "their-folder"},
      {"the user's link where none may be", root / "absolute/inner", Links::refuse, ELOOP, root / "absolute"},
      {"a loop of links", root / "loop-a/inner", Links::follow, ELOOP, root / "loop-a"},
      {"a missing folder", real / "absent/inner", Links::follow, ENOENT, real / "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = open_folder(c.path, MissingFolders::fail, c.links);
    if (c.error == 0) {
      ASSERT_TRUE(opened) << opened.error().at << ": " << fault_text(opened.error().err);
      EXPECT_EQ(::faccessat(opened->get(), "probe", F_OK, 0), 0);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().err, c.error) << fault_text(opened.error().err);
      EXPECT_EQ(opened.error().at, c.at);
    }
  }
  // Made where missing, and only there.
  ASSERT_TRUE(open_folder(root / "absolute/new/deeper", MissingFolders::create));
  EXPECT_TRUE(fs::is_directory(real / "new/deeper"));
  EXPECT_FALSE(open_folder(root / "theirs/made", MissingFolders::create));
  EXPECT_FALSE(fs::exists(real / "made"));
}

// Whatever already has the new name stays as it was, and so does the file that was to move; a
// free name is taken. Answers how many renames were tried.
int expect_renames_never_replace() {
  struct Case {
    const char* name;
    std::function<void(const fs::path& to)> plant;
  } cases[] = {
      {"a file", [](const fs::path& to) { test::write_text(to, "theirs"); }},
      {"an empty folder", [](const fs::path& to) { fs::create_directory(to); }},
      {"a link to a file", [](const fs::path& to) { fs::create_symlink(to.parent_path() / "other", to); }},
      {"a dangling link", [](const fs::path& to) { fs::create_symlink(to.parent_path() / "absent", to); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    support::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::write_text(dir / "mine", "mine");
    test::write_text(dir / "other", "other");
    c.plant(dir / "target");
    const auto before = test::files_in(dir.path());
    EXPECT_EQ(rename_no_replace(fd.get(), "mine", fd.get(), "target"), EEXIST);
    EXPECT_EQ(test::files_in(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir / "absent"));
  }

  test::TempDir dir;
  support::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  test::write_text(dir / "mine", "mine");
  EXPECT_EQ(rename_no_replace(fd.get(), "mine", fd.get(), "target"), 0);
  EXPECT_EQ(test::files_in(dir.path()), (std::map<std::string, std::string>{{"target", "mine"}}));
  EXPECT_EQ(rename_no_replace(fd.get(), "mine", fd.get(), "again"), ENOENT);
  return static_cast<int>(std::size(cases)) + 2;
}

TEST(RenameNoReplace, never_replaces_what_has_the_name) {
  expect_renames_never_replace();
}

// A file system without the one-step rename that refuses to replace answers one of these; the
// name is then looked at before a plain rename, and the promise holds all the same.
TEST(RenameNoReplace, without_the_one_step_rename_never_replaces_what_has_the_name_either) {
  struct Unhook {
    ~Unhook() { on_rename_ForTesting({}); }
  } unhook;
  for (const int refusal : {EINVAL, ENOSYS, ENOTSUP}) {
    SCOPED_TRACE(std::strerror(refusal));
    int asked = 0;
    on_rename_ForTesting([&](const std::string&, const std::string&) -> std::optional<int> {
      ++asked;
      return refusal;
    });
    const int renames = expect_renames_never_replace();
    // Each rename was refused in one step first, so each went the long way round.
    EXPECT_EQ(asked, renames);
  }
}

}  // namespace
}  // namespace hub::trust
