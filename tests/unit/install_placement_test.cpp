// Placing plug-in bundles into the plug-in folders of a temporary HOME, with bundles signed by the
// development certificates and checked by the built stand-ins; a scripted cp makes copies fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>

#include "build_config.h"
#include "install/names.h"
#include "install/plugins.h"
#include "platform/open_files.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"
#include "trust/folders.h"
#include "verify/verify.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

const fs::path kBinary = HUB_BINARY_DIR;
const std::string kNotSigned =
    "That plug-in is not signed by KAVRO Labs, or has been altered since it was. Nothing was installed.";

HubError untrusted(const std::string& message) {
  return HubError::make(ErrorKind::untrusted, message);
}

class Placement : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir work;
  test::FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  fs::path vst3_dir = home.path() / "Library/Audio/Plug-Ins/VST3";
  fs::path au_dir = home.path() / "Library/Audio/Plug-Ins/Components";

  void SetUp() override { env.set("HOME", home.path().string()); }

  // A plug-in bundle at `dir`/`name`; signed by our team unless `identity` says otherwise ("" for
  // unsigned). An empty `version` leaves out the short version string.
  fs::path bundle(const fs::path& dir, const std::string& name, const std::string& id = "com.kavrolabs.kavro",
                  const std::string& version = "2.4.1", const std::string& identity = "application") {
    const fs::path root = dir / name;
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleIdentifier</key><string>" +
        id + "</string>\n";
    if (!version.empty()) plist += "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n";
    test::write_text(root / "Contents/Info.plist", plist + "</dict>\n</plist>\n");
    test::write_text(root / "Contents/MacOS/Kavro", "binary of " + name + " " + version);
    fs::permissions(root / "Contents/MacOS/Kavro", fs::perms::owner_all);
    if (!identity.empty()) {
      auto signed_ =
          verify::run({kBinary / "tools/kavro-pkgtool",
                       {"sign-bundle", "--identity", (kBinary / "devsigning" / identity).string(), root.string()}});
      EXPECT_TRUE(signed_ && signed_->success) << (signed_ ? signed_->text : signed_.error().message());
    }
    return root;
  }

  fs::path package_dir() { return work.path() / "package"; }

  // A cp that runs the system's cp unless the source's name ends in `failing_suffix`; `before`
  // is a shell line run first, with the destination in $3.
  platform::ToolPaths scripted_cp(const std::string& failing_suffix, const std::string& before = "") {
    const fs::path script = work.path() / "cp";
    test::write_text(script,
                     "#!/bin/bash\n" + before + "\ncase \"$2\" in *" + failing_suffix +
                         ") echo \"  cp: cannot create directory: No space left on device \" >&2; exit 1 ;; esac\n"
                         "exec /bin/cp \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    platform::ToolPaths scripted = tools;
    scripted.cp = script;
    return scripted;
  }

  // `chosen` are the stored choices, as an install reads them before the plug-in road runs.
  Result<Installed> install(const std::vector<fs::path>& bundles, const platform::ToolPaths* with = nullptr,
                            const settings::Settings& chosen = {}) {
    Journal journal = Journal::in_memory_ForTesting();
    return test::settled(
        journal, install_plugin(Services{env, with ? *with : tools}, chosen, bundles, {}, "kavro", "9.9.9", journal));
  }

  void expect_no_leftovers() {
    for (const auto& dir : {vst3_dir, au_dir}) {
      for (const auto& name : test::names_in(dir)) {
        EXPECT_FALSE(name.starts_with(".")) << dir / name;
      }
    }
  }
};

