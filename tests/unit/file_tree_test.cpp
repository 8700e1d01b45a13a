// Removing whole trees and bringing their bits down to the umask, never through a link.

#include "support/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::support {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

UniqueFd open_folder(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A tree with links that lead out of it, to a folder and to a file whose bits are wide open.
struct Tree {
  test::TempDir dir;
  fs::path top = dir / "tree";
  fs::path outside = dir / "outside";

  Tree() {
    test::write_text(top / "a/b/file", "f");
    test::write_text(outside / "kept", "k");
    ::chmod((outside / "kept").c_str(), 0777);
    fs::create_directory_symlink(outside, top / "a/to-folder");
    fs::create_symlink(outside / "kept", top / "a/b/to-file");
  }
};

TEST(FileTree, removal_takes_links_away_and_never_what_they_lead_to) {
  Tree tree;
  const UniqueFd parent = open_folder(tree.dir.path());
  ASSERT_TRUE(parent.is_open());
  EXPECT_EQ(remove_tree_at(parent.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(tree.top));
  EXPECT_EQ(test::files_in(tree.outside), (std::map<std::string, std::string>{{"kept", "k"}}));
  // Nothing there is no failure; a link at the top is removed itself.
  EXPECT_EQ(remove_tree_at(parent.get(), "tree"), 0);
  fs::create_directory_symlink(tree.outside, tree.top);
  EXPECT_EQ(remove_tree_at(parent.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.top)));
  EXPECT_TRUE(fs::exists(tree.outside / "kept"));
}

// Another account's entry inside a tree (one that account could put there because a folder was
// left open to everyone) is neither removed nor entered, though the user could unlink it: a folder
// of that account's and the files in it, a file, a link. The rest of the tree goes.
TEST(FileTree, removal_never_takes_or_enters_another_accounts_entry) {
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& top)> plant;  // answers the entry of the other account
  } cases[] = {
      {"a folder",
       [](const fs::path& top) {
         test::write_text(top / "a/theirs/file", "theirs");
         return top / "a/theirs";
       }},
      {"a file",
       [](const fs::path& top) {
         test::write_text(top / "a/theirs", "theirs");
         return top / "a/theirs";
       }},
      {"a link",
       [](const fs::path& top) {
         fs::create_symlink("nowhere", top / "a/theirs");
         return top / "a/theirs";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree;
    ::chmod((tree.top / "a").c_str(), 0777);
    const fs::path theirs = c.plant(tree.top);
    ASSERT_EQ(::lchown(theirs.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
    const UniqueFd parent = open_folder(tree.dir.path());
    ASSERT_TRUE(parent.is_open());
    EXPECT_EQ(remove_tree_at(parent.get(), "tree"), EPERM);
    EXPECT_TRUE(fs::exists(fs::symlink_status(theirs)));
    if (fs::is_directory(fs::symlink_status(theirs))) {
      EXPECT_EQ(test::read_text(theirs / "file"), "theirs");
    }
    EXPECT_FALSE(fs::exists(tree.top / "a/b"));
  }
}

TEST(FileTree, a_user_removes_folders_that_keep_even_their_owner_out) {
  test::TempDir dir;
  for (const char* folder : {"open", "read-only", "closed"}) test::write_text(dir / "tree" / folder / "f", "x");
  ::chmod((dir / "tree/read-only").c_str(), 0555);
  ::chmod((dir / "tree/closed").c_str(), 0);
  ::chmod((dir / "tree").c_str(), 0555);
  ASSERT_TRUE(test::chown_tree(dir.path(), test::kUnprivileged, test::kUnprivileged));
  const int status = test::as_unprivileged_user([&] {
    const UniqueFd parent = open_folder(dir.path());
    return parent.is_open() && remove_tree_at(parent.get(), "tree") == 0 ? 0 : 1;
  });
  ASSERT_NE(status, 100) << "could not drop privileges";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// Another account's entry is found wherever it lies in a tree, as the entry itself: a link of the
// user's that leads to such an entry is not one, a link of that account's is, and that account's
// folder is named, never entered.
TEST(FileTree, another_accounts_entry_is_found_at_any_depth_and_never_through_a_link) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& top)> make;  // makes another account's entry below `top`
    const char* found;                              // where it is found, below the tree's folder
  };
  auto theirs = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  };
  const Case cases[] = {
      {"nothing of theirs", [](const fs::path&) {}, ""},
      {"a file deep down",
       [&](const fs::path& top) {
         test::write_text(top / "a/b/c/theirs", "t");
         theirs(top / "a/b/c/theirs");
       },
       "tree/a/b/c/theirs"},
      {"a link of theirs",
       [&](const fs::path& top) {
         fs::create_symlink("b/file", top / "a/their-link");
         theirs(top / "a/their-link");
       },
       "tree/a/their-link"},
      {"a folder of theirs, holding a file of theirs",
       [&](const fs::path& top) {
         test::write_text(top / "a/their-folder/inner", "t");
         theirs(top / "a/their-folder/inner");
         theirs(top / "a/their-folder");
       },
       "tree/a/their-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree;
    // The links lead to another account's file and folder, and are the user's.
    theirs(tree.outside / "kept");
    theirs(tree.outside);
    c.make(tree.top);
    const UniqueFd parent = open_folder(tree.dir.path());
    fs::path found;
    EXPECT_EQ(find_foreign_entry(parent.get(), "tree", found), 0);
    EXPECT_EQ(found, fs::path(c.found));
  }
  // Nothing at the name holds nothing.
  test::TempDir empty;
  const UniqueFd parent = open_folder(empty.path());
  fs::path found;
  EXPECT_EQ(find_foreign_entry(parent.get(), "missing", found), 0);
  EXPECT_TRUE(found.empty());
}

TEST(FileTree, bits_come_down_to_the_umask_and_links_lead_nowhere) {
  const mode_t saved = ::umask(027);
  EXPECT_EQ(process_umask(), 027u);
  Tree tree;
  ::chmod((tree.top / "a/b/file").c_str(), 04777);
  ::chmod((tree.top / "a/b").c_str(), 0777);
  ::chmod((tree.top / "a").c_str(), 0555);
  ::chmod(tree.outside.c_str(), 0777);
  const UniqueFd dir = open_folder(tree.dir.path());
  EXPECT_EQ(apply_umask_below_at(dir.get(), "tree"), 0);
  EXPECT_EQ(mode_of(tree.top / "a/b/file"), 0750u);
  EXPECT_EQ(mode_of(tree.top / "a/b"), 0750u);
  EXPECT_EQ(mode_of(tree.top / "a"), 0550u);  // bits are only ever taken away
  EXPECT_EQ(mode_of(tree.outside / "kept"), 0777u);
  EXPECT_EQ(mode_of(tree.outside), 0777u);
  ::umask(saved);
  EXPECT_EQ(created_mode(04777), 0777u & ~saved);
}

}  // namespace
}  // namespace hub::support
