// A file's status as the install journal reads it: the same numbers and times the system's own
// status gives, never what a link points to, never a wait on a pipe, and a birth time or generation
// that a later entry handed the same number does not share.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_status.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;

FileTime time_of(const struct timespec& at) {
  return FileTime{at.tv_sec, static_cast<uint32_t>(at.tv_nsec)};
}

TEST(FileStatusAt, agrees_with_the_systems_status_and_never_follows_a_link_nor_opens_a_pipe) {
  test::TempDir dir;
  test::write_text(dir / "file", "some bytes");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  for (const char* name : {"file", "folder", "link", "pipe"}) {
    SCOPED_TRACE(name);
    // A pipe opened for reading would wait for a writer; the test's limit would end it.
    FileStatus got;
    ASSERT_EQ(file_status_at(folder.get(), name, got, Origin::read), 0);
    struct stat st {};
    ASSERT_EQ(::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(got.mode, st.st_mode);
    EXPECT_EQ(got.device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(got.inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(got.size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(got.modified, time_of(st.st_mtim));
    EXPECT_EQ(got.changed, time_of(st.st_ctim));
    // Asked only of what is opened for it: a regular file or a folder.
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || !got.generation);
    FileStatus skipped;
    ASSERT_EQ(file_status_at(folder.get(), name, skipped, Origin::skip), 0);
    EXPECT_FALSE(skipped.generation);
    EXPECT_EQ(skipped.born, got.born);
  }
  FileStatus missing;
  EXPECT_EQ(file_status_at(folder.get(), "missing", missing, Origin::read), ENOENT);
}

// The file system hands a freed number to a later entry (this one usually does at once): the
// birth time or the generation, where it keeps either, tells the two apart.
TEST(FileStatusAt, a_later_entry_handed_a_freed_number_is_told_apart) {
  test::TempDir dir;
  support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  fs::create_directory(dir / "parked");
  for (const bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "folders" : "files");
    const auto make = [&] {
      if (as_folder) {
        fs::create_directory(dir / "entry");
      } else {
        test::write_text(dir / "entry", "x");
      }
    };
    make();
    FileStatus first;
    ASSERT_EQ(file_status_at(folder.get(), "entry", first, Origin::read), 0);
    if (!first.born && !first.generation) {
      GTEST_SKIP() << "this file system keeps neither a birth time nor a generation";
    }
    fs::remove(dir / "entry");
    bool handed = false;
    for (int i = 0; i < 5000 && !handed; ++i) {
      make();
      FileStatus later;
      ASSERT_EQ(file_status_at(folder.get(), "entry", later, Origin::read), 0);
      if (later.inode != first.inode) {
        fs::rename(dir / "entry", dir / "parked" / fmt::format("{}-{}", as_folder ? "folder" : "file", i));
        continue;
      }
      handed = true;
      EXPECT_TRUE((first.born && later.born != first.born) ||
                  (first.generation && later.generation != first.generation));
    }
    if (!handed) GTEST_SKIP() << "this file system never handed the freed number to a later entry";
    fs::remove(dir / "entry");
  }
}

}  // namespace
}  // namespace hub::platform