TEST_F(Placement, places_vst3_before_au_and_records_the_vst3_bundle) {
  const auto au = bundle(package_dir() / "Components", "Kavro.component", "com.kavrolabs.kavro", "2.4.0");
  const auto vst3 = bundle(package_dir() / "VST3", "Kavro.vst3");
  auto installed = install({au, vst3});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed,
            (Installed{"kavro",
                       InstallKind::plugin,
                       {{"Kavro.vst3", "com.kavrolabs.kavro", (vst3_dir / "Kavro.vst3").string(), Format::vst3},
                        {"Kavro.component", "com.kavrolabs.kavro", (au_dir / "Kavro.component").string(), Format::au}},
                       {},
                       "2.4.1",
                       (vst3_dir / "Kavro.vst3").string()}));
  EXPECT_EQ(test::read_text(vst3_dir / "Kavro.vst3/Contents/MacOS/Kavro"), "binary of Kavro.vst3 2.4.1");
  EXPECT_EQ(test::read_text(au_dir / "Kavro.component/Contents/MacOS/Kavro"), "binary of Kavro.component 2.4.0");
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_EQ(test::names_in(au_dir), std::vector<std::string>{"Kavro.component"});
  // The copies keep what their seal covers, executable bits included.
  auto sealed = verify::run(
      {tools.codesign,
       {"--verify", "--strict", "--deep", "-R",
        std::string("=anchor apple generic and certificate leaf[subject.OU] = \"") + build::kExpectedTeamId + "\"",
        (au_dir / "Kavro.component").string()}});
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->success) << sealed->text;
}

TEST_F(Placement, an_au_alone_is_the_records_path_and_a_missing_version_is_the_packages) {
  const auto au = bundle(package_dir(), "Kavro.component", "com.kavrolabs.kavro", "");
  auto installed = install({au});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->path, (au_dir / "Kavro.component").string());
  EXPECT_EQ(installed->version, "9.9.9");
  EXPECT_FALSE(fs::exists(vst3_dir));
}

TEST_F(Placement, an_earlier_copy_of_the_same_plugin_is_replaced) {
  bundle(vst3_dir, "Kavro.vst3", "com.kavrolabs.kavro", "2.3.0", "");
  test::write_text(vst3_dir / "Kavro.vst3/Contents/Resources/old-only.txt", "old");
  auto installed = install({bundle(package_dir(), "Kavro.vst3")});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(test::read_text(vst3_dir / "Kavro.vst3/Contents/MacOS/Kavro"), "binary of Kavro.vst3 2.4.1");
  EXPECT_FALSE(fs::exists(vst3_dir / "Kavro.vst3/Contents/Resources/old-only.txt"));
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
}

TEST_F(Placement, a_different_plugin_at_the_target_is_never_replaced) {
  const std::string refused =
      "There is already a different plug-in called Kavro.vst3 in your VST3 folder. Nothing was changed \u2014 please "
      "move it aside first.";
  const auto vst3 = bundle(package_dir(), "Kavro.vst3");
  const auto au = bundle(package_dir(), "Kavro.component");

  bundle(vst3_dir, "Kavro.vst3", "com.othermaker.kavro", "1.0", "");
  auto other = install({vst3, au});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), untrusted(refused));
  EXPECT_EQ(test::read_text(vst3_dir / "Kavro.vst3/Contents/MacOS/Kavro"), "binary of Kavro.vst3 1.0");
  EXPECT_FALSE(fs::exists(au_dir));

  // A folder without a readable Info.plist is someone else's too.
  fs::remove_all(vst3_dir / "Kavro.vst3");
  test::write_text(vst3_dir / "Kavro.vst3/readme.txt", "mine");
  auto unreadable = install({vst3, au});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), untrusted(refused));
  EXPECT_EQ(test::names_in(vst3_dir / "Kavro.vst3"), std::vector<std::string>{"readme.txt"});

  // The AU folder is checked the same way and named in the message.
  fs::remove_all(vst3_dir);
  bundle(au_dir, "Kavro.component", "com.othermaker.kavro", "1.0", "");
  auto au_refused = install({vst3, au});
  ASSERT_FALSE(au_refused);
  EXPECT_EQ(au_refused.error().message(),
            "There is already a different plug-in called Kavro.component in your AU folder. Nothing was changed "
            "\u2014 please move it aside first.");
  EXPECT_FALSE(fs::exists(vst3_dir));
}

