// Reading versions and ranking an installed version against the catalogue's latest one, and the
// update state of a product as its installed bundles tell it.

#include "updates/updates.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "install/manifest.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace hub::updates {
namespace {

namespace fs = std::filesystem;

// Turns the result of compare into its status name so that each case can be written as plain text;
// an empty optional stands for no installed version or for no release.
std::string status_of(std::optional<std::string> installed, std::optional<std::string> latest) {
  return std::string(status_name(compare(installed, latest)));
}

// The order of the rules shows in the first cases: a missing installed version gives not_installed
// even when a release exists, and a missing release gives no_release before the installed text is
// read, so "not a version" against no release is no_release, not unknown.
TEST(Updates, installed_against_latest) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> installed, latest;
    std::string status;
  };
  // 18446744073709551615 is UINT64_MAX, the largest number a part may hold; 18446744073709551616
  // is one past it, so as a core part it is unreadable, while as a pre-release identifier it is
  // compared as alphanumeric text.
  const Case cases[] = {
      // Which rule decides first.
      {none, none, "not_installed"},
      {none, "1.0.0", "not_installed"},
      {"1.0.0", none, "no_release"},
      {"not a version", none, "no_release"},
      {"1.0.0", "1.0.0", "up_to_date"},
      // Readable texts only.
      {"1.0", "1.0.0", "unknown"},
      {"1.0.0.0", "1.0.0", "unknown"},
      {"1.0.0.", "1.0.0", "unknown"},
      {"", "1.0.0", "unknown"},
      {"1.0.0", "", "unknown"},
      {"1.0.0", "1..0", "unknown"},
      {"V2.0.0", "2.0.0", "unknown"},
      {"vv2.0.0", "2.0.0", "unknown"},
      {"1.0.0+build", "1.0.0", "unknown"},
      {"1.0.0-", "1.0.0", "unknown"},
      {"1.0.0-a..b", "1.0.0", "unknown"},
      {"1.0.0-a.", "1.0.0", "unknown"},
      {"-1.0.0", "1.0.0", "unknown"},
      {"1.-0.0", "1.0.0", "unknown"},
      {"1.+.0", "1.0.0", "unknown"},
      {"1.0 .0", "1.0.0", "unknown"},
      {"1.0.0x", "1.0.0", "unknown"},
      {"\u0661.0.0", "1.0.0", "unknown"},  // an Arabic-Indic digit is not an ASCII digit
      {"18446744073709551616.0.0", "1.0.0", "unknown"},
      {"1.0.99999999999999999999", "1.0.0", "unknown"},
      // Trimming: Unicode white space, one lower-case v.
      {" \t v2.0.0 \n", "2.0.0", "up_to_date"},
      {"\u00a0\u20032.0.0\u3000", "2.0.1", "update_available"},
      {"v2.0.0", "v2.0.1", "update_available"},
      // Numbers, not text; leading zeros and "+" allowed.
      {"1.2.3", "1.2.10", "update_available"},
      {"1.3.0", "1.2.9", "up_to_date"},
      {"2.0.0", "1.9.9", "up_to_date"},
      {"01.2.3", "1.2.3", "up_to_date"},
      {"+1.2.3", "1.2.3", "up_to_date"},
      {"1.2.3", "1.+2.4", "update_available"},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", "up_to_date"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0", "update_available"},
      // A release ranks above its own pre-releases.
      {"1.0.0-beta", "1.0.0", "update_available"},
      {"1.0.0", "1.0.0-beta", "up_to_date"},
      {"1.0.0-rc.1", "1.0.1-alpha", "update_available"},
      // Pre-release identifiers.
      {"1.0.0-alpha", "1.0.0-alpha.1", "update_available"},
      {"1.0.0-alpha.1", "1.0.0-alpha", "up_to_date"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", "update_available"},
      {"1.0.0-beta.2", "1.0.0-beta.11", "update_available"},
      {"1.0.0-rc.1", "1.0.0-beta.11", "up_to_date"},
      {"1.0.0-Beta", "1.0.0-beta", "update_available"},
      {"1.0.0-beta.01", "1.0.0-beta.1", "up_to_date"},
      {"1.0.0-beta.+2", "1.0.0-beta.10", "update_available"},
      {"1.0.0-1.a", "1.0.0-1.a", "up_to_date"},
      // An over-long digit string is alphanumeric, so it ranks above every number.
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615", "up_to_date"},
      {"1.0.0-99", "1.0.0-18446744073709551616", "update_available"},
      // Bytes compare unsigned: a non-ASCII letter ranks above every ASCII one.
      {"1.0.0-z", "1.0.0-\u00e9", "update_available"},
      // "+" and blanks are ordinary characters of an identifier.
      {"1.0.0-rc.1+build", "1.0.0-rc.1+build", "up_to_date"},
      {"1.0.0-rc.1", "1.0.0-rc.1+build", "update_available"},
      {"1.0.0-rc.a b", "1.0.0-rc.a c", "update_available"},
  };
  // The streamed message writes "(none)" for a missing side, so a failing case can be told apart
  // from one given an empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.installed, c.latest), c.status)
        << "installed " << c.installed.value_or("(none)") << " against " << c.latest.value_or("(none)");
  }
}

