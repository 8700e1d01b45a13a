// Installs and uninstalls on a disk that others share or that holds odd things: links planted by
// another account in a content folder on a shared drive, a pipe or a device where a property list
// should be, bundles with read-only folders, package members with set-id and world-write bits.

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "build_config.h"
#include "install/content.h"
#include "install/factory.h"
#include "install/plugins.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const fs::path kBinary = HUB_BINARY_DIR;
using test::kPackages;

// Runs `call` on a thread of its own and gives up after a minute, so that a call that blocks
// fails the test instead of hanging it.
template <typename T>
std::optional<T> within_a_minute(std::function<T()> call) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HostileDisk : public ::testing::Test, protected test::InstallHome {
 protected:
  // A content folder on a drive that other accounts can write to, and another account's files.
  fs::path shared = work.path() / "shared/Content";
  fs::path victim = work.path() / "victim";
  mode_t saved_umask = ::umask(022);

  void SetUp() override {
    fs::create_directories(shared);
    ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) { s.content_dir = shared.string(); }));
  }
  void TearDown() override { ::umask(saved_umask); }

  Result<Installed> install(const std::string& slug, const std::string& kind, const fs::path& package) {
    return install_product(lock, services(), slug, kind, stage(package));
  }

  // Another account renames the product's folder aside and leaves a link of its own into
  // someone's files.
  void plant_link_at(const fs::path& product) {
    fs::rename(product, shared / "moved");
    fs::create_directory_symlink(victim, product);
    ASSERT_EQ(::lchown(product.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  }

  // The other account's files, named as the product's files are below its folder.
  void plant_victims_files(const Files& product_files) {
    for (const auto& [rel, bytes] : product_files) test::write_text(victim / rel, "the victim's own " + rel);
  }

  // A signed package of the files in `root`, as the maker would build it.
  fs::path package_of(const fs::path& root, const std::string& name) {
    const fs::path out = work.path() / name;
    auto made = verify::run({kBinary / "tools/kavro-pkgtool",
                             {"build", "--identifier", "com.kavrolabs.test.pkg", "--version", "1.0.0", "--root",
                              root.string(), "--identity", (kBinary / "devsigning/installer").string(), out.string()}});
    EXPECT_TRUE(made && made->success) << (made ? made->text : made.error().message());
    return out;
  }

  // A plug-in bundle folder with an Info.plist of its own, for placement without a package.
  fs::path bundle_source(const std::string& name) {
    const fs::path bundle = work.path() / "source" / name;
    test::write_text(bundle / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.kavrolabs.test</string>"
                     "<key>CFBundleShortVersionString</key><string>1.0.0</string></dict></plist>\n");
    test::write_text(bundle / "Contents/MacOS/Test", "code");
    return bundle;
  }
};

TEST_F(HostileDisk, an_uninstall_through_links_planted_in_the_content_folder_leaves_the_other_files_alone) {
  auto installed = install("dust_tapes", "sample_library", kPackages / "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(installed) << installed.error().message();
  const fs::path product = shared / "dust_tapes";
  const Files product_files = test::files_in(product);

  plant_victims_files(product_files);
  const Files victims_before = test::files_in(victim);
  plant_link_at(product);
  auto refused = uninstall_product(lock, services(), "dust_tapes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            HubError::internal(product.string() + " belongs to another account, so the files the Hub put in " +
                               product.string() +
                               " were left alone. To go on, ask its owner or an administrator of this computer to "
                               "remove it. Nothing was removed."));
  EXPECT_EQ(test::files_in(victim), victims_before);
  EXPECT_EQ(test::files_in(shared / "moved"), product_files);
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});

  // A link in place of a folder inside the product's folder: the files behind it stay, the rest go.
  fs::remove(product);
  fs::remove_all(shared / "moved");
  ASSERT_TRUE(install("dust_tapes", "sample_library", kPackages / "Dust-Tapes-1.0.0.pkg"));
  fs::remove_all(product / "Samples");
  fs::create_directory_symlink(victim / "Samples", product / "Samples");
  refused = uninstall_product(lock, services(), "dust_tapes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HubError::internal((product / "Samples").string() +
                                                " now leads through a link, so the files the Hub put there were "
                                                "left alone. The Hub removed 64 files it had put in " +
                                                product.string() + "."));
  EXPECT_EQ(test::files_in(victim), victims_before);
  EXPECT_EQ(test::names_in(product), std::vector<std::string>{"Samples"});
}

