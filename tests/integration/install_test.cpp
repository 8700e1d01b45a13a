// The page's road from a download to an installed plug-in, through the command table against the
// development backend: download_product stages and verifies, install_product installs; the demo
// packages that must be refused are refused with the user's messages and change nothing.

#include <gtest/gtest.h>

#include <fstream>

#include "install/manifest.h"
#include "packages_fixture.h"
#include "support/files.h"
#include "support/json.h"

namespace hub::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChecksEmail = "checks@kavrolabs.test";
constexpr const char* kChecksPassword = "kavro-checks-2026";

class InstallTest : public PackagesFixture {
 protected:
  void SetUp() override {
    PackagesFixture::SetUp();
    sign_in(kChecksEmail, kChecksPassword);
  }

  fs::path vst3() const { return home_.path() / "Library/Audio/Plug-Ins/VST3/Kavro.vst3"; }
  fs::path au() const { return home_.path() / "Library/Audio/Plug-Ins/Components/Kavro.component"; }
};

TEST_F(InstallTest, a_downloaded_plugin_installs_into_both_folders_and_is_recorded) {
  shell::Outcome outcome = download_and_install("kavro");
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(outcome)) << message_of(outcome);
  const shell::OJson expected = {
      {"product_slug", "kavro"},
      {"kind", "plugin"},
      {"bundles",
       {{{"name", "Kavro.vst3"}, {"id", "com.kavrolabs.kavro"}, {"path", vst3().string()}, {"format", "vst3"}},
        {{"name", "Kavro.component"}, {"id", "com.kavrolabs.kavro"}, {"path", au().string()}, {"format", "au"}}}},
      {"files", shell::OJson::array()},
      {"version", "2.4.1"},
      {"path", vst3().string()}};
  EXPECT_EQ(json::dump_compact(std::get<shell::OJson>(outcome)), json::dump_compact(expected));
  EXPECT_EQ(read_text(vst3() / "Contents/MacOS/Kavro").find("demo plug-in binary of Kavro 2.4.1"), 5u);
  EXPECT_TRUE(fs::is_regular_file(au() / "Contents/Info.plist"));
  EXPECT_EQ(read_text(manifest_file()), json::dump_pretty(shell::OJson::array({expected})));
}

TEST_F(InstallTest, packages_whose_bundles_fail_the_checks_are_refused_end_to_end) {
  const std::string not_signed =
      "That plug-in is not signed by KAVRO Labs, or has been altered since it was. Nothing was installed.";
  for (const char* slug : {"kavro_foreign_bundles", "kavro_altered_bundles"}) {
    shell::Outcome outcome = download_and_install(slug);
    ASSERT_TRUE(std::holds_alternative<HubError>(outcome)) << slug << ": " << message_of(outcome);
    EXPECT_EQ(std::get<HubError>(outcome), HubError::make(ErrorKind::untrusted, not_signed)) << slug;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "Library/Audio"));
  EXPECT_FALSE(fs::exists(manifest_file()));

  // Bundles with another maker's identifier do not replace the installed Kavro.
  shell::Outcome kavro = download_and_install("kavro");
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(kavro)) << message_of(kavro);
  const std::string manifest_before = read_text(manifest_file());
  shell::Outcome foreign = download_and_install("kavro_foreign_identifier");
  ASSERT_TRUE(std::holds_alternative<HubError>(foreign)) << message_of(foreign);
  // Both targets are taken; the VST3 folder, placed first, is the one named.
  EXPECT_EQ(std::get<HubError>(foreign),
            HubError::make(ErrorKind::untrusted,
                           "There is already a different plug-in called Kavro.vst3 in your VST3 folder. Nothing was "
                           "changed \u2014 please move it aside first."));
  EXPECT_EQ(read_text(manifest_file()), manifest_before);
  auto records = install::manifest(fake_.env);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().bundles.front().id, "com.kavrolabs.kavro");
}

}  // namespace
}  // namespace hub::test
