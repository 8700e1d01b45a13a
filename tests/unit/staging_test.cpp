// The staging folder, the registry of running partial files and the stale-partial sweep.

#include "staging/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace hub::staging {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets a file's (or link's own) modification time exactly.
void set_mtime(const fs::path& path, Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0) << path;
}

fs::path touch(const fs::path& path) {
  std::ofstream(path) << "x";
  return path;
}

TEST(StagingDir, is_created_with_its_parents_and_restricted_to_the_owner) {
  test::TempDir home;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  auto dir = staging_dir(env);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() / "Library/Caches/com.kavrolabs.hub/staging");
  EXPECT_EQ(mode_of(*dir), 0700u);

  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(staging_dir(env));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(StagingDir, a_file_in_the_way_is_an_internal_failure) {
  test::TempDir home;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  fs::create_directories(home / "Library/Caches");
  touch(home / "Library/Caches/com.kavrolabs.hub");
  auto dir = staging_dir(env);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ErrorKind::internal);
  EXPECT_TRUE(dir.error().message().starts_with("Something went wrong: could not create " +
                                                (home / "Library/Caches/com.kavrolabs.hub/staging").string() + ": "))
      << dir.error().message();
}

TEST(Restrict, sets_0700_through_a_link_and_reports_a_missing_path) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  ::chmod((dir / "real").c_str(), 0777);
  ASSERT_TRUE(restrict(dir / "link"));
  EXPECT_EQ(mode_of(dir / "real"), 0700u);

  auto missing = restrict(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Something went wrong: could not lock down " + (dir / "missing").string() + ": No such file or directory");
}

TEST(Hex, lower_case_high_half_first) {
  const std::array<uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(bytes), "00abff");
  EXPECT_EQ(hex({}), "");
}

TEST(ActivePartial, registers_until_released) {
  const fs::path a = "/staging/a.1.0.partial";
  {
    ActivePartial guard(a);
    auto registered = active_partials_for_testing();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), a), 1);
    ActivePartial moved(std::move(guard));
    registered = active_partials_for_testing();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), a), 1);
  }
  auto after = active_partials_for_testing();
  EXPECT_EQ(std::count(after.begin(), after.end(), a), 0);
}

TEST(SweepPartials, the_age_boundary_is_one_hour_exclusive) {
  test::TempDir dir;
  const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000)) + std::chrono::nanoseconds(500);
  struct Case {
    const char* name;
    Clock::duration age;
    bool removed;
  };
  const Case cases[] = {
      {"exactly.1.0.partial", std::chrono::seconds(3600), false},
      {"just-over.1.1.partial", std::chrono::seconds(3600) + std::chrono::nanoseconds(1), true},
      {"old.1.2.partial", std::chrono::hours(30), true},
      {"fresh.1.3.partial", std::chrono::seconds(10), false},
      {"future.1.4.partial", -std::chrono::hours(2), false},
  };
  for (const auto& c : cases) set_mtime(touch(dir / c.name), now - c.age);
  sweep_partials_at(dir.path(), now);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
}

TEST(SweepPartials, only_stale_partial_files_go) {
  test::TempDir dir;
  const auto old = Clock::now() - std::chrono::hours(5);
  const std::string staged(64, 'a');
  const char* kept[] = {"upper.1.0.PARTIAL", ".partial", "notes.txt", "partial", "a.partial.tmp"};
  for (auto name : kept) set_mtime(touch(dir / name), old);
  set_mtime(touch(dir / (staged + ".pkg")), old);
  fs::create_directory(dir / "folder.partial");
  set_mtime(dir / "folder.partial", old);
  set_mtime(touch(dir / "z.9.9.partial"), old);
  // A link is judged by its own time and removed as a link; its fresh target stays.
  touch(dir / "target.partial");
  fs::create_symlink(dir / "target.partial", dir / "link.partial");
  set_mtime(dir / "link.partial", old);
  // Subfolders are not entered.
  fs::create_directory(dir / "sub");
  set_mtime(touch(dir / "sub/deep.1.0.partial"), old);

  sweep_partials(dir.path());

  for (auto name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / (staged + ".pkg")));
  EXPECT_TRUE(fs::is_directory(dir / "folder.partial"));
  EXPECT_FALSE(fs::exists(dir / "z.9.9.partial"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link.partial")));
  EXPECT_TRUE(fs::exists(dir / "target.partial"));
  EXPECT_TRUE(fs::exists(dir / "sub/deep.1.0.partial"));
}

TEST(SweepPartials, a_registered_partial_survives_whatever_its_age) {
  test::TempDir dir;
  const auto old = Clock::now() - std::chrono::hours(3);
  auto running = touch(dir / "kavro.42.0.partial");
  auto dead = touch(dir / "kavro.41.0.partial");
  set_mtime(running, old);
  set_mtime(dead, old);
  {
    // Registered under another spelling of the same path.
    ActivePartial guard(fs::path(dir.path().string() + "//./kavro.42.0.partial"));
    sweep_partials(dir.path());
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(dead));
  }
  sweep_partials(dir.path());
  EXPECT_FALSE(fs::exists(running));
}

TEST(SweepPartials, a_missing_folder_is_no_failure) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "Caches" / "staging";
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(sweep_partials(missing));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sweep only reads: making the folder is staging_dir's job.
  EXPECT_FALSE(fs::exists(dir.path() / "Caches"));
}

}  // namespace
}  // namespace hub::staging