TEST_F(Placement, bundle_names_must_have_the_published_shape) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Kavro.vst3", true},
      {"Kavro.component", true},
      {"Tidal Bass.vst3", true},
      {"K-a_v.r0.vst3", true},
      {std::string(59, 'a') + ".vst3", true},   // 64 characters
      {std::string(60, 'a') + ".vst3", false},  // 65
      {"Kavro [beta].vst3", false},
      {"Kavr\u00f6.vst3", false},
      {".Kavro.vst3", false},
      {"Kavro..vst3", false},
      {"Ka..vro.vst3", false},
      {"Kavro.VST3", false},
      {"Kavro.aaxplugin", false},
      {"Kavro\t.vst3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable_bundle_name(c.name), c.accepted) << c.name;

  // Refused while planning, before any identifier is read or folder made.
  for (const auto& c : cases) {
    if (c.accepted) continue;
    fs::create_directories(package_dir() / c.name);
    auto plans = plan_bundles(tools, {package_dir() / c.name}, vst3_dir, au_dir);
    ASSERT_FALSE(plans) << c.name;
    EXPECT_EQ(plans.error(), untrusted("That package has an unexpected shape.")) << c.name;
  }
  auto unreadable = plan_bundles(tools, {package_dir() / "Kavr\xFF.vst3"}, vst3_dir, au_dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), HubError::internal("unreadable bundle name"));
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST_F(Placement, a_package_may_hold_one_bundle_per_format_each_with_an_identifier) {
  auto two = install({bundle(package_dir(), "A.vst3"), bundle(package_dir(), "B.vst3")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), untrusted("That download contains two VST3 plug-ins (A.vst3 and B.vst3), which is not a "
                                   "shape we publish."));
  auto two_au = plan_bundles(tools, {bundle(package_dir(), "A.component"), bundle(package_dir(), "B.component")},
                             vst3_dir, au_dir);
  ASSERT_FALSE(two_au);
  EXPECT_EQ(two_au.error().message(),
            "That download contains two AU plug-ins (A.component and B.component), which is not a shape we publish.");

  const auto nameless = bundle(package_dir(), "Nameless.vst3");
  test::write_text(nameless / "Contents/Info.plist",
                   "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>  </string></dict></plist>");
  auto no_id = plan_bundles(tools, {nameless}, vst3_dir, au_dir);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), untrusted("That plug-in has no identifier."));
  EXPECT_FALSE(fs::exists(home.path() / "Library/Audio"));
}

// Of two targets that hold different plug-ins, the refusal names the one placed first (VST3), in
// whatever order the package lists its bundles.
TEST_F(Placement, of_two_taken_targets_the_refusal_names_the_vst3_one) {
  bundle(vst3_dir, "Kavro.vst3", "com.other.maker", "1.0", "");
  bundle(au_dir, "Kavro.component", "com.other.maker", "1.0", "");
  const auto au = bundle(package_dir(), "Kavro.component");
  const auto vst3 = bundle(package_dir(), "Kavro.vst3");
  for (const auto& order : {std::vector<fs::path>{au, vst3}, std::vector<fs::path>{vst3, au}}) {
    auto refused = plan_bundles(tools, order, vst3_dir, au_dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), untrusted("There is already a different plug-in called Kavro.vst3 in your VST3 folder. "
                                         "Nothing was changed \u2014 please move it aside first."));
  }
}

