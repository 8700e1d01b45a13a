// Access lists on the way to a folder the Hub installs into: the installer asks the same question
// of them as of the permission bits, as the user (an unprivileged account) runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/manifest.h"
#include "settings/settings.h"
#include "support/access_lists.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using test::kPackages;

constexpr uid_t kUser = 4242;  // with a group of the same number that no other account is in

class InstallAccessLists : public ::testing::Test, protected test::InstallHome {
 protected:
  fs::path reports = work.path() / "reports";  // where the user's process says what went wrong
  fs::path report = reports / "report";

  void SetUp() override {
    fs::create_directories(reports);
    ASSERT_EQ(::chmod(reports.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
  }

  // Installs the staged package `sha` as the user; "" when it succeeded, else what went wrong.
  std::string install_as_user(const std::string& slug, const std::string& kind, const std::string& sha) {
    fs::remove(report);
    const int status = test::as_user(kUser, [&] {
      auto installed = install_product(lock, services(), slug, kind, sha);
      if (installed) return 0;
      test::write_text(report, installed.error().message());
      return 1;
    });
    if (status == 100) return "could not change user";
    return status == 0 ? "" : test::read_text(report);
  }
};

// The folder above the content folder lets another user write through its access list: the
// install says so and writes nothing. With a mask that takes the write away, it installs.
TEST_F(InstallAccessLists, a_folder_another_user_may_write_through_its_access_list_is_not_installed_through) {
  if (const std::string why = test::access_lists_unavailable(work.path()); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = work.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(test::set_access_list(shared, "u:65534:rwx"));
  ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) {
    s.content_dir = (shared / "Content").string();
    s.plugin_dir = vst3.string();
  }));
  const std::string sha = stage(kPackages / "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(test::chown_tree(home.path(), kUser, kUser));

  EXPECT_EQ(install_as_user("dust_tapes", "sample_library", sha),
            shared.string() +
                " can be changed by other accounts on this computer, so the Hub does not install through it. Nothing "
                "was changed. To go on, take away the other accounts' write permission on that folder, or choose another "
                "content folder in Preferences.");
  EXPECT_EQ(test::names_in(shared), std::vector<std::string>{});
  EXPECT_EQ(*records(), std::vector<Installed>{});
  EXPECT_TRUE(fs::exists(staged(sha))) << "the staged package is kept";

  ASSERT_TRUE(test::set_access_list(shared, "m::r-x"));
  EXPECT_EQ(install_as_user("dust_tapes", "sample_library", sha), "");
  EXPECT_EQ(test::names_in(shared / "Content"), std::vector<std::string>{"dust_tapes"});
  ASSERT_EQ(records()->size(), 1u);
}

}  // namespace
}  // namespace hub::install
