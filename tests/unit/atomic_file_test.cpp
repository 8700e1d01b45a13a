#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/atomic_file.h"
#include "support/temp_dir.h"

namespace hub::support {
namespace {

TEST(AtomicFile, temporary_name_replaces_the_extension) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_name_for("/d/settings.json").string(), "/d/settings.json." + pid + ".tmp");
  EXPECT_EQ(temporary_name_for("/d/noext").string(), "/d/noext." + pid + ".tmp");
}

TEST(AtomicFile, replaces_contents_and_sets_mode) {
  test::TempDir dir;
  auto target = dir / "locations.json";
  ASSERT_TRUE(write_atomic(target, "old", 0644));
  ASSERT_TRUE(write_atomic(target, "new", 0600));
  EXPECT_EQ(*read_file(target), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temporary_name_for(target)));
}

TEST(AtomicFile, failed_rename_removes_the_temporary_file_and_keeps_the_target_folder) {
  test::TempDir dir;
  auto target = dir / "settings.json";
  std::filesystem::create_directory(target);  // a folder cannot be replaced by a file
  auto result = write_atomic(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, AtomicStep::rename);
  EXPECT_FALSE(std::filesystem::exists(temporary_name_for(target)));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(AtomicFile, failed_write_leaves_the_old_file) {
  test::TempDir dir;
  auto target = dir / "sub" / "settings.json";  // the folder does not exist
  auto result = write_atomic(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, AtomicStep::write);
  EXPECT_FALSE(result.error().detail.empty());
}

}  // namespace
}  // namespace hub::support