TEST_F(Placement, signatures_are_checked_for_every_bundle_before_any_folder_is_made) {
  const auto good = bundle(package_dir(), "Kavro.vst3");
  const auto cases = {
      bundle(package_dir() / "unsigned", "Kavro.component", "com.kavrolabs.kavro", "2.4.1", ""),
      bundle(package_dir() / "other-team", "Kavro.component", "com.kavrolabs.kavro", "2.4.1", "other-application"),
      bundle(package_dir() / "untrusted", "Kavro.component", "com.kavrolabs.kavro", "2.4.1", "rogue-application"),
  };
  for (const auto& second : cases) {
    auto refused = install({good, second});
    ASSERT_FALSE(refused) << second;
    EXPECT_EQ(refused.error(), untrusted(kNotSigned)) << second;
  }
  // Altered after signing, as the tampered demo package's bundles are.
  const auto altered = bundle(package_dir() / "altered", "Kavro.vst3");
  test::write_text(altered / "Contents/MacOS/Kavro", "patched");
  auto refused = install({altered});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), untrusted(kNotSigned));
  EXPECT_FALSE(fs::exists(home.path() / "Library"));

  platform::ToolPaths missing = tools;
  missing.codesign = work.path() / "no-codesign";
  auto not_run = install({good}, &missing);
  ASSERT_FALSE(not_run);
  EXPECT_TRUE(not_run.error().message().starts_with("Something went wrong: could not run \""))
      << not_run.error().message();
}

TEST_F(Placement, a_failed_copy_after_a_swap_puts_the_old_bundle_back) {
  bundle(vst3_dir, "Kavro.vst3", "com.kavrolabs.kavro", "2.3.0", "");
  const auto failing = scripted_cp(".component");
  auto failed = install({bundle(package_dir(), "Kavro.vst3"), bundle(package_dir(), "Kavro.component")}, &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            HubError::internal("could not copy the plug-in into place: cp: cannot create directory: No space left on "
                               "device"));
  EXPECT_EQ(test::read_text(vst3_dir / "Kavro.vst3/Contents/MacOS/Kavro"), "binary of Kavro.vst3 2.3.0");
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_EQ(test::names_in(au_dir), std::vector<std::string>{});
  expect_no_leftovers();

  // Without an earlier copy, the new VST3 bundle goes again.
  fs::remove_all(vst3_dir);
  ASSERT_FALSE(install({bundle(package_dir(), "Kavro.vst3"), bundle(package_dir(), "Kavro.component")}, &failing));
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{});

  // A copy tool that cannot be started names only why.
  platform::ToolPaths no_cp = tools;
  no_cp.cp = work.path() / "no-cp";
  auto not_run = install({bundle(package_dir(), "Kavro.vst3")}, &no_cp);
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error(), HubError::internal("could not copy: No such file or directory"));
  expect_no_leftovers();
}

