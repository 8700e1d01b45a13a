// reveal_staged: which arguments name a staged file, and what happens when the file is not there.

#include <gtest/gtest.h>

#include "build_config.h"
#include "download/commands.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hub::download {
namespace {

namespace fs = std::filesystem;

// The fixture gives the command a fake platform rooted in a temporary home and a command table
// holding the download commands. It also holds the path of the staging folder the command is
// expected to use, under the home's cache folder and the app identifier.
class RevealStaged : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  shell::AppContext context{platform};
  shell::CommandTable table;
  fs::path staging = home.path() / "Library/Caches" / build::kAppIdentifier / "staging";
  // 64 lowercase hexadecimal characters, the only form these tests find accepted as a staged
  // file's name.
  std::string sha = std::string(63, 'a') + "0";

  void SetUp() override { register_commands(table); }

  shell::Outcome reveal(shell::Json sha256) {
    return table.at("reveal_staged")(shell::Args("reveal_staged", {{"sha256", sha256}}), context);
  }

  static std::string error_of(const shell::Outcome& outcome) {
    const auto* error = std::get_if<HubError>(&outcome);
    return error ? error->message() : "(no error)";
  }
};

// Uppercase letters, 63 or 65 characters, a non-hex letter, a path climb and the empty text are
// all refused with the same message. None of them creates anything under the home or shows
// anything. A JSON number instead of text gives a Refusal rather than a HubError.
TEST_F(RevealStaged, only_sha256_text_names_a_staged_file) {
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", "../" + std::string(61, 'a'), std::string()}) {
    EXPECT_EQ(error_of(reveal(bad)), "Something went wrong: not a staged file") << bad;
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
  EXPECT_TRUE(fake.opener.revealed.empty());
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(reveal(64)));
}

// The staging folder is created with owner-only permissions even when the lookup then fails. A
// folder, or a link to nothing, at the expected "<sha>.pkg" name counts as a missing download, and
// nothing is revealed.
TEST_F(RevealStaged, a_missing_file_fails_after_the_staging_folder_is_made) {
  const std::string gone = "Something went wrong: that download is no longer on this computer";
  EXPECT_EQ(error_of(reveal(sha)), gone);
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directory(staging / (sha + ".pkg"));
  EXPECT_EQ(error_of(reveal(sha)), gone);
  fs::remove(staging / (sha + ".pkg"));
  fs::create_symlink(staging / "nowhere.pkg", staging / (sha + ".pkg"));
  EXPECT_EQ(error_of(reveal(sha)), gone);
  EXPECT_TRUE(fake.opener.revealed.empty());
}

// A link to a regular file is accepted. The path handed to the opener is the name inside staging,
// not the link's target. When the opener fails, its own text appears after the fixed prefix of the
// error.
TEST_F(RevealStaged, a_staged_file_is_shown_and_a_refusal_of_the_file_manager_is_reported) {
  test::write_text(staging / "elsewhere.pkg", "package");
  fs::create_symlink(staging / "elsewhere.pkg", staging / (sha + ".pkg"));  // a link to a file is followed
  const shell::Outcome shown = reveal(sha);
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(shown)) << error_of(shown);
  EXPECT_EQ(std::get<shell::OJson>(shown), nullptr);
  EXPECT_EQ(fake.opener.revealed, std::vector<fs::path>{staging / (sha + ".pkg")});

  fake.opener.fail = "no file manager answered";
  EXPECT_EQ(error_of(reveal(sha)), "Something went wrong: no file manager answered");
}

}  // namespace
}  // namespace hub::download