TEST_F(HostileDisk, a_reinstall_through_a_link_planted_at_the_products_folder_changes_nothing) {
  ASSERT_TRUE(install("dust_tapes", "sample_library", kPackages / "Dust-Tapes-1.0.0.pkg"));
  const fs::path product = shared / "dust_tapes";
  const Files product_files = test::files_in(product);
  plant_victims_files(product_files);
  const Files victims_before = test::files_in(victim);
  plant_link_at(product);

  auto refused = install("dust_tapes", "sample_library", kPackages / "Dust-Tapes-1.0.0.pkg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            HubError::make(ErrorKind::untrusted,
                           product.string() +
                               " belongs to another account, so the Hub does not install into it. Nothing was changed. "
                               "To go on, choose another content folder in Preferences, or ask its owner or an "
                               "administrator of this computer to remove it."));
  EXPECT_EQ(test::files_in(victim), victims_before);
  EXPECT_EQ(test::files_in(shared / "moved"), product_files);
}

TEST_F(HostileDisk, a_pipe_or_a_device_in_a_bundle_never_holds_up_state_or_uninstall) {
  ASSERT_TRUE(install("kavro", "instrument", kPackages / "Kavro-2.4.1.pkg"));
  const fs::path vst3_plist = vst3 / "Kavro.vst3/Contents/Info.plist";
  const fs::path au_plist = au / "Kavro.component/Contents/Info.plist";
  fs::remove(vst3_plist);
  ASSERT_EQ(::mkfifo(vst3_plist.c_str(), 0644), 0);
  fs::remove(au_plist);
  fs::create_symlink("/dev/zero", au_plist);

  auto state = within_a_minute<Result<InstallState>>([&] { return install::state(services(), "kavro"); });
  ASSERT_TRUE(state) << "install_state did not answer";
  ASSERT_TRUE(*state);
  ASSERT_TRUE((*state)->installed);
  EXPECT_EQ((*state)->installed->version, "2.4.1");  // the recorded one: the bundle's cannot be read

  auto removed = within_a_minute<Result<void>>([&] { return uninstall_product(lock, services(), "kavro"); });
  ASSERT_TRUE(removed) << "uninstall_product did not answer";
  ASSERT_FALSE(*removed);
  EXPECT_EQ(removed->error(), HubError::internal((vst3 / "Kavro.vst3").string() +
                                                 " is no longer the plug-in the Hub installed, so it was left alone. " +
                                                 (au / "Kavro.component").string() +
                                                 " is no longer the plug-in the Hub installed, so it was left alone. "
                                                 "Nothing was removed."));
  // The lock was given back.
  auto again = within_a_minute<Result<void>>([&] { return uninstall_product(lock, services(), "kavro"); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST_F(HostileDisk, a_bundle_with_read_only_folders_is_replaced_and_removed_without_leftovers) {
  const fs::path source = bundle_source("Locked.vst3");
  fs::create_directories(source / "Contents/Resources/Locked");
  test::write_text(source / "Contents/Resources/Locked/table.bin", "table");
  ::chmod((source / "Contents/Resources/Locked").c_str(), 0555);
  ::chmod((source / "Contents/Resources").c_str(), 0555);
  const fs::path report = work.path() / "report";
  ASSERT_TRUE(test::chown_tree(home.path(), test::kUnprivileged, test::kUnprivileged));
  ASSERT_TRUE(test::chown_tree(work.path(), test::kUnprivileged, test::kUnprivileged));

  // As a user, for whom permissions hold: three installs of the bundle, then its uninstall.
  const int status = test::as_unprivileged_user([&] {
    auto note = [&](const std::string& what) {
      test::write_text(report, what);
      return 1;
    };
    auto data = settings::open_data_dir(env, trust::MissingFolders::create);
    if (!data) return note(data.error().message());
    for (int round = 1; round <= 3; ++round) {
      auto plans = plan_bundles(tools, {source}, vst3, au);
      if (!plans) return note(plans.error().message());
      Journal journal = Journal::in_memory_ForTesting();
      auto placed = test::settled(journal, place_all(tools, *plans, {}, journal));
      if (!placed) return note(fmt::format("install {}: {}", round, placed.error().message()));
      if (test::names_in(vst3) != std::vector<std::string>{"Locked.vst3"}) {
        return note(fmt::format("install {} left {}", round, fmt::join(test::names_in(vst3), ", ")));
      }
      if (auto recorded = record(
              *data, Installed{"locked", InstallKind::plugin, placed->bundles, {}, "1.0.0", placed->bundles[0].path});
          !recorded) {
        return note(recorded.error().message());
      }
    }
    if (auto removed = uninstall(services(), *data, "locked"); !removed) return note(removed.error().message());
    if (!test::names_in(vst3).empty())
      return note("the uninstall left " + fmt::format("{}", fmt::join(test::names_in(vst3), ", ")));
    return 0;
  });
  ASSERT_NE(status, 100) << "could not drop privileges";
  EXPECT_EQ(status, 0) << test::read_text(report);
}

TEST_F(HostileDisk, placed_files_take_the_users_umask_whatever_bits_the_package_gives_them) {
  // Content from a package whose members carry set-id and world-write bits.
  const fs::path root = work.path() / "payload";
  test::write_text(root / "Samples/Setuid.wav", "s");
  test::write_text(root / "Samples/Open.wav", "o");
  ::chmod((root / "Samples/Setuid.wav").c_str(), 04777);
  ::chmod((root / "Samples/Open.wav").c_str(), 0666);
  auto content = install("bits", "expansion", package_of(root, "bits.pkg"));
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(mode_of(shared / "bits/Samples/Setuid.wav"), 0755u);
  EXPECT_EQ(mode_of(shared / "bits/Samples/Open.wav"), 0644u);

  // The factory library's files, copied by the Hub itself.
  const fs::path library = work.path() / "library";
  test::write_text(library / "_merlox-library.json", "{}");
  test::write_text(library / "Wavetables/Open.wav", "w");
  ::chmod((library / "Wavetables/Open.wav").c_str(), 04777);
  Journal journal = Journal::in_memory_ForTesting();
  ASSERT_TRUE(test::settled(journal, place_factory(library, shared / "merlox_factory", {}, journal)));
  EXPECT_EQ(mode_of(shared / "merlox_factory/Wavetables/Open.wav"), 0755u);

  // A bundle, copied with its bits and then brought down to the umask: files and folders alike.
  const fs::path source = bundle_source("Bits.vst3");
  ::chmod((source / "Contents/MacOS/Test").c_str(), 04777);
  ::chmod((source / "Contents/MacOS").c_str(), 0777);
  auto plans = plan_bundles(tools, {source}, vst3, au);
  ASSERT_TRUE(plans);
  ASSERT_TRUE(test::settled(journal, place_all(tools, *plans, {}, journal)));
  EXPECT_EQ(mode_of(vst3 / "Bits.vst3/Contents/MacOS/Test"), 0755u);
  EXPECT_EQ(mode_of(vst3 / "Bits.vst3/Contents/MacOS"), 0755u);
}

}  // namespace
}  // namespace hub::install
