// The code-signature check of plug-in bundles when the signature tool never answers: it is stopped
// at its time limit, and the install says so instead of calling the plug-in unsigned.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "install/journal.h"
#include "install/plugins.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/temp_dir.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

// A check that ran out of time has judged nothing: the bundle is not refused as unsigned, the user
// is told to try again, and neither plug-in folder changes.
TEST(CodesignCheck, a_check_that_never_answers_is_stopped_at_its_limit_and_nothing_is_installed) {
  test::TempDir home;
  test::TempDir work;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  const fs::path vst3_dir = home.path() / "Library/Audio/Plug-Ins/VST3";
  const fs::path au_dir = home.path() / "Library/Audio/Plug-Ins/Components";
  // An earlier copy of the plug-in, which the install would replace.
  test::write_text(vst3_dir / "Kavro.vst3/Contents/MacOS/Kavro", "binary of 2.4.0");
  fs::create_directories(au_dir);
  const auto before = test::files_in(home.path());

  const fs::path bundle = work / "package/Kavro.vst3";
  test::write_text(bundle / "Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "<key>CFBundleIdentifier</key><string>com.kavrolabs.kavro</string>\n"
                   "<key>CFBundleShortVersionString</key><string>2.4.1</string>\n</dict>\n</plist>\n");
  test::write_text(bundle / "Contents/MacOS/Kavro", "binary of 2.4.1");

  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  tools.codesign = work / "codesign";
  test::write_text(tools.codesign, "#!/bin/bash\nexec sleep 60\n");
  fs::permissions(tools.codesign, fs::perms::owner_all);

  struct Unlimit {
    ~Unlimit() { set_codesign_time_limit_ForTesting(std::chrono::milliseconds(0)); }
  } unlimit;
  // Only the tool that must be stopped gets a short limit; the stopping itself is given half a
  // minute, as a busy machine may be slow to end a process and collect what it wrote.
  constexpr std::chrono::milliseconds kLimit(300);
  set_codesign_time_limit_ForTesting(kLimit);
  auto installed = std::async(std::launch::async, [&] {
    Journal journal = Journal::in_memory_ForTesting();
    return test::settled(
        journal, install_plugin(Services{env, tools}, settings::Settings{}, {bundle}, {}, "kavro", "2.4.1", journal));
  });
  ASSERT_EQ(installed.wait_for(kLimit + std::chrono::seconds(30)), std::future_status::ready)
      << "the signature tool was not stopped";
  const auto answer = installed.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "The check of this plug-in did not finish within 0.3 seconds, so it was stopped. Nothing was installed; "
            "try again.");
  EXPECT_EQ(kind_name(answer.error().kind()), std::string_view("internal"));
  EXPECT_EQ(test::files_in(home.path()), before);
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_TRUE(test::names_in(au_dir).empty());
}

}  // namespace
}  // namespace hub::install
