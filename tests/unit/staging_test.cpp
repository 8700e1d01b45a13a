// The staging folder, the registry of running partial files and the stale-partial sweep.

#include "staging/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <string>

#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace hub::staging {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Only the permission bits survive the 07777 mask, so the result compares directly with 0700 or
// 0755. A failed stat is recorded as a test failure, and the zeroed struct then gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets a file's (or link's own) modification time exactly.
void set_mtime(const fs::path& path, Clock::time_point when) {
  // The time point becomes whole nanoseconds since the epoch, split below into seconds and
  // remainder: 1,800,000,000 s plus 500 ns gives {1800000000, 500}.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // UTIME_OMIT in the first slot leaves the access time untouched, so only the modification time
  // changes.
  std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{ns / 1'000'000'000, ns % 1'000'000'000}};
  // AT_SYMLINK_NOFOLLOW ages a link itself rather than its target. A failed ASSERT here ends only
  // this helper, not the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes one byte so the file exists as a regular file, and returns the path so the call can be
// passed straight to set_mtime.
fs::path touch(const fs::path& path) {
  std::ofstream(path) << "x";
  return path;
}

// The whole chain of folders is built under the HOME the environment gives. A second call on the
// existing folder must tighten loosened bits back to 0700, so the bits are enforced on every call
// and not only at creation.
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

// A regular file where a folder of the chain must go makes creation fail. Only the start of the
// message is fixed, because the reason after the last colon comes from the system.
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

// The chosen folder comes from settings. open_staging reports it as spelled, through the link,
// while the chmod lands on the folder the link leads to and turns 0755 into 0700.
TEST(StagingDir, a_chosen_folder_behind_a_link_is_restricted_where_the_link_leads) {
  test::TempDir home;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  fs::create_directory(home / "real");
  ::chmod((home / "real").c_str(), 0755);
  fs::create_directory_symlink(home / "real", home / "link");
  ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) { s.download_dir = (home / "link").string(); }));
  auto staged = open_staging(env, "download");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->path, home / "link");
  EXPECT_EQ(mode_of(home / "real"), 0700u);
}

// A chosen folder of root's is trusted, but the user cannot set its bits: the failure names the
// folder and says why, and the folder is left as it was.
TEST(StagingDir, a_folder_the_user_cannot_lock_down_is_an_internal_failure_naming_it) {
  test::TempDir top;
  // The top folder must be traversable by the unprivileged user, or it could reach neither its
  // home nor the chosen folder.
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path home = top / "home";
  const fs::path chosen = top / "roots";
  fs::create_directory(home);
  // The unprivileged user owns its home, so its settings can be saved. The chosen folder stays
  // with the test's own user, so the unprivileged user's chmod on it is refused.
  ASSERT_EQ(::chown(home.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  fs::create_directory(chosen);
  ASSERT_EQ(::chmod(chosen.c_str(), 0755), 0);
  // Each way the lambda can end yields a different string, so the single comparison below also
  // shows which step failed: saving, opening, or the refusal's kind and message.
  const std::string message = test::answer_as_user(test::kUnprivileged, [&]() -> std::string {
    test::FakeEnvironment env;
    env.set("HOME", home.string());
    auto saved = settings::update(env, [&](settings::Settings& s) { s.download_dir = chosen.string(); });
    if (!saved) return "not saved: " + saved.error().message();
    auto staged = open_staging(env, "download");
    if (staged) return "opened";
    return std::string(kind_name(staged.error().kind())) + ": " + staged.error().message();
  });
  EXPECT_EQ(message,
            "internal: Something went wrong: could not lock down " + chosen.string() + ": Operation not permitted");
  EXPECT_EQ(mode_of(chosen), 0755u);
}

// Each byte becomes two lower-case digits, high four bits first, so 0xAB gives "ab" and three
// bytes give six characters. An empty span gives an empty string.
TEST(Hex, lower_case_high_half_first) {
  const std::array<uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(bytes), "00abff");
  EXPECT_EQ(hex({}), "");
}

// The file need not exist to be registered. A move hands the registration over instead of
// duplicating it, so the count stays at one while both objects live. It drops to zero once both
// are destroyed at the end of the block.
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

// The staging folder as a download opens it for its sweep, in a home folder of its own.
class SweepPartials : public ::testing::Test {
 protected:
  // If opening fails, the ASSERT ends SetUp and the test body does not run.
  void SetUp() override {
    env.set("HOME", home.path().string());
    auto opened = open_staging(env, "download");
    ASSERT_TRUE(opened) << opened.error().message();
    staging = std::move(*opened);
  }

  test::TempDir home;
  test::FakeEnvironment env;
  Folder staging;
  // The reference stays bound to the member, so it reads the path that SetUp moves into staging.
  const fs::path& dir = staging.path;
};

TEST_F(SweepPartials, the_age_boundary_is_one_hour_exclusive) {
  // The 500 ns make the fraction of a second count. A file exactly 3600 s old is kept, and one a
  // nanosecond older goes, so only an age strictly over an hour is stale. A time two hours ahead
  // gives a negative age and is kept.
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
  // Each file is aged against the same now the sweep receives, so the ages are exact whatever the
  // real clock does.
  for (const auto& c : cases) set_mtime(touch(dir / c.name), now - c.age);
  sweep_partials_in(staging, now);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
}

TEST_F(SweepPartials, only_stale_partial_files_go) {
  const auto old = Clock::now() - std::chrono::hours(5);
  const std::string staged(64, 'a');
  // An upper-case suffix, a bare ".partial", a name without the dot and a suffix followed by more
  // text all stay, even when old.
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

  sweep_partials_in(staging, Clock::now());

  for (auto name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / (staged + ".pkg")));
  EXPECT_TRUE(fs::is_directory(dir / "folder.partial"));
  EXPECT_FALSE(fs::exists(dir / "z.9.9.partial"));
  // symlink_status does not follow the link, so this checks that the link itself is gone.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link.partial")));
  EXPECT_TRUE(fs::exists(dir / "target.partial"));
  EXPECT_TRUE(fs::exists(dir / "sub/deep.1.0.partial"));
}

TEST_F(SweepPartials, a_registered_partial_survives_whatever_its_age) {
  const auto old = Clock::now() - std::chrono::hours(3);
  auto running = touch(dir / "kavro.42.0.partial");
  auto dead = touch(dir / "kavro.41.0.partial");
  set_mtime(running, old);
  set_mtime(dead, old);
  {
    // Registered under another spelling of the same path.
    ActivePartial guard(fs::path(dir.string() + "//./kavro.42.0.partial"));
    // The doubled slash and "." make the sweep match registered paths by their meaning, not their
    // raw text. The unregistered file of the same age still goes.
    sweep_partials_in(staging, Clock::now());
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(dead));
  }
  // With the guard destroyed, the same old file is swept like any other.
  sweep_partials_in(staging, Clock::now());
  EXPECT_FALSE(fs::exists(running));
}

// The folder may go between the open and the sweep, as when the user clears the caches.
TEST_F(SweepPartials, a_folder_gone_since_it_was_opened_is_no_failure) {
  const fs::path caches = home / "Library/Caches";
  // The staging folder must lie under the caches folder, so removing the caches removes it too.
  ASSERT_TRUE(dir.native().starts_with(caches.native()));
  fs::remove_all(caches);
  // Capturing stderr shows that the vanished folder draws no warning, besides throwing no
  // exception.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(sweep_partials_in(staging, Clock::now()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sweep only reads: making the folder is open_staging's job.
  EXPECT_FALSE(fs::exists(caches));
}

}  // namespace
}  // namespace hub::staging
