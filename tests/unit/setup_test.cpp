#include "app/setup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <vector>

#include "build_config.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace hub::app {
using shell::AppContext;
namespace {

TEST(Watchdog, warns_once_when_the_page_never_reported) {
  test::TempDir home;
  test::FakePlatform fake(home.path());
  auto platform = fake.platform();
  AppContext context(platform);
  testing::internal::CaptureStderr();
  watch_for_a_dead_ui(context, std::chrono::milliseconds(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[hub] The interface has not loaded after six seconds.\n"
            "[hub] The bundled interface failed to start \xE2\x80\x94 check the content-security policy in "
            "config/app_config.h.\n");

  context.alive.value = true;
  testing::internal::CaptureStderr();
  watch_for_a_dead_ui(context, std::chrono::milliseconds(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The window closed before the six seconds were over: the watchdog ends at once, silent, so that
// the process can end without waiting for it.
TEST(Watchdog, ends_at_once_and_silent_when_the_application_quits) {
  test::TempDir home;
  test::FakePlatform fake(home.path());
  auto platform = fake.platform();
  AppContext context(platform);
  testing::internal::CaptureStderr();
  auto watching = std::async(std::launch::async, [&] { watch_for_a_dead_ui(context, std::chrono::hours(1)); });
  context.quitting.raise();
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Setup, registers_auth_and_only_logs_a_failed_locations_file) {
  test::TempDir home;
  test::FakePlatform fake(home.path());
  // A file where the maker's folder should be: locations.json cannot be written.
  std::filesystem::create_directories(home / "Library/Application Support");
  std::ofstream(home / "Library/Application Support/KAVRO Labs") << "in the way";
  auto platform = fake.platform();
  AppContext context(platform);
  // The watchdog is kept, not started: a thread of its own would outlive this test and read the
  // context after it is gone.
  std::vector<std::function<void()>> started;
  testing::internal::CaptureStderr();
  auto result = setup_shell(context, [&started](std::function<void()> job) { started.push_back(std::move(job)); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_TRUE(context.auth);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(context.alive.value);
  EXPECT_TRUE(err.starts_with("[hub] could not record the content locations: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// A data folder that every account may change holds settings that are not the user's: the start
// publishes nothing over the folders the user chose, and says why in one line that names it.
TEST(Setup, publishes_nothing_while_the_data_folder_cannot_be_trusted) {
  test::TempDir home;
  test::FakePlatform fake(home.path());
  const auto data = home / "Library/Application Support" / build::kAppIdentifier;
  const auto locations = home / "Library/Application Support/KAVRO Labs/locations.json";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(locations.parent_path());
  std::ofstream(data / "settings.json") << R"({"content_dir":"/Users/a/MyContent"})";
  std::ofstream(locations) << "names /Users/a/MyContent";
  std::filesystem::permissions(data, std::filesystem::perms::all);
  auto platform = fake.platform();
  AppContext context(platform);
  std::vector<std::function<void()>> started;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_shell(context, [&started](std::function<void()> job) { started.push_back(std::move(job)); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hub] could not record the content locations: " + data.string() +
                     " can be changed by other accounts on this computer, so the Hub does not trust the records it "
                     "keeps there. Nothing was changed. To go on, take away the other accounts' write permission on "
                     "that folder.\n");
  std::ifstream in(locations);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "names /Users/a/MyContent");
}

TEST(Setup, starts_the_recovery_of_what_an_earlier_run_left_behind) {
  test::TempDir home;
  test::FakePlatform fake(home.path());
  auto platform = fake.platform();
  AppContext context(platform);
  // The package workspace of a run that has ended: a child of this test, waited for.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto workspaces = home / "Library/Caches" / build::kAppIdentifier / "package-workspaces";
  const auto stale = workspaces / ("open-" + std::to_string(ended) + "-0");
  const auto live = workspaces / ("open-" + std::to_string(::getppid()) + "-0");
  std::filesystem::create_directories(stale / "Payload");
  std::filesystem::create_directories(live);
  std::vector<std::function<void()>> started;
  ASSERT_TRUE(setup_shell(context, [&started](std::function<void()> job) { started.push_back(std::move(job)); }));
  ASSERT_EQ(started.size(), 2u);
  started[1]();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
}  // namespace hub::app