TEST(Updates, what_a_text_reads_as) {
  // Trimming drops the blanks and one "v", "02" reads as 2, and the pre-release splits only on
  // dots, so "+build" stays inside the second identifier and "x y" keeps its blank.
  EXPECT_EQ(parse(" v1.02.3-rc.1+build.x y "), (Version{1, 2, 3, {"rc", "1+build", "x y"}}));
  EXPECT_EQ(parse("1.0.0-a-b"), (Version{1, 0, 0, {"a-b"}}));
  // A leading "+" on a part is read as a sign, so "+7" gives 7; UINT64_MAX itself is still
  // accepted.
  EXPECT_EQ(parse("18446744073709551615.0.+7"), (Version{UINT64_MAX, 0, 7, {}}));
  // A byte above 0x7F is accepted inside a pre-release identifier, but at the very start it makes
  // the whole text unreadable, as the next expectation shows.
  EXPECT_EQ(parse("1.0.0-\xff"), (Version{1, 0, 0, {"\xff"}}));
  EXPECT_EQ(parse("\xff"
                  "1.0.0"),
            std::nullopt);
}

// Each test gets its own temporary home; SetUp points HOME at it before the test body runs, and
// the tests rely on this so that the bundles and records they write are the ones update_state
// reads.
class UpdateStateTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  install::Services services{env, tools};

  void SetUp() override { env.set("HOME", home.path().string()); }

  // A plug-in bundle folder whose Info.plist names `version`.
  fs::path bundle(const std::string& name, const std::string& version) {
    // The bundle lives in the VST3 folder under the temporary home.
    const fs::path path = home.path() / "Library/Audio/Plug-Ins/VST3" / name;
    // The version the test wants the bundle to report goes in CFBundleShortVersionString.
    test::write_text(path / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.kavrolabs.kavro</string>"
                     "<key>CFBundleShortVersionString</key><string>" +
                         version + "</string></dict></plist>\n");
    return path;
  }

  void record(const fs::path& bundle_path, const std::string& version) {
    // The recorded version may differ from the bundle's own, which lets a test show which of the
    // two update_state reports.
    install::Installed installed{"kavro",
                                 install::InstallKind::plugin,
                                 {{"Kavro.vst3", "com.kavrolabs.kavro", bundle_path, install::Format::vst3}},
                                 {},
                                 version,
                                 bundle_path};
    // ASSERT_TRUE in a void helper ends only the helper, not the calling test.
    ASSERT_TRUE(test::write_records(env, {installed}));
  }

  // Answers an empty string on failure after reporting the error, so that the caller's comparison
  // fails instead of dereferencing an empty result.
  std::string state_json(const std::string& slug, std::optional<std::string> latest) {
    auto state = update_state(services, slug, latest);
    EXPECT_TRUE(state) << state.error().message();
    return state ? json::dump_compact(state->to_json()) : "";
  }
};

TEST_F(UpdateStateTest, the_installed_version_is_the_live_bundles) {
  // The record says 2.0.0 while the bundle says 2.1.0; the state reports 2.1.0.
  record(bundle("Kavro.vst3", "2.1.0"), "2.0.0");
  EXPECT_EQ(state_json("kavro", "2.1.0"),
            R"({"product_slug":"kavro","installed_version":"2.1.0","latest_version":"2.1.0","status":"up_to_date"})");
  // The latest version comes back exactly as given, untrimmed.
  EXPECT_EQ(
      state_json("kavro", " v2.2.0 "),
      R"({"product_slug":"kavro","installed_version":"2.1.0","latest_version":" v2.2.0 ","status":"update_available"})");
  // With no release known, latest_version is null and the status is no_release.
  EXPECT_EQ(state_json("kavro", std::nullopt),
            R"({"product_slug":"kavro","installed_version":"2.1.0","latest_version":null,"status":"no_release"})");
}

TEST_F(UpdateStateTest, a_product_whose_bundles_are_gone_is_not_installed) {
  const fs::path path = bundle("Kavro.vst3", "2.1.0");
  record(path, "2.0.0");
  // The record stays after the bundle folder is removed, yet the product counts as not installed,
  // with a null installed version.
  fs::remove_all(path);
  EXPECT_EQ(state_json("kavro", "9.9.9"),
            R"({"product_slug":"kavro","installed_version":null,"latest_version":"9.9.9","status":"not_installed"})");
  // A slug with no record at all gives the same answer, not an error.
  EXPECT_EQ(state_json("other", "1.0.0"),
            R"({"product_slug":"other","installed_version":null,"latest_version":"1.0.0","status":"not_installed"})");
}

TEST_F(UpdateStateTest, an_unreadable_manifest_fails_the_call) {
  // A lone "{" is JSON cut short, written where the install records are kept.
  test::write_text(home.path() / "Library/Application Support" / build::kAppIdentifier / "installed.json", "{");
  auto state = update_state(services, "kavro", "1.0.0");
  // An unreadable record fails the call instead of being taken as nothing installed.
  ASSERT_FALSE(state);
  EXPECT_TRUE(
      state.error().message().starts_with("Something went wrong: The record of what is installed could not be read"))
      << state.error().message();
}

}  // namespace
}  // namespace hub::updates