// The copy tool reaches the package through this process's descriptors and writes its copy by a
// name relative to the private folder it works in; when it fails, the message names both as the
// user knows them, never by a name only this process understands.
TEST_F(Placement, a_copy_tools_failure_names_the_paths_the_user_knows) {
  bundle(package_dir(), "Kavro.vst3");
  const fs::path script = work.path() / "cp";
  test::write_text(script, "#!/bin/bash\necho \"cp: cannot read '$2' into '$3': Input/output error\" >&2\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::ToolPaths failing = tools;
  failing.cp = script;
  const support::UniqueFd package(::open(package_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(package.is_open());
  Journal journal = Journal::in_memory_ForTesting();
  auto failed = test::settled(journal, install_plugin(Services{env, failing}, settings::Settings{},
                                                      {platform::path_of_open(package.get()) / "Kavro.vst3"},
                                                      {package.get()}, "kavro", "9.9.9", journal));
  ASSERT_FALSE(failed);
  const std::string message = failed.error().message();
  EXPECT_TRUE(message.starts_with("Something went wrong: could not copy the plug-in into place: cp: cannot read '" +
                                  (package_dir() / "Kavro.vst3").string() + "' into '" +
                                  (vst3_dir / ".Kavro.vst3.incoming-").string()))
      << message;
  EXPECT_TRUE(message.ends_with("/Kavro.vst3': Input/output error")) << message;
  EXPECT_EQ(message.find("/proc/self/fd"), std::string::npos) << message;
  expect_no_leftovers();
}

TEST_F(Placement, a_plugin_that_appears_during_the_copy_is_left_alone) {
  // The scripted cp plants another maker's folder at the target, in the plug-in folder above the
  // private folder it copies in, while copying.
  const auto planting = scripted_cp(".none", "mkdir -p ../Kavro.vst3/Contents");
  auto refused = install({bundle(package_dir(), "Kavro.vst3")}, &planting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), untrusted("A different plug-in called Kavro.vst3 appeared in your VST3 folder while this "
                                       "was installing. Nothing was changed \u2014 please move it aside first."));
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_EQ(test::names_in(vst3_dir / "Kavro.vst3/Contents"), std::vector<std::string>{});
}

// The copy tool fills a folder made for it alone, whatever the umask: under the umask 002 no member
// of the user's group could add a file to the plug-in while it is copied.
TEST_F(Placement, the_copy_is_made_in_a_folder_no_other_account_can_reach) {
  const fs::path seen = work.path() / "seen";
  const auto recording = scripted_cp(".none", "stat -c %a . > '" + seen.string() + "'");
  const mode_t umask = ::umask(002);
  auto installed = install({bundle(package_dir(), "Kavro.vst3")}, &recording);
  ::umask(umask);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(test::read_text(seen), "700\n");
  expect_no_leftovers();
}

// Another account's bundle at a target is never moved, renamed or replaced, whatever rights the
// Hub runs with (here root's, which could): whether it is there when the install is planned or
// appears while the copy is made, the install is refused with its whole path and the way on, and
// that bundle stays where and as it is.
TEST_F(Placement, another_accounts_bundle_at_the_target_is_never_moved) {
  const std::string refusal = (vst3_dir / "Kavro.vst3").string() +
                              " belongs to another account, so the Hub does not replace it. Nothing was changed. To "
                              "go on, choose another plug-in folder in Preferences, or ask its owner or an "
                              "administrator of this computer to remove it.";
  // Theirs even claims the plug-in's identifier, and a newer version.
  struct Case {
    const char* label;
    std::function<void()> before;
    std::string during;  // what the copy tool does first
  } cases[] = {
      {"there when planned",
       [&] {
         bundle(vst3_dir, "Kavro.vst3", "com.kavrolabs.kavro", "6.6.6", "");
         ASSERT_TRUE(test::chown_tree(vst3_dir / "Kavro.vst3", test::kUnprivileged, test::kUnprivileged));
       },
       ""},
      {"appearing during the copy", [&] { fs::create_directories(vst3_dir); },
       "mkdir -p ../Kavro.vst3/Contents && cp " + (work.path() / "Info.plist").string() +
           " ../Kavro.vst3/Contents/ && chown -R 65534:65534 ../Kavro.vst3"},
  };
  bundle(work.path() / "template", "Kavro.vst3", "com.kavrolabs.kavro", "6.6.6", "");
  fs::copy_file(work.path() / "template/Kavro.vst3/Contents/Info.plist", work.path() / "Info.plist");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(vst3_dir);
    c.before();
    const auto copying = scripted_cp(".none", c.during);
    auto refused = install({bundle(package_dir(), "Kavro.vst3")}, &copying);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), untrusted(refusal));
    EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
    struct stat st {};
    ASSERT_EQ(::lstat((vst3_dir / "Kavro.vst3").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::kUnprivileged);
    EXPECT_EQ(plist_value(tools, vst3_dir / "Kavro.vst3", "CFBundleShortVersionString"), "6.6.6");
  }
}

TEST_F(Placement, a_link_left_at_the_copys_name_never_reaches_the_target) {
  // A cp that, instead of copying, puts a link to a folder of someone else's at the copy's name
  // and succeeds. The folder it leads to even passes for the plug-in (same identifier).
  const fs::path theirs = bundle(work.path() / "theirs", "Kavro.vst3", "com.kavrolabs.kavro", "6.6.6", "");
  const auto before = test::files_in(theirs);
  bundle(vst3_dir, "Kavro.vst3", "com.kavrolabs.kavro", "2.3.0", "");
  const auto installed = test::files_in(vst3_dir / "Kavro.vst3");
  const auto linking = scripted_cp(".none", "rm -rf \"$3\"; ln -s '" + theirs.string() + "' \"$3\"; exit 0");

  auto refused = install({bundle(package_dir(), "Kavro.vst3")}, &linking);
  ASSERT_FALSE(refused);
  const std::string message = refused.error().message();
  EXPECT_TRUE(message.starts_with("Something went wrong: could not copy the plug-in into place: " +
                                  (vst3_dir / ".Kavro.vst3.incoming-").string()))
      << message;
  EXPECT_TRUE(message.ends_with("/Kavro.vst3 is not the folder the copy was to make")) << message;
  EXPECT_FALSE(fs::is_symlink(vst3_dir / "Kavro.vst3"));
  EXPECT_EQ(test::files_in(vst3_dir / "Kavro.vst3"), installed);
  EXPECT_EQ(test::names_in(vst3_dir), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_EQ(test::files_in(theirs), before);
}

TEST_F(Placement, a_failed_rename_into_place_puts_the_old_bundle_back_within_the_plan) {
  // Earlier copies of both bundles; the AU bundle's new copy cannot be renamed into place after its
  // earlier copy went aside, so the AU plan must restore its own earlier copy (the VST3 bundle is
  // restored by the rollback of what was placed before).
  bundle(vst3_dir, "Kavro.vst3", "com.kavrolabs.kavro", "2.3.0", "");
  bundle(au_dir, "Kavro.component", "com.kavrolabs.kavro", "2.3.0", "");
  const auto vst3_before = test::files_in(vst3_dir);
  const auto au_before = test::files_in(au_dir);
  auto plans = plan_bundles(tools, {bundle(package_dir(), "Kavro.vst3"), bundle(package_dir(), "Kavro.component")},
                            vst3_dir, au_dir);
  ASSERT_TRUE(plans) << plans.error().message();

  Journal journal = Journal::in_memory_ForTesting();
  std::vector<std::string> renames;
  // The new copy takes its name from the private folder it was made in, under the same name.
  trust::on_rename_ForTesting([&](const std::string& from, const std::string& to) -> std::optional<int> {
    renames.push_back(from + " -> " + to);
    if (from == "Kavro.component" && to == "Kavro.component") return EXDEV;
    return std::nullopt;
  });
  auto failed = test::settled(journal, place_all(tools, *plans, {}, journal));
  trust::on_rename_ForTesting({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HubError::internal("could not install: Invalid cross-device link"));
  // The failing rename came after the earlier AU copy went aside.
  ASSERT_GE(renames.size(), 4u);
  EXPECT_EQ(renames[2], "Kavro.component -> " + names::bundle_outgoing("Kavro.component", journal.tag()));
  EXPECT_EQ(renames[3], "Kavro.component -> Kavro.component");
  EXPECT_EQ(test::files_in(au_dir), au_before);
  EXPECT_EQ(test::files_in(vst3_dir), vst3_before);
  expect_no_leftovers();
}

// The copies of an install carry names no one could know before it began, so names that stand
// beside the target already (left by someone, or planted) block nothing, and are left as they are.
TEST_F(Placement, names_that_stand_beside_the_target_in_advance_block_nothing) {
  test::write_text(vst3_dir / ".Kavro.vst3.incoming/stale.txt", "stale");
  test::write_text(vst3_dir / ".Kavro.vst3.outgoing/stale.txt", "stale");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(install({bundle(package_dir(), "Kavro.vst3")})) << round;
    EXPECT_EQ(test::names_in(vst3_dir),
              (std::vector<std::string>{".Kavro.vst3.incoming", ".Kavro.vst3.outgoing", "Kavro.vst3"}));
    EXPECT_FALSE(fs::exists(vst3_dir / "Kavro.vst3/stale.txt"));
    EXPECT_EQ(test::read_text(vst3_dir / ".Kavro.vst3.outgoing/stale.txt"), "stale");
  }
}

TEST_F(Placement, the_vst3_folder_is_the_chosen_one) {
  const fs::path chosen = home.path() / "Chosen VST3";
  test::write_text(home.path() / "Library/Application Support" / build::kAppIdentifier / "settings.json",
                   "{\"plugin_dir\": \"" + chosen.string() + "\"}");
  const auto saved = settings::load(env);
  ASSERT_TRUE(saved) << saved.error().message();
  auto installed = install({bundle(package_dir(), "Kavro.vst3")}, nullptr, *saved);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->path, (chosen / "Kavro.vst3").string());
  EXPECT_TRUE(fs::is_directory(chosen / "Kavro.vst3"));

  env.set("HOME", "");
  auto no_home = install({bundle(package_dir(), "Kavro.component")});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().kind(), ErrorKind::internal);
}

}  // namespace
}  // namespace hub::install

namespace hub::install {
namespace {

// What the Hub itself checks before it hands an Info.plist to the property-list tool, seen with a
// stand-in tool that only reads the file (or only sleeps), so no check of the tool's own can hide
// a missing one of the Hub's: only a regular file of at most 16 MiB is read, and a tool that does
// not answer is stopped at the time limit.
TEST(PlistValue, only_a_regular_file_of_sensible_size_is_read_and_the_tool_is_stopped_in_time) {
  test::TempDir work;
  const fs::path log = work / "ran";
  const fs::path tool = work / "PlistBuddy";
  test::write_text(tool, "#!/bin/bash\necho \"$3\" >>'" + log.string() +
                             "'\ncase \"$(head -c 64 \"$3\")\" in *slow*) exec sleep 60;; esac\n"
                             "echo com.example.read\n");
  fs::permissions(tool, fs::perms::owner_all);
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  tools.plistbuddy = tool;
  struct Unlimit {
    ~Unlimit() { set_plist_time_limit_ForTesting(std::chrono::milliseconds(0)); }
  } unlimit;
  // Only the tool that never answers gets a short limit; one that answers is given half a minute,
  // as a busy machine may take that long to start even a small script.
  constexpr std::chrono::milliseconds kAnswers = std::chrono::seconds(30);
  constexpr std::chrono::milliseconds kStopped = std::chrono::milliseconds(300);

  const fs::path plain = work / "plain.vst3";
  test::write_text(plain / "Contents/Info.plist", "<plist/>");
  const fs::path pipe = work / "pipe.vst3";
  fs::create_directories(pipe / "Contents");
  ASSERT_EQ(::mkfifo((pipe / "Contents/Info.plist").c_str(), 0644), 0);
  const fs::path large = work / "large.vst3";
  test::write_text(large / "Contents/Info.plist", "");
  fs::resize_file(large / "Contents/Info.plist", (16 << 20) + 1);
  const fs::path slow = work / "slow.vst3";
  test::write_text(slow / "Contents/Info.plist", "<plist>slow</plist>");

  struct Case {
    fs::path bundle;
    std::optional<std::string> value;
    bool tool_runs;
    std::chrono::milliseconds limit;
  } cases[] = {
      {plain, "com.example.read", true, kAnswers},
      {pipe, std::nullopt, false, kAnswers},
      {large, std::nullopt, false, kAnswers},
      {slow, std::nullopt, true, kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.filename().string());
    // A tool stopped before it noted its start shows nothing about what it was handed. A busy
    // machine may stop it that early within the short limit; the case is then tried again with a
    // longer one, and the run at the limit for answers is judged whatever happened.
    for (auto limit = c.limit;; limit *= 10) {
      fs::remove(log);
      set_plist_time_limit_ForTesting(limit);
      auto answer = std::async(std::launch::async, [&] { return plist_value(tools, c.bundle, "CFBundleIdentifier"); });
      ASSERT_EQ(answer.wait_for(limit + std::chrono::seconds(20)), std::future_status::ready)
          << "the tool was not stopped";
      const auto value = answer.get();
      if (c.tool_runs && !fs::exists(log) && limit < kAnswers) continue;
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(fs::exists(log), c.tool_runs);
      break;
    }
  }
}

}  // namespace
}  // namespace hub::install
