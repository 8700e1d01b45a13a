// Installs and uninstalls cut short by a kill: a child process of the test runs the real install
// and is killed with SIGKILL at a chosen step (the journal's notes, or an external tool that waits);
// the next install, uninstall or start finishes or undoes what it left. Also the journal's format,
// and what recovery leaves alone.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "build_config.h"
#include "install/journal.h"
#include "install/names.h"
#include "install/plugins.h"
#include "install/recovery.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/fake_platform.h"
#include "support/file_flags.h"
#include "support/file_tree.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/install_records.h"
#include "support/processes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"
#include "trust/folders.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

using test::kPackages;

class Recovery : public ::testing::Test, protected test::InstallHome {
 protected:
  void TearDown() override { on_journal_step_ForTesting({}); }

  std::string stage(const std::string& package) { return InstallHome::stage(kPackages / package); }

  Result<Installed> install(const std::string& slug, const std::string& kind, const std::string& package,
                            const platform::ToolPaths* with = nullptr) {
    return install_product(lock, services(with), slug, kind, stage(package));
  }

  // A copy of `tool` that, on the call whose arguments match `pattern` (a shell glob), writes its
  // process id to `stopped` and waits to be killed; every other call runs the tool itself.
  platform::ToolPaths stopping(fs::path platform::ToolPaths::*tool, const std::string& pattern) {
    const fs::path script = work.path() / fs::path(tools.*tool).filename();
    test::write_text(script, "#!/bin/bash\ncase \"$*\" in " + pattern + ") echo $$ >\"" + stopped.string() +
                                 ".tmp\"; mv \"" + stopped.string() + ".tmp\" \"" + stopped.string() +
                                 "\"; while :; do sleep 1; done;;\nesac\nexec \"" + (tools.*tool).string() +
                                 "\" \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    platform::ToolPaths out = tools;
    out.*tool = script;
    return out;
  }

  // Dust Tapes installed, each of its files marked as the copy the user has, and a reinstall
  // killed as it reached its 41st file; answers the files as they were before the reinstall.
  Files reinstall_killed_at_its_41st_file() {
    EXPECT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
    for (const auto& [rel, bytes] : test::files_in(content / "dust_tapes")) {
      test::write_text(content / "dust_tapes" / rel, "installed " + rel);
    }
    const Files before = test::files_in(content / "dust_tapes");
    EXPECT_TRUE(install_killed_at("reaching", 40, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
    return before;
  }

  std::string bundle_version(const fs::path& bundle) {
    return plist_value(tools, bundle, "CFBundleShortVersionString").value_or("none");
  }
};

TEST_F(Recovery, a_first_content_install_killed_part_way_is_undone_and_the_product_installs) {
  ASSERT_TRUE(install_killed_at("reaching", 33, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  // What the kill left: 33 files placed and the copy of the 34th under its private name, a
  // journal, nothing recorded.
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), 34u);
  EXPECT_FALSE(leftovers().empty());

  auto installed = install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->files.size(), 67u);
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), 67u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Killed again, and this time uninstalled: the product's files are all gone.
  ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes"));
  ASSERT_TRUE(install_killed_at("reaching", 20, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes"));
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Recovery, a_reinstall_killed_part_way_puts_every_recorded_file_back_byte_for_byte) {
  ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  // Tell the installed files from the package's by their contents.
  for (const auto& [rel, bytes] : test::files_in(content / "dust_tapes")) {
    test::write_text(content / "dust_tapes" / rel, "installed " + rel);
  }
  const Files before = test::files_in(content / "dust_tapes");
  const auto recorded = manifest(env);

  for (const char* step : {"begun", "reaching", "placed"}) {
    ASSERT_TRUE(install_killed_at(step, std::string(step) == "reaching" ? 40 : 0, "dust_tapes", "sample_library",
                                  "Dust-Tapes-1.0.0.pkg"))
        << step;
    recover();
    if (std::string(step) == "placed") {
      // Everything was in place: the install is finished, and recorded as it would have been.
      EXPECT_NE(test::files_in(content / "dust_tapes"), before) << step;
      EXPECT_EQ(manifest(env)->size(), 1u) << step;
    } else {
      EXPECT_EQ(test::files_in(content / "dust_tapes"), before) << step;
      EXPECT_EQ(manifest(env), recorded) << step;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << step;
  }
}

TEST_F(Recovery, a_plugin_update_killed_at_any_step_leaves_one_whole_version) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  struct Case {
    const char* step;
    size_t index;
    const char* version;  // of both bundles once recovered
  };
  // Bundle 0 is the VST3 one, bundle 1 the AU one.
  const Case cases[] = {
      {"begun", 0, "2.4.1"},
      {"reaching", 0, "2.4.1"},
      {"reaching", 1, "2.4.1"},
      {"placed", 0, "2.5.0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg")) << c.step;
    ASSERT_TRUE(install_killed_at(c.step, c.index, "kavro", "instrument", "Kavro-2.5.0.pkg")) << c.step << c.index;
    recover();
    const std::string label = std::string(c.step) + " " + std::to_string(c.index);
    EXPECT_EQ(bundle_version(vst3 / "Kavro.vst3"), c.version) << label;
    EXPECT_EQ(bundle_version(au / "Kavro.component"), c.version) << label;
    ASSERT_EQ(manifest(env)->size(), 1u) << label;
    EXPECT_EQ(manifest(env)->front().version, c.version) << label;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << label;
  }
  // And the update goes through afterwards.
  auto updated = install("kavro", "instrument", "Kavro-2.5.0.pkg");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->version, "2.5.0");
}

TEST_F(Recovery, a_tool_the_install_runs_dies_with_it_and_its_copy_is_taken_away) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  // The copy of the AU bundle stops half-way, after the VST3 bundle was swapped in.
  const auto with = stopping(&platform::ToolPaths::cp, "*\\ Kavro.component");
  const std::string sha = stage("Kavro-2.5.0.pkg");
  fs::remove(stopped);
  ASSERT_TRUE(test::kill_when_stopped([&] { (void)install_product(lock, services(&with), "kavro", "instrument", sha); },
                                      stopped));
  const pid_t copy = std::stoi(test::read_text(stopped));
  EXPECT_TRUE(test::wait_until_gone(copy)) << "the copy outlived the install";
  EXPECT_EQ(bundle_version(vst3 / "Kavro.vst3"), "2.5.0");

  ASSERT_TRUE(uninstall_product(lock, services(), "kavro"));
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
  EXPECT_EQ(test::names_in(au), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Recovery, a_factory_library_update_killed_at_any_step_leaves_one_whole_library) {
  ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"));
  const fs::path library = content / "merlox_factory";
  const Files old_library = test::files_in(library);
  for (const char* step : {"begun", "reaching", "placed"}) {
    ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg")) << step;
    ASSERT_TRUE(install_killed_at(step, 0, "merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg"))
        << step;
    recover();
    const std::string expected = std::string(step) == "placed" ? "1.4.0" : "1.3.0";
    EXPECT_NE(test::read_text(library / "_merlox-library.json").find(expected), std::string::npos) << step;
    EXPECT_EQ(manifest(env)->front().version, expected) << step;
    if (expected == "1.3.0") {
      EXPECT_EQ(test::files_in(library), old_library) << step;
    }
    // The library checks out as the record has it.
    auto state = install::state(services(), "merlox");
    ASSERT_TRUE(state) << step;
    EXPECT_TRUE(state->factory) << step;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << step;
  }
}

TEST_F(Recovery, an_uninstall_killed_between_bundles_is_finished_by_the_next) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  // Killed just before the AU bundle is taken out, the VST3 bundle being gone.
  fs::remove(stopped);
  ASSERT_TRUE(test::kill_when_stopped(
      [&] {
        on_journal_step_ForTesting([&](std::string_view at, size_t i) {
          if (at != "reaching" || i != 1) return;
          test::write_text(stopped, "");
          for (;;) ::pause();
        });
        (void)uninstall_product(lock, services(), "kavro");
      },
      stopped));
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
  EXPECT_EQ(test::names_in(au), std::vector<std::string>{"Kavro.component"});

  auto again = uninstall_product(lock, services(), "kavro");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::names_in(au), std::vector<std::string>{});
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A bundle is taken out of its place in one step before it is deleted: an uninstall killed the
// moment the bundle's Info.plist goes leaves no half bundle at the plug-in's name to block the
// next install.
TEST_F(Recovery, a_bundle_killed_half_deleted_never_blocks_the_product) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    support::on_removal_ForTesting([](const char* name) {
      if (std::string_view(name) == "Info.plist") ::raise(SIGKILL);
    });
    (void)uninstall_product(lock, services(), "kavro");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto removed = uninstall_product(lock, services(), "kavro");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
  EXPECT_EQ(test::names_in(au), std::vector<std::string>{});
  auto installed = install("kavro", "instrument", "Kavro-2.4.1.pkg");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A bundle that can be neither removed (a file in it that cannot go) nor put back at its name
// stays under its private name with its journal, which the next start acts on once it can: the
// bundle goes then, and nothing of it is left hidden.
TEST_F(Recovery, a_bundle_that_can_neither_go_nor_go_back_keeps_its_journal) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  const fs::path stuck = vst3 / "Kavro.vst3/Contents/MacOS/Kavro";
  if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "this file system has no immutable files";
  struct Reset {
    fs::path stuck;
    ~Reset() {
      trust::on_rename_ForTesting({});
      test::set_immutable(stuck, false);
    }
  } reset{stuck};
  // Every rename back to the bundle's name fails.
  trust::on_rename_ForTesting([](const std::string& from, const std::string& to) -> std::optional<int> {
    if (to == "Kavro.vst3" && from.starts_with(".Kavro.vst3.outgoing-")) return EIO;
    return std::nullopt;
  });
  auto removed = uninstall_product(lock, services(), "kavro");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message().find((vst3 / "Kavro.vst3").string() + " could not be removed"), std::string::npos)
      << removed.error().message();
  ASSERT_EQ(journals().size(), 1u) << "the stranded bundle keeps its journal";
  std::string aside;
  for (const auto& name : test::names_in(vst3)) {
    if (name.starts_with(".Kavro.vst3.outgoing-")) aside = name;
  }
  ASSERT_NE(aside, "");
  EXPECT_TRUE(fs::exists(vst3 / aside / "Contents/Info.plist"));

  trust::on_rename_ForTesting({});
  test::set_immutable(vst3 / aside / "Contents/MacOS/Kavro", false);
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An uninstall of kavro was cut short; it was finished."), std::string::npos) << log;
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{});
}

TEST_F(Recovery, a_record_that_could_not_be_written_is_written_by_the_next_install) {
  // The manifest turns unreadable while the install places its files: the record fails and the
  // unreadable file is set aside.
  on_journal_step_ForTesting([&](std::string_view step, size_t) {
    if (step == "placed") test::write_text(data / "installed.json", "not json");
  });
  ASSERT_FALSE(install("glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg"));
  on_journal_step_ForTesting({});
  EXPECT_EQ(test::files_in(content / "glasshouse").size(), 9u);

  // The placed files stay the Hub's: the next install records them and may replace them.
  auto again = install("glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(uninstall_product(lock, services(), "glasshouse"));
  EXPECT_EQ(test::files_in(content / "glasshouse"), Files{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Whether work has ended is told by its journal's lock alone: a journal whose lock is held waits
// whatever its process id, and one whose lock is free is acted on even when its process id now
// belongs to a live process.
TEST_F(Recovery, a_journal_is_acted_on_only_once_its_lock_is_free) {
  fs::create_directories(data);
  JournalEntry entry;
  entry.product_slug = "dust_tapes";
  entry.placement = JournalPlacement::content;
  entry.destination = (content / "dust_tapes").string();
  entry.files = {"Samples/Hiss.wav"};
  entry.tag = "1-0-0000abcd";
  // Both name a live process (this test's parent), and the copy at the target as the one noted.
  entry.pid = static_cast<uint32_t>(::getppid());
  test::write_text(content / "dust_tapes/Samples/Hiss.wav", "placed by the install");
  const support::UniqueFd samples(::open((content / "dust_tapes/Samples").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto copy = identity_at(samples.get(), "Hiss.wav");
  ASSERT_TRUE(copy);
  const std::string noted = progress_line(0, *copy);
  for (const char* stem : {"install-1-0", "install-1-1"}) {
    test::write_text(data / (std::string(stem) + ".journal"), serialise_journal(entry));
    test::write_text(data / (std::string(stem) + ".progress"), noted);
  }
  fs::create_directories(workspaces);
  const pid_t ended = test::ended_process();
  for (pid_t pid : {ended, ::getppid()}) fs::create_directories(workspaces / fmt::format("open-{}-0/Payload", pid));
  fs::create_directories(workspaces / "open-x-0");

  test::LockHolder running(data / "install-1-0.progress");
  ASSERT_TRUE(running.held());
  {
    const test::Watchdog bound("the recovery while a running install held its progress file");
    recover();
  }
  EXPECT_EQ(test::names_in(data), (std::vector<std::string>{"install-1-0.journal", "install-1-0.progress"}));
  EXPECT_EQ(test::names_in(workspaces), (std::vector<std::string>{fmt::format("open-{}-0", ::getppid()), "open-x-0"}));
  // The journal whose lock was free undid its copy; the other names the same copy, and waits.
  EXPECT_FALSE(fs::exists(content / "dust_tapes/Samples/Hiss.wav"));

  running.release();
  recover();
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{});
}

// A journal whose work was held up (its lock held, as by a Hub still at work on it) while the
// product was installed again, or uninstalled, never undoes that later state once it is recovered:
// neither the files nor the record. What it had set aside is the user's and is never deleted
// unless the later install holds its name or the product was uninstalled since: where the later
// state is an install whose record equals the one the journal began from, the journal is undone
// and each copy it had set aside stays under its private name, named in the log and by the journal,
// until an uninstall of the product removes it as the product's; where the product was uninstalled
// since, the copies go as that uninstall removes the product, which is absent and installable
// again; where the factory library was installed again since, the earlier library goes.
TEST_F(Recovery, a_journal_recovered_late_never_undoes_a_later_state_nor_deletes_what_it_kept) {
  enum class Earlier { kept_aside, gone };
  // The uninstall removed what the killed install had placed at the recorded names; recovery then
  // finds only what it had set aside.
  const std::string undone = " was cut short; what it had changed was undone.";
  const std::string uninstalled =
      " was cut short, and the product has been uninstalled since; what the cut-short install had set aside was "
      "removed as the uninstall removes the product.";
  const std::string reinstalled =
      " was cut short, and the product has been installed again since; that later install was kept, and what the "
      "cut-short install had set aside was removed where the later install holds its name.";
  struct Case {
    const char* label;
    const char* slug;
    const char* kind;
    const char* first;   // installed before the killed install
    const char* killed;  // the install killed at the step below
    size_t reached;
    std::function<void()> later;  // while the killed install's journal is held
    Earlier earlier;              // where the copies the killed install set aside end
    std::string said;             // the log's line on the journal
  } cases[] = {
      {"content installed again", "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", "Dust-Tapes-1.0.0.pkg", 40,
       [&] { ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg")); }, Earlier::kept_aside,
       "An install of dust_tapes" + undone},
      {"content uninstalled", "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", "Dust-Tapes-1.0.0.pkg", 40,
       [&] { ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes")); }, Earlier::gone,
       "An install of dust_tapes" + uninstalled},
      {"a plug-in installed again in its earlier version", "kavro", "instrument", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg",
       1, [&] { ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg")); }, Earlier::kept_aside,
       "An install of kavro" + undone},
      {"a plug-in uninstalled", "kavro", "instrument", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg", 1,
       [&] { ASSERT_TRUE(uninstall_product(lock, services(), "kavro")); }, Earlier::gone,
       "An install of kavro" + uninstalled},
      {"the factory library installed again since", "merlox_factory", "sample_library",
       "Merlox-Factory-Library-1.3.0.pkg", "Merlox-Factory-Library-1.4.0.pkg", 0,
       [&] { ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg")); },
       Earlier::gone, "An install of merlox_factory" + reinstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    ASSERT_TRUE(install(c.slug, c.kind, c.first));
    // Every file of the earlier version tells itself apart from the package's.
    const fs::path product = std::string(c.slug) == "kavro" ? vst3 : content / c.slug;
    for (const fs::path& folder : {product, au}) {
      for (const auto& [rel, bytes] : test::files_in(folder)) {
        if (!rel.ends_with("Info.plist")) test::write_text(folder / rel, "earlier " + rel);
      }
    }
    ASSERT_TRUE(install_killed_at("reaching", c.reached, c.slug, c.kind, c.killed));
    ASSERT_EQ(journals().size(), 1u);
    {
      test::LockHolder held(data / names::progress_file(*names::journal_tag(journals().front())));
      ASSERT_TRUE(held.held());
      const test::Watchdog bound("the later install or uninstall while the journal's lock was held");
      c.later();
      EXPECT_EQ(journals().size(), 1u) << "the held journal waits";
    }
    const Files later_files = test::files_in(product);
    const Files later_au = test::files_in(au);
    const auto recorded = manifest(env);
    const std::string log = recover_and_log();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_EQ(manifest(env), recorded);
    // A file the killed install set aside holds the earlier bytes: "earlier <its path>".
    auto earlier = [](const Files& files) {
      size_t count = 0;
      for (const auto& [rel, bytes] : files) {
        if (rel.ends_with("Info.plist")) continue;
        EXPECT_TRUE(bytes.starts_with("earlier ")) << rel;
        ++count;
      }
      return count;
    };
    auto visible = [](const Files& files) {
      Files out;
      for (const auto& [rel, bytes] : files) {
        bool hidden = false;
        for (const auto& part : fs::path(rel)) hidden = hidden || part.string().starts_with(".");
        if (!hidden) out[rel] = bytes;
      }
      return out;
    };
    if (c.earlier == Earlier::gone) {
      // Nothing of the killed install stays, and the later state is whole: the product installed
      // again, or absent and installable again.
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      EXPECT_EQ(journals(), std::vector<std::string>{});
      EXPECT_EQ(test::files_in(product), visible(later_files));
      EXPECT_EQ(test::files_in(au), visible(later_au));
      if (recorded->empty()) {
        EXPECT_EQ(test::files_in(product), Files{});
        EXPECT_EQ(test::files_in(au), Files{});
        auto again = install(c.slug, c.kind, c.first);
        EXPECT_TRUE(again) << again.error().message();
      }
      continue;
    }
    // The later state is as it was left; every copy set aside stays under its private name, is
    // named in the log with why, and holds the earlier bytes.
    EXPECT_EQ(visible(test::files_in(product)), visible(later_files));
    EXPECT_EQ(visible(test::files_in(au)), visible(later_au));
    const auto left = leftovers();
    // The journal and its lock file, and the copies.
    const size_t copies = std::string(c.slug) == "kavro" ? 2u : 41u;
    EXPECT_EQ(left.size(), copies + 2);
    EXPECT_EQ(journals().size(), 1u) << "what stays aside stays named";
    for (const auto& name : left) {
      const fs::path whole = home.path() / name;
      if (whole.parent_path() == data) continue;
      EXPECT_NE(log.find("was kept at " + whole.string() + ", since a " +
                         (fs::is_directory(whole) ? "folder" : "file") + " of yours holds that name now."),
                std::string::npos)
          << name << "\n"
          << log;
      EXPECT_GT(fs::is_directory(whole) ? earlier(test::files_in(whole)) : earlier({{name, test::read_text(whole)}}),
                0u)
          << name;
    }
    // Named again at the next start, and removed with the product by its uninstall.
    EXPECT_NE(recover_and_log().find("was kept at " + (home.path() / left.back()).string()), std::string::npos);
    ASSERT_TRUE(uninstall_product(lock, services(), c.slug));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(test::files_in(product), Files{});
    EXPECT_EQ(test::files_in(au), Files{});
  }
}

// A reinstall killed part-way, its content folder not there at the next start (a drive that is
// not mounted yet): the journal waits, says why, and says nothing was undone; once the folder is
// back, every recorded file is restored byte for byte and no private name stays.
TEST_F(Recovery, a_journal_waits_until_its_folder_can_be_reached) {
  const Files before = reinstall_killed_at_its_41st_file();
  const auto recorded = manifest(env);

  const fs::path unmounted = content.parent_path() / "Content (not mounted)";
  fs::rename(content, unmounted);
  for (int run = 0; run < 2; ++run) {
    const std::string log = recover_and_log();
    EXPECT_NE(log.find("cannot be acted on yet: " + content.string() + " cannot be reached"), std::string::npos) << log;
    EXPECT_EQ(log.find("undone"), std::string::npos) << log;
    EXPECT_EQ(journals().size(), 1u);
  }
  fs::rename(unmounted, content);
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("what it had changed was undone"), std::string::npos) << log;
  EXPECT_EQ(test::files_in(content / "dust_tapes"), before);
  EXPECT_EQ(manifest(env), recorded);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// An update killed with the user's bundle set aside, its plug-in folder not there at the next start
// (a drive that is not mounted yet); meanwhile the user chooses another plug-in folder and installs
// the plug-in there. Once the drive is back the journal finds a later state: that state stays, and
// the user's bundle, with a file of their own in it, goes back to its name, which is free.
TEST_F(Recovery, a_superseded_journal_puts_back_what_it_set_aside_where_the_name_is_free) {
  const fs::path drive = work.path() / "Drive";
  const fs::path on_drive = drive / "VST3";
  const fs::path elsewhere = work.path() / "Elsewhere/VST3";
  auto use_plugin_folder = [&](const fs::path& folder) {
    ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) { s.plugin_dir = folder.string(); }));
  };
  use_plugin_folder(on_drive);
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  test::write_text(on_drive / "Kavro.vst3/Contents/Resources/my notes.txt", "the user's own notes");
  const Files users = test::files_in(on_drive / "Kavro.vst3");
  ASSERT_TRUE(install_killed_at("reaching", 0, "kavro", "instrument", "Kavro-2.5.0.pkg"));

  const fs::path unmounted = work.path() / "Drive (not mounted)";
  fs::rename(drive, unmounted);
  EXPECT_NE(recover_and_log().find("cannot be acted on yet: " + drive.string() + " cannot be reached"),
            std::string::npos);
  use_plugin_folder(elsewhere);
  auto installed = install("kavro", "instrument", "Kavro-2.5.0.pkg");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(journals().size(), 1u) << "the journal waits for its drive";

  fs::rename(unmounted, drive);
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An install of kavro was cut short, and the product has been installed again since; that later "
                     "install was kept, and what the cut-short install had set aside was put back where its name was "
                     "free."),
            std::string::npos)
      << log;
  EXPECT_EQ(test::files_in(on_drive / "Kavro.vst3"), users);
  EXPECT_EQ(test::names_in(on_drive), std::vector<std::string>{"Kavro.vst3"});
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(manifest(env), std::vector<Installed>{*installed});
  EXPECT_EQ(bundle_version(elsewhere / "Kavro.vst3"), "2.5.0");
}

// The line on work that a later install or uninstall superseded says only what came of it: what it
// had placed that went, what it had set aside that went back, went, or stays aside, and, once its
// progress file is gone, what is left at its names because the Hub cannot tell it from the user's.
// A reinstall of Dust Tapes is killed before it placed anything (at its first file) or once it
// placed a file that the earlier version did not have (at its second, the first taken out of the
// earlier install); the product is then recorded again, and the name whose earlier copy is aside is
// left free, given the later install's copy, or given a file of the user's that the later record
// does not name. An update of the factory library is killed with the new library beside its name
// or at it; the product is then uninstalled, and the earlier library aside holds nothing else, a
// kit of the user's, or a file of another account's. An update of a plug-in killed once it placed
// its first bundle is then recorded again or uninstalled.
TEST_F(Recovery, the_line_on_superseded_work_says_only_what_came_of_it) {
  enum class Product { content, factory, plugin };
  enum class Later { reinstalled, uninstalled };
  // What the copy set aside comes to while the progress file is there.
  enum class Aside { back, removed, kept };
  struct Case {
    Product product;
    Later later;
    bool placed;  // the killed install had placed a copy at a name
    Aside aside;
    bool noted;  // the progress file is there
    std::string said;
  };
  const std::string again =
      "An install of dust_tapes was cut short, and the product has been installed again since; that later install "
      "was kept";
  const std::string uninstalled =
      "An install of merlox_factory was cut short, and the product has been uninstalled since; ";
  const std::string gone = " The cut-short install's progress file, which listed what it had placed, is gone";
  const std::string nothing_left = gone + "; nothing it may have placed is left at a name that is not recorded.";
  const std::string first_left = gone +
                                 ", so the Hub cannot tell its files from your own: {first} in {product} was left "
                                 "where it is, not recorded as installed. If you did not put it there, remove it.";
  const std::string library_left = gone +
                                   ", so the Hub cannot tell its files from your own: {library} was left where it is, "
                                   "not recorded as installed. If you did not put it there, remove it.";
  const Case cases[] = {
      {Product::content, Later::reinstalled, true, Aside::back, true,
       again + ", what the cut-short install had placed was removed, and what it had set aside was put back where its "
               "name was free."},
      {Product::content, Later::reinstalled, true, Aside::removed, true,
       again + ", what the cut-short install had placed was removed, and what it had set aside was removed where the "
               "later install holds its name."},
      {Product::content, Later::reinstalled, true, Aside::kept, true,
       again + ", and what the cut-short install had placed was removed; what stays aside is said below."},
      {Product::content, Later::reinstalled, false, Aside::back, true,
       again + ", and what the cut-short install had set aside was put back where its name was free."},
      {Product::content, Later::reinstalled, false, Aside::removed, true,
       again + ", and what the cut-short install had set aside was removed where the later install holds its name."},
      {Product::content, Later::reinstalled, false, Aside::kept, true, again + "; what stays aside is said below."},
      // Without its notes, the file the killed install placed is not known as its copy: it stays.
      {Product::content, Later::reinstalled, true, Aside::back, false,
       again + ", and what the cut-short install had set aside was put back where its name was free." + first_left},
      {Product::content, Later::reinstalled, true, Aside::removed, false,
       again + ", and what the cut-short install had set aside was removed where the later install holds its name." +
           first_left},
      {Product::content, Later::reinstalled, true, Aside::kept, false,
       again + "; what stays aside is said below." + gone +
           ", so the Hub cannot tell its files from your own: {first} and {second} in {product} were left where they "
           "are, not recorded as installed. If you did not put them there, remove them."},
      {Product::content, Later::reinstalled, false, Aside::back, false,
       again + ", and what the cut-short install had set aside was put back where its name was free." + nothing_left},
      {Product::content, Later::reinstalled, false, Aside::removed, false,
       again + ", and what the cut-short install had set aside was removed where the later install holds its name." +
           nothing_left},
      {Product::content, Later::reinstalled, false, Aside::kept, false,
       again + "; what stays aside is said below." + first_left},
      {Product::factory, Later::uninstalled, true, Aside::back, true,
       uninstalled +
           "what the cut-short install had placed or set aside was removed as the uninstall removes the product, and "
           "anything else of yours in it was put back where its name was free."},
      {Product::factory, Later::uninstalled, true, Aside::removed, true,
       uninstalled +
           "what the cut-short install had placed or set aside was removed as the uninstall removes the product."},
      {Product::factory, Later::uninstalled, true, Aside::kept, true,
       uninstalled +
           "what the cut-short install had placed or set aside was removed as the uninstall removes the product; what "
           "stays aside is said below."},
      {Product::factory, Later::uninstalled, false, Aside::back, true,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product, and anything "
           "else of yours in it was put back where its name was free."},
      {Product::factory, Later::uninstalled, false, Aside::removed, true,
       uninstalled + "what the cut-short install had set aside was removed as the uninstall removes the product."},
      {Product::factory, Later::uninstalled, false, Aside::kept, true,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product; what stays "
           "aside is said below."},
      // Without its notes, the new library at the name is not known as the work's: it stays, and holds the name
      // that the rest of the earlier library would go back to.
      {Product::factory, Later::uninstalled, true, Aside::back, false,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product; what stays "
           "aside is said below." +
           library_left},
      {Product::factory, Later::uninstalled, true, Aside::removed, false,
       uninstalled + "what the cut-short install had set aside was removed as the uninstall removes the product." +
           library_left},
      {Product::factory, Later::uninstalled, true, Aside::kept, false,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product; what stays "
           "aside is said below." +
           library_left},
      {Product::factory, Later::uninstalled, false, Aside::back, false,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product, and anything "
           "else of yours in it was put back where its name was free." +
           nothing_left},
      {Product::factory, Later::uninstalled, false, Aside::removed, false,
       uninstalled + "what the cut-short install had set aside was removed as the uninstall removes the product." +
           nothing_left},
      {Product::factory, Later::uninstalled, false, Aside::kept, false,
       uninstalled +
           "what the cut-short install had set aside was removed as the uninstall removes the product; what stays "
           "aside is said below." +
           nothing_left},
      {Product::plugin, Later::reinstalled, true, Aside::back, true,
       "An install of kavro was cut short, and the product has been installed again since; that later install was "
       "kept, what the cut-short install had placed was removed, and what it had set aside was put back where its name "
       "was free."},
      {Product::plugin, Later::uninstalled, true, Aside::removed, true,
       "An install of kavro was cut short, and the product has been uninstalled since; what the cut-short install had "
       "placed or set aside was removed as the uninstall removes the product."},
  };
  const fs::path product = content / "dust_tapes";
  const fs::path library = content / "merlox_factory";
  // The files that the reinstall places first and second, in the order its journal lists them.
  std::string first;
  std::string second;
  {
    ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
    ASSERT_TRUE(install_killed_at("reaching", 0, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
    ASSERT_EQ(journals().size(), 1u);
    const auto entry = parse_journal(test::read_text(data / journals().front()));
    ASSERT_TRUE(entry && entry->files.size() > 2);
    first = entry->files[0];
    second = entry->files[1];
  }
  auto filled = [&](std::string text) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{first}", first},
                                     {"{second}", second},
                                     {"{product}", product.string()},
                                     {"{library}", library.string()}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}, {} placed, the copy aside {}, progress file {}",
                             c.product == Product::content   ? "content"
                             : c.product == Product::factory ? "factory library"
                                                             : "plug-in",
                             c.later == Later::reinstalled ? "installed again" : "uninstalled",
                             c.placed ? "something" : "nothing",
                             c.aside == Aside::back      ? "back"
                             : c.aside == Aside::removed ? "removed"
                                                         : "kept",
                             c.noted ? "there" : "gone"));
    fs::remove_all(home.path() / "Library");
    if (c.product == Product::plugin) {
      // Killed as it reaches its AU bundle: its VST3 bundle placed, both earlier bundles aside.
      ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
      auto records = manifest(env);
      ASSERT_TRUE(records && records->size() == 1u);
      ASSERT_TRUE(install_killed_at("reaching", 1, "kavro", "instrument", "Kavro-2.5.0.pkg"));
      Installed later = records->front();
      later.version = "2.4.2";
      ASSERT_TRUE(test::write_records(
          env, c.later == Later::reinstalled ? std::vector<Installed>{later} : std::vector<Installed>{}));
    } else if (c.product == Product::content) {
      ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
      auto records = manifest(env);
      ASSERT_TRUE(records && records->size() == 1u);
      Installed earlier = records->front();
      if (c.placed) {
        fs::remove(product / first);
        ASSERT_EQ(std::erase(earlier.files, (product / first).string()), 1u);
        ASSERT_TRUE(test::write_records(env, {earlier}));
      }
      ASSERT_TRUE(
          install_killed_at("reaching", c.placed ? 1 : 0, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
      // The name whose earlier copy the killed install set aside.
      const fs::path name = product / (c.placed ? second : first);
      Installed later = earlier;
      later.version = "1.0.1";
      if (c.aside == Aside::kept) {
        ASSERT_EQ(std::erase(later.files, name.string()), 1u);
      }
      ASSERT_TRUE(test::write_records(env, {later}));
      if (c.aside == Aside::removed) test::write_text(name, "the later install's copy");
      if (c.aside == Aside::kept) test::write_text(name, "the user's own file");
    } else {
      ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"));
      ASSERT_TRUE(install_killed_at(c.placed ? "placed" : "reaching", 0, "merlox_factory", "sample_library",
                                    "Merlox-Factory-Library-1.4.0.pkg"));
      ASSERT_EQ(journals().size(), 1u);
      const auto entry = parse_journal(test::read_text(data / journals().front()));
      ASSERT_TRUE(entry);
      const fs::path aside = content / names::factory_previous(entry->tag);
      ASSERT_TRUE(fs::is_directory(aside));
      if (c.aside != Aside::removed) test::write_text(aside / "My Kit/kick.wav", "a kit of the user's");
      if (c.aside == Aside::kept) {
        test::write_text(aside / "My Kit/shared.wav", "another account's file");
        ASSERT_EQ(::chown((aside / "My Kit/shared.wav").c_str(), test::kUnprivileged, test::kUnprivileged), 0);
      }
      ASSERT_TRUE(test::write_records(env, {}));
    }
    ASSERT_EQ(journals().size(), 1u);
    if (!c.noted) {
      ASSERT_TRUE(fs::remove(data / names::progress_file(*names::journal_tag(journals().front()))));
    }

    const std::string log = recover_and_log();
    const std::string said = filled(c.said);
    const size_t at = log.find(said.substr(0, said.find(';')));
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at), said) << log;
    // Each copy that stays aside has a line of its own.
    EXPECT_EQ(log.find("was kept at ") != std::string::npos, said.find("what stays aside") != std::string::npos) << log;
  }
}

// One table settles each name that a reinstall killed part-way touched, by what became of the
// product since and who holds the name now. The reinstall of Dust Tapes is killed at its 41st file:
// files 0 to 39 hold its new copies and the user's earlier ones are aside; file 40's earlier copy
// is aside and its new copy not yet at its name. While its journal waits, the product is left as
// it was, recorded again at these names, recorded in another folder, or uninstalled; then file 1's
// name is given a file of the user's and file 2's a file of another account's. File 0 and file 40
// find their names free once the killed install's own copies are gone.
TEST_F(Recovery, one_table_settles_each_name_a_cut_short_reinstall_touched) {
  enum class Fate { back, kept, goes, gone };
  struct Case {
    const char* label;
    std::function<void(const Installed& before)> later;  // while the journal waits
    Fate name_free;                                      // files 0 and 40
    Fate users_file;                                     // file 1
    Fate another_accounts_file;                          // file 2
  };
  const fs::path elsewhere = work.path() / "Elsewhere/dust_tapes";
  const Case cases[] = {
      {"recorded as before", [](const Installed&) {}, Fate::back, Fate::kept, Fate::kept},
      {"recorded again at these names",
       [&](const Installed& before) {
         Installed again = before;
         again.version = "1.0.1";
         ASSERT_TRUE(test::write_records(env, {again}));
       },
       Fate::back, Fate::goes, Fate::kept},
      {"recorded in another folder",
       [&](const Installed& before) {
         Installed moved = before;
         moved.path = elsewhere.string();
         for (auto& file : moved.files) {
           file = (elsewhere / fs::path(file).lexically_relative(content / "dust_tapes")).string();
         }
         ASSERT_TRUE(test::write_records(env, {moved}));
       },
       Fate::back, Fate::kept, Fate::kept},
      {"uninstalled", [&](const Installed&) { ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes")); },
       Fate::gone, Fate::gone, Fate::gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const Files before_files = reinstall_killed_at_its_41st_file();
    ASSERT_EQ(journals().size(), 1u);
    const auto entry = parse_journal(test::read_text(data / journals().front()));
    ASSERT_TRUE(entry && entry->before);
    const fs::path product = content / "dust_tapes";
    auto rel = [&](size_t i) { return entry->files[i]; };
    auto aside = [&](size_t i) {
      return product / fs::path(rel(i)).parent_path() / names::content_previous(entry->tag, i);
    };
    {
      test::LockHolder held(data / names::progress_file(entry->tag));
      ASSERT_TRUE(held.held());
      const test::Watchdog bound("the later state while the journal's lock was held");
      c.later(*entry->before);
    }
    // The killed install's own copies at names 1 and 2 go out of the way, and the names are given
    // their holders: new files, which the file system may hand the very numbers those copies had.
    for (size_t i : {1, 2}) fs::remove(product / rel(i));
    test::write_text(product / rel(1), "the user's own file");
    test::write_text(product / rel(2), "another account's file");
    ASSERT_EQ(::chown((product / rel(2)).c_str(), test::kUnprivileged, test::kUnprivileged), 0);
    const auto recorded = manifest(env);

    const std::string log = recover_and_log();
    EXPECT_EQ(manifest(env), recorded) << "the later state is never undone";
    auto check = [&](size_t i, Fate fate, const std::string& holder) {
      SCOPED_TRACE(rel(i));
      const std::string earlier = before_files.at(rel(i));
      switch (fate) {
        case Fate::back:
          EXPECT_EQ(test::read_text(product / rel(i)), earlier);
          EXPECT_FALSE(fs::exists(aside(i)));
          break;
        case Fate::kept:
          EXPECT_EQ(test::read_text(product / rel(i)), holder);
          EXPECT_EQ(test::read_text(aside(i)), earlier);
          EXPECT_NE(log.find("was kept at " + aside(i).string()), std::string::npos) << log;
          break;
        case Fate::goes:
        case Fate::gone:
          EXPECT_FALSE(fs::exists(aside(i)));
          if (holder.empty()) {
            EXPECT_FALSE(fs::exists(product / rel(i)));
          } else {
            EXPECT_EQ(test::read_text(product / rel(i)), holder);
          }
          break;
      }
    };
    check(0, c.name_free, "");
    check(40, c.name_free, "");
    check(1, c.users_file, "the user's own file");
    check(2, c.another_accounts_file, "another account's file");
    // Nothing the killed install made stays, and nothing at the product's names is unrecorded but
    // what the user and the other account put there.
    for (const auto& [name, bytes] : test::files_in(product)) {
      EXPECT_FALSE(fs::path(name).filename().string().starts_with(".hub-incoming")) << name;
      if (name.find(".hub-previous") != std::string::npos) continue;
      if (recorded->empty()) {
        EXPECT_TRUE(name == rel(1) || name == rel(2)) << name;
      } else {
        EXPECT_EQ(bytes, name == rel(1)   ? "the user's own file"
                         : name == rel(2) ? "another account's file"
                                          : before_files.at(name))
            << name;
      }
    }
    if (c.another_accounts_file != Fate::kept) {
      EXPECT_EQ(journals(), std::vector<std::string>{});
      continue;
    }
    // What stays aside stays named by its journal, and goes back once its name is free.
    EXPECT_EQ(journals().size(), 1u);
    for (size_t i : {1, 2}) {
      if (fs::exists(aside(i))) fs::remove(product / rel(i));
    }
    const bool users_kept = c.users_file == Fate::kept;
    recover();
    if (users_kept) check(1, Fate::back, "");
    check(2, Fate::back, "");
    EXPECT_EQ(journals(), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The same table for plug-in bundles, whose holder is the later install's only while it is a bundle
// of the user's at a place the record names, carrying the recorded identifier. An update of Kavro
// is killed as it reaches its AU bundle: the new VST3 bundle has its name, the user's earlier
// bundles (each with a file of the user's in it) are aside. While its journal waits the product is
// recorded again, at these places or in other folders, and each name is given a holder.
TEST_F(Recovery, one_table_settles_each_bundle_a_cut_short_update_touched) {
  enum class Holder { nothing, users_plugin, users_folder, another_accounts_plugin };
  enum class Fate { back, kept, goes };
  struct Case {
    const char* label;
    bool elsewhere;  // recorded in other folders, not at these places
    Holder vst3_holder;
    Fate vst3;
    Holder au_holder;
    Fate au;
  };
  const Case cases[] = {
      {"recorded again, the plug-in at its name", false, Holder::users_plugin, Fate::goes,
       Holder::another_accounts_plugin, Fate::kept},
      {"recorded again, a folder of the user's at its name", false, Holder::users_folder, Fate::kept, Holder::nothing,
       Fate::back},
      {"recorded in other folders", true, Holder::users_plugin, Fate::kept, Holder::nothing, Fate::back},
  };
  const fs::path elsewhere = work.path() / "Elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    fs::remove_all(work.path() / "own");
    ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
    for (const fs::path& bundle : {vst3 / "Kavro.vst3", au / "Kavro.component"}) {
      test::write_text(bundle / "Contents/Resources/my notes.txt", "the user's own notes");
    }
    ASSERT_TRUE(install_killed_at("reaching", 1, "kavro", "instrument", "Kavro-2.5.0.pkg"));
    ASSERT_EQ(journals().size(), 1u);
    const auto entry = parse_journal(test::read_text(data / journals().front()));
    ASSERT_TRUE(entry && entry->before);
    Installed later = *entry->before;
    later.version = "2.5.0";
    if (c.elsewhere) later = test::kavro_record(elsewhere / "Kavro.vst3", elsewhere / "Kavro.component", "2.5.0");
    {
      test::LockHolder held(data / names::progress_file(entry->tag));
      ASSERT_TRUE(held.held());
      ASSERT_TRUE(test::write_records(env, {later}));
    }
    // The new VST3 bundle is the model of a plug-in's copy at a name; the killed install's own
    // copy is kept alive out of the way, so that nothing planted can have its identity.
    fs::create_directories(work.path() / "own");
    const fs::path model = work.path() / "own/Kavro.vst3";
    fs::rename(vst3 / "Kavro.vst3", model);
    auto plant = [&](const fs::path& at, Holder holder) {
      switch (holder) {
        case Holder::nothing:
          break;
        case Holder::users_plugin:
          fs::copy(model, at, fs::copy_options::recursive);
          break;
        case Holder::users_folder:
          test::write_text(at / "mine.txt", "a folder of the user's");
          break;
        case Holder::another_accounts_plugin:
          fs::copy(model, at, fs::copy_options::recursive);
          ASSERT_TRUE(test::chown_tree(at, test::kUnprivileged, test::kUnprivileged));
          break;
      }
    };
    plant(vst3 / "Kavro.vst3", c.vst3_holder);
    plant(au / "Kavro.component", c.au_holder);
    const std::string log = recover_and_log();
    EXPECT_EQ(*manifest(env), std::vector<Installed>{later}) << "the later state is never undone";
    auto check = [&](const fs::path& folder, const std::string& name, Fate fate) {
      SCOPED_TRACE(name);
      const fs::path aside = folder / names::bundle_outgoing(name, entry->tag);
      const fs::path notes = "Contents/Resources/my notes.txt";
      EXPECT_FALSE(fs::exists(folder / names::bundle_incoming(name, entry->tag)));
      switch (fate) {
        case Fate::back:
          EXPECT_EQ(test::read_text(folder / name / notes), "the user's own notes");
          EXPECT_FALSE(fs::exists(aside));
          break;
        case Fate::kept:
          EXPECT_FALSE(fs::exists(folder / name / notes));
          EXPECT_EQ(test::read_text(aside / notes), "the user's own notes");
          EXPECT_NE(log.find("was kept at " + aside.string()), std::string::npos) << log;
          break;
        case Fate::goes:
          EXPECT_TRUE(fs::exists(folder / name / "Contents/Info.plist"));
          EXPECT_FALSE(fs::exists(folder / name / notes));
          EXPECT_FALSE(fs::exists(aside));
          break;
      }
    };
    check(vst3, "Kavro.vst3", c.vst3);
    check(au, "Kavro.component", c.au);
    const bool kept = c.vst3 == Fate::kept || c.au == Fate::kept;
    EXPECT_EQ(journals().size(), kept ? 1u : 0u);
  }
}

// Recovery itself may be killed at any step: a reinstall killed part-way whose product was
// uninstalled since is settled by recoveries each killed at a later removal, and the one that
// runs to its end leaves the product absent, nothing of it hidden, and the product installable.
TEST_F(Recovery, a_recovery_killed_at_any_removal_is_settled_by_the_next) {
  (void)reinstall_killed_at_its_41st_file();
  ASSERT_EQ(journals().size(), 1u);
  const std::string tag = *names::journal_tag(journals().front());
  {
    test::LockHolder held(data / names::progress_file(tag));
    ASSERT_TRUE(held.held());
    const test::Watchdog bound("the uninstall while the journal's lock was held");
    ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes"));
  }
  for (int kill_at : {1, 7, 25}) {
    SCOPED_TRACE(kill_at);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int removed = 0;
      support::on_removal_ForTesting([&](const char*) {
        if (++removed == kill_at) ::raise(SIGKILL);
      });
      recover();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(journals().size(), 1u);
  }
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An install of dust_tapes was cut short, and the product has been uninstalled since"),
            std::string::npos)
      << log;
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  auto again = install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  EXPECT_TRUE(again) << again.error().message();
}

// An update of the factory library killed once it was placed, its journal held while the user
// chooses another content folder and installs the library there: the killed update's library
// goes, and the earlier library is back at its name, whole.
TEST_F(Recovery, a_factory_library_installed_elsewhere_since_gets_the_earlier_library_back) {
  ASSERT_TRUE(install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"));
  const fs::path library = content / "merlox_factory";
  const Files earlier = test::files_in(library);
  ASSERT_TRUE(install_killed_at("placed", 0, "merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg"));
  ASSERT_EQ(journals().size(), 1u);
  const fs::path elsewhere = work.path() / "Elsewhere";
  {
    test::LockHolder held(data / names::progress_file(*names::journal_tag(journals().front())));
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(settings::update(env, [&](settings::Settings& s) { s.content_dir = elsewhere.string(); }));
    const test::Watchdog bound("the install while the journal's lock was held");
    auto installed = install("merlox_factory", "sample_library", "Merlox-Factory-Library-1.4.0.pkg");
    ASSERT_TRUE(installed) << installed.error().message();
  }
  const auto recorded = manifest(env);
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An install of merlox_factory was cut short, and the product has been installed again since"),
            std::string::npos)
      << log;
  EXPECT_EQ(test::files_in(library), earlier);
  EXPECT_EQ(test::names_in(content), std::vector<std::string>{"merlox_factory"});
  EXPECT_EQ(manifest(env), recorded);
  EXPECT_NE(test::read_text(elsewhere / "merlox_factory/_merlox-library.json").find("1.4.0"), std::string::npos);
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

// A file kept aside because another account took its name stays named by its journal; the
// product's uninstall, killed as it removes that file, leaves the journal, and the next start
// finishes it as the uninstall would have: the file goes, the other account's file stays, and
// nothing of the product is left hidden.
TEST_F(Recovery, an_uninstall_killed_as_it_settles_a_kept_copy_is_finished_by_the_next_start) {
  (void)reinstall_killed_at_its_41st_file();
  ASSERT_EQ(journals().size(), 1u);
  const auto entry = parse_journal(test::read_text(data / journals().front()));
  ASSERT_TRUE(entry);
  const fs::path taken = content / "dust_tapes" / entry->files[40];
  const fs::path aside = taken.parent_path() / names::content_previous(entry->tag, 40);
  test::write_text(taken, "another account's file");
  ASSERT_EQ(::chown(taken.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  recover();
  ASSERT_TRUE(fs::exists(aside));
  ASSERT_EQ(journals().size(), 1u);

  const pid_t pid = ::fork();
  if (pid == 0) {
    support::on_removal_ForTesting([&](const char* name) {
      if (std::string_view(name) == aside.filename().string()) ::raise(SIGKILL);
    });
    (void)uninstall_product(lock, services(), "dust_tapes");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(*manifest(env), std::vector<Installed>{});
  EXPECT_EQ(journals().size(), 1u);

  const std::string log = recover_and_log();
  EXPECT_NE(log.find("the product has been uninstalled since"), std::string::npos) << log;
  EXPECT_EQ(test::files_in(content / "dust_tapes"), (Files{{entry->files[40], "another account's file"}}));
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A preset pack's journal names the one presets folder every pack shares, not a folder of its own:
// it is acted on like any other, and a first install killed part-way is undone there, the user's
// own presets beside it untouched.
TEST_F(Recovery, a_preset_packs_journal_is_undone_in_the_shared_presets_folder) {
  const fs::path presets = home.path() / "Library/Application Support/KAVRO Labs/Synth/Presets";
  test::write_text(presets / "Mine.json", "the user's own preset");
  ASSERT_TRUE(
      install_killed_at("reaching", 1, "merlox_starter_presets", "preset_pack", "Merlox-Starter-Presets-1.1.0.pkg"));
  EXPECT_GT(test::names_in(presets).size(), 2u);
  const std::string log = recover_and_log();
  EXPECT_NE(log.find("An install of merlox_starter_presets was cut short; what it had changed was undone."),
            std::string::npos)
      << log;
  EXPECT_EQ(test::files_in(presets), (Files{{"Mine.json", "the user's own preset"}}));
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(manifest(env), std::vector<Installed>{});
}

// A reinstall killed part-way whose new copies cannot all be taken away at the next start: one of
// them cannot be removed (an immutable file), or one member's folder cannot be changed, cannot be
// opened, or is a link now. The journal waits with its line in the log, and nothing the install
// kept aside is touched; once the copy can go, every recorded file is back byte for byte and no
// private name stays.
TEST_F(Recovery, an_undo_that_cannot_take_its_own_copy_away_waits_and_keeps_what_it_set_aside) {
  struct Case {
    const char* label;
    std::function<bool(const fs::path& file)> block;  // false when this system cannot
    std::function<void(const fs::path& file)> unblock;
  } cases[] = {
      {"an immutable new copy", [](const fs::path& file) { return test::set_immutable(file, true); },
       [](const fs::path& file) { test::set_immutable(file, false); }},
      {"a member's folder that cannot be changed",
       [](const fs::path& file) { return ::chmod(file.parent_path().c_str(), 0555) == 0; },
       [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0755); }},
      {"a member's folder that cannot be opened",
       [](const fs::path& file) { return ::chmod(file.parent_path().c_str(), 0) == 0; },
       [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0755); }},
      // The user's own link, to the very folder: the undo never reaches the copies through it.
      {"a member's folder replaced by a link to it",
       [](const fs::path& file) {
         const fs::path folder = file.parent_path();
         const fs::path moved = folder.string() + " (moved)";
         fs::rename(folder, moved);
         fs::create_directory_symlink(moved, folder);
         return ::lchown(folder.c_str(), 4242, 4242) == 0;
       },
       [](const fs::path& file) {
         const fs::path folder = file.parent_path();
         fs::remove(folder);
         fs::rename(folder.string() + " (moved)", folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const Files before = reinstall_killed_at_its_41st_file();
    const auto recorded = manifest(env);
    ASSERT_EQ(journals().size(), 1u);
    const auto entry = parse_journal(test::read_text(data / journals().front()));
    ASSERT_TRUE(entry);
    const fs::path blocked = content / "dust_tapes" / entry->files.at(10);
    ASSERT_NE(blocked.parent_path(), content / "dust_tapes") << "a member's folder, not the product's";
    const fs::path kept = blocked.parent_path() / names::content_previous(entry->tag, 10);
    ASSERT_EQ(test::read_text(kept), "installed " + entry->files.at(10));
    ASSERT_TRUE(test::chown_tree(home.path(), 4242, 4242));
    if (!c.block(blocked)) GTEST_SKIP() << "this file system cannot " << c.label;

    for (int run = 0; run < 2; ++run) {
      const std::string log = recover_as_user_and_log();
      EXPECT_NE(log.find("cannot be acted on yet: "), std::string::npos) << log;
      EXPECT_EQ(log.find("undone"), std::string::npos) << log;
      EXPECT_EQ(journals().size(), 1u);
      EXPECT_EQ(test::read_text(kept), "installed " + entry->files.at(10)) << "what was set aside is untouched";
    }
    c.unblock(blocked);
    const std::string log = recover_as_user_and_log();
    EXPECT_NE(log.find("what it had changed was undone"), std::string::npos) << log;
    EXPECT_EQ(test::files_in(content / "dust_tapes"), before);
    EXPECT_EQ(records(), recorded);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));
  }
}

// A running install holds its journal's lock itself, from before its progress file has its name:
// another Hub of the same user (a second session) that recovers meanwhile, with the install
// stopped while its progress file is made and again while it places its files, acts on none of
// it, and the install goes through whole. Killed, its work is undone by the next recovery.
TEST_F(Recovery, a_running_install_holds_its_own_lock_and_no_other_hub_acts_on_it) {
  const pid_t running =
      start_paused({{"locking", 0}, {"reaching", 10}}, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(wait_paused(0));
  std::string log = recover_and_log();
  let_go(0);
  ASSERT_TRUE(wait_paused(1));
  const Files placed = test::files_in(content / "dust_tapes");
  log += recover_and_log();
  EXPECT_EQ(test::files_in(content / "dust_tapes"), placed);
  EXPECT_EQ(journals().size(), 1u);
  let_go(1);
  EXPECT_EQ(exit_status(running), 0);
  EXPECT_EQ(log, "");
  ASSERT_EQ(manifest(env)->size(), 1u);
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), 67u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  ASSERT_TRUE(uninstall_product(lock, services(), "dust_tapes"));
  fs::remove_all(work.path() / "pauses");
  const pid_t killed = start_paused({{"reaching", 10}}, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  ASSERT_TRUE(wait_paused(0));
  recover();
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), 11u) << "ten placed, the eleventh's copy";
  ::kill(killed, SIGKILL);
  EXPECT_EQ(exit_status(killed), -1);
  EXPECT_NE(recover_and_log().find("what it had changed was undone"), std::string::npos);
  EXPECT_EQ(test::files_in(content / "dust_tapes"), Files{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Recovery acts only while it holds a journal's lock: a journal whose progress file cannot be
// opened waits with a line in the log, and the copy it names stays. A journal whose progress file
// is missing is acted on once the product's lock is held, which no live work of the product lacks:
// it knows no target it reached, so the copies it placed stay as files it cannot tell from the
// user's, and its private copy goes.
TEST_F(Recovery, a_journal_whose_lock_cannot_be_taken_waits) {
  ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  ASSERT_EQ(journals().size(), 1u);
  const std::string journal = journals().front();
  const fs::path progress = data / names::progress_file(*names::journal_tag(journal));
  const Files placed = test::files_in(content / "dust_tapes");
  // Recovery runs as an unprivileged user, for whom permissions hold.
  ASSERT_TRUE(test::chown_tree(home.path(), 4242, 4242));
  ::chmod(progress.c_str(), 0);
  std::string log = recover_as_user_and_log();
  EXPECT_NE(log.find("The install journal " + journal +
                     " was left for a later run: its progress file cannot be opened (Permission denied)"),
            std::string::npos)
      << log;
  EXPECT_EQ(journals(), std::vector<std::string>{journal});
  EXPECT_EQ(test::files_in(content / "dust_tapes"), placed);
  ::chmod(progress.c_str(), 0600);
  ASSERT_TRUE(test::chown_tree(home.path(), 0, 0));

  fs::rename(progress, work.path() / "progress");
  {
    // Held by another Hub at work on the product: the journal waits for it.
    test::LockHolder product(data / names::product_lock("dust_tapes"));
    ASSERT_TRUE(product.held());
    const test::Watchdog bound("the recovery while another Hub held the product's lock");
    recover();
    EXPECT_EQ(journals(), std::vector<std::string>{journal});
  }
  log = recover_and_log();
  EXPECT_NE(log.find("An install of dust_tapes was cut short, and its progress file, which listed what it had placed, "
                     "is gone"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("undone"), std::string::npos) << log;
  EXPECT_EQ(journals(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(test::files_in(content / "dust_tapes").size(), 5u);
}

// Every name a journal gives passes the checks an install makes before it is acted on: a journal
// that names anything outside what an install could have written is set aside, and the user's
// files it points at stay whole.
TEST_F(Recovery, names_a_journal_gives_are_checked_before_anything_is_acted_on) {
  const fs::path mine = work.path() / "mine";
  test::write_text(mine / "Precious/Contents/Info.plist", "precious");
  test::write_text(mine / "Stuff.outgoing-1-2-0000abcd/notes.txt", "notes");
  test::write_text(mine / "file.txt", "file");
  const Files before = test::files_in(mine);
  struct stat st {};
  ASSERT_EQ(::lstat((mine / "Precious").c_str(), &st), 0);
  const std::string precious = fmt::format("0 {} {}\n", st.st_dev, st.st_ino);

  auto entry_of = [](JournalPlacement placement) {
    JournalEntry entry;
    entry.pid = 1;
    entry.product_slug = "kavro";
    entry.tag = "1-2-0000abcd";
    entry.placement = placement;
    return entry;
  };
  JournalEntry bundle = entry_of(JournalPlacement::plugin);
  bundle.bundles = {{"../mine/Precious", "com.kavrolabs.kavro", (vst3 / "../mine/Precious").string()}};
  JournalEntry removal = entry_of(JournalPlacement::removal);
  removal.bundles = {{"Stuff", "com.kavrolabs.kavro", "/.." + (mine / "Stuff").string()}};
  JournalEntry tag = entry_of(JournalPlacement::content);
  tag.tag = std::string("x/../../../") + mine.lexically_relative("/").string() + "/file.txt" + '\0';
  tag.destination = (content / "kavro").string();
  tag.files = {"a.wav"};
  JournalEntry destination = entry_of(JournalPlacement::content);
  destination.destination = (content / "../../../mine").string();
  destination.files = {"file.txt"};
  // Destinations no install of the product gives: the factory library's anywhere but at its
  // folder's name, a content product's folder named after another product.
  JournalEntry factory = entry_of(JournalPlacement::factory);
  factory.product_slug = "merlox_factory";
  factory.destination = (mine / "Precious").string();
  JournalEntry other = entry_of(JournalPlacement::content);
  other.destination = mine.string();
  other.files = {"file.txt"};
  // Tags that step out of the data folder, a bundle name no package has, a bundle whose place is
  // named otherwise than the bundle, and a file no install writes in that form.
  JournalEntry stepping = entry_of(JournalPlacement::content);
  stepping.tag = "1-2-/../x";
  stepping.destination = (content / "kavro").string();
  stepping.files = {"a.wav"};
  JournalEntry leading = stepping;
  leading.tag = "../x-1-0000abcd";
  JournalEntry no_package = entry_of(JournalPlacement::plugin);
  no_package.bundles = {{"Precious", "com.kavrolabs.kavro", (mine / "Precious").string()}};
  JournalEntry renamed = entry_of(JournalPlacement::plugin);
  renamed.bundles = {{"Kavro.vst3", "com.kavrolabs.kavro", (mine / "Precious").string()}};
  JournalEntry doubled = entry_of(JournalPlacement::content);
  doubled.destination = (content / "kavro").string();
  doubled.files = {"a//b"};
  const JournalEntry entries[] = {bundle,   removal, tag,        destination, factory, other,
                                  stepping, leading, no_package, renamed,     doubled};
  fs::create_directories(vst3);
  fs::create_directories(data);
  for (size_t i = 0; i < std::size(entries); ++i) {
    const std::string name = fmt::format("install-1-{}-0000abcd", i);
    test::write_text(data / (name + ".journal"), serialise_journal(entries[i]));
    test::write_text(data / (name + ".progress"), precious);
  }
  const std::string log = recover_and_log();
  EXPECT_EQ(test::files_in(mine), before);
  for (size_t i = 0; i < std::size(entries); ++i) {
    const std::string name = fmt::format("install-1-{}-0000abcd.journal", i);
    EXPECT_TRUE(fs::exists(data / (name + ".unusable"))) << name;
    EXPECT_NE(log.find("The install file " + name + " names "), std::string::npos) << log;
  }
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

// A journal of an absurd size (a sparse file of 64 GiB) is set aside with a line in the log, never
// read whole. A progress file of that size is never read whole either, and never put away with the
// notes it may hold: its journal waits, saying why at every start.
TEST_F(Recovery, journals_of_an_absurd_size_are_set_aside_and_progress_files_make_theirs_wait) {
  ASSERT_TRUE(install_killed_at("reaching", 5, "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  const std::string journal = journals().front();
  const fs::path progress = data / names::progress_file(*names::journal_tag(journal));
  fs::resize_file(progress, uint64_t{64} << 30);
  fs::copy_file(data / journal, data / "install-1-1-0000abcd.journal");
  test::write_text(data / "install-1-1-0000abcd.progress", "");
  fs::resize_file(data / "install-1-1-0000abcd.journal", uint64_t{64} << 30);
  const Files placed = test::files_in(content / "dust_tapes");
  for (int start = 0; start < 2; ++start) {
    const std::string log = recover_and_log();
    EXPECT_NE(log.find("The install journal " + journal +
                       " was left for a later run: its progress file is larger than 256 MiB"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("install-1-1-0000abcd.journal cannot be read (larger than 256 MiB)") != std::string::npos,
              start == 0)
        << log;
    EXPECT_EQ(journals(), std::vector<std::string>{journal});
    EXPECT_EQ(fs::file_size(progress), uint64_t{64} << 30);
    EXPECT_EQ(test::files_in(content / "dust_tapes"), placed);
  }
  EXPECT_TRUE(fs::exists(data / "install-1-1-0000abcd.journal.unusable"));
}

// Temporary files of the Hub's own atomic writes, left by a writer that was killed, go at the
// next recovery; one a live writer still holds stays, whatever process id it names, and so does
// any file that is not one of the Hub's.
TEST_F(Recovery, temporary_files_of_killed_writers_are_swept_unless_a_writer_holds_them) {
  fs::create_directories(data);
  const std::vector<std::string> left = {"installed.json.4242.tmp", "settings.json.1.tmp",
                                         "install-1-2-0000abcd.journal.77.tmp", "install-1-2-0000abcd.progress.77.tmp"};
  for (const auto& name : left) test::write_text(data / name, "cut short");
  const std::string held = fmt::format("installed.json.{}.tmp", ::getpid());
  const std::string others = "notes.txt.1.tmp";
  test::write_text(data / held, "being written");
  test::write_text(data / others, "not the Hub's");
  test::LockHolder writer(data / held);
  ASSERT_TRUE(writer.held());
  const test::Watchdog bound("the recovery while a writer held its temporary file");
  recover();
  EXPECT_EQ(test::names_in(data), (std::vector<std::string>{held, others}));
}

// A journal or progress file that no install of the Hub writes (a pipe, a link to a device) is
// moved aside with a word in the log, and never waited on.
TEST_F(Recovery, journals_that_are_not_files_are_moved_aside) {
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((data / "install-7-0.journal").c_str(), 0600), 0);
  test::write_text(data / "install-7-0.progress", "");
  fs::create_symlink("/dev/zero", data / "install-7-1.journal");
  ASSERT_EQ(::mkfifo((data / "install-7-2.progress").c_str(), 0600), 0);
  recover();
  EXPECT_EQ(test::names_in(data),
            (std::vector<std::string>{"install-7-0.journal.unusable", "install-7-1.journal.unusable",
                                      "install-7-2.progress.unusable"}));
}

// Undone after a kill, the factory library's install takes away only the library it placed: a
// folder the user made at its name since stays as it is.
TEST_F(Recovery, an_undone_factory_install_leaves_what_the_user_made_since) {
  ASSERT_TRUE(install_killed_at("reaching", 0, "merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg"));
  test::write_text(content / "merlox_factory/mine.txt", "the user's own");
  recover();
  EXPECT_EQ(test::files_in(content / "merlox_factory"), (Files{{"mine.txt", "the user's own"}}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Makes the next note of the running install's progress file fail, as a full disk would: its
// descriptor is turned into one that cannot be written.
void break_progress_file() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.extension() != ".progress") continue;
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(read_only, std::stoi(entry.path().filename().string()));
    ::close(read_only);
  }
}

// A reinstall that fails part-way (its progress cannot be noted) puts every recorded file back at
// its own name, keeps no journal, and nothing later takes the files away again.
TEST_F(Recovery, a_failed_reinstall_leaves_the_earlier_files_and_no_journal) {
  ASSERT_TRUE(install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg"));
  for (const auto& [rel, bytes] : test::files_in(content / "dust_tapes")) {
    test::write_text(content / "dust_tapes" / rel, "installed " + rel);
  }
  const Files before = test::files_in(content / "dust_tapes");
  on_journal_step_ForTesting([&](std::string_view step, size_t index) {
    if (step == "reaching" && index == 30) break_progress_file();
  });
  auto failed = install("dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg");
  on_journal_step_ForTesting({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HubError::internal("could not write the install journal: Bad file descriptor"));
  EXPECT_EQ(test::files_in(content / "dust_tapes"), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  ASSERT_TRUE(install("glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg"));
  EXPECT_EQ(test::files_in(content / "dust_tapes"), before);
}

// The note that everything is in place cannot be written: the plug-in update is rolled back, the
// earlier bundles whole at their places and nothing of the new ones left.
TEST_F(Recovery, a_plugin_update_whose_placed_note_fails_is_rolled_back) {
  ASSERT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
  const Files vst3_before = test::files_in(vst3);
  const Files au_before = test::files_in(au);
  on_journal_step_ForTesting([&](std::string_view step, size_t index) {
    if (step != "reaching" || index != 1) return;
    // A folder at the journal's temporary name: its next write cannot be made.
    for (const auto& name : test::names_in(data)) {
      if (name.ends_with(".journal")) fs::create_directories(support::temporary_name_for(data / name) / "x");
    }
  });
  auto failed = install("kavro", "instrument", "Kavro-2.5.0.pkg");
  on_journal_step_ForTesting({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Something went wrong: could not write the install journal"))
      << failed.error().message();
  EXPECT_EQ(test::files_in(vst3), vst3_before);
  EXPECT_EQ(test::files_in(au), au_before);
  EXPECT_EQ(manifest(env)->front().version, "2.4.1");
}

// A journal noted "placed" whose record cannot be written yet stays, and is recorded once the
// manifest can be written: whether the manifest cannot be read (a folder at its name) or can be
// read but not written (a folder at its temporary name).
TEST_F(Recovery, a_placed_journal_stays_until_its_record_can_be_written) {
  const fs::path blocks[] = {data / "installed.json", support::temporary_name_for(data / "installed.json")};
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.filename().string());
    fs::remove_all(home.path() / "Library");
    ASSERT_TRUE(install_killed_at("placed", 0, "glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg"));
    fs::create_directories(block / "x");
    for (int run = 0; run < 2; ++run) {
      EXPECT_NE(recover_and_log().find("cannot be acted on yet"), std::string::npos);
      EXPECT_EQ(journals().size(), 1u);
    }
    fs::remove_all(block);
    recover();
    ASSERT_EQ(manifest(env)->size(), 1u);
    EXPECT_EQ(manifest(env)->front().product_slug, "glasshouse");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Copies an earlier install kept aside, under the private names of its own, are never taken away
// by a later install, which succeeds beside them and leaves nothing of its own behind.
TEST_F(Recovery, copies_kept_aside_by_earlier_installs_stay_and_do_not_block) {
  ASSERT_TRUE(install("glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg"));
  const std::string pid = std::to_string(::getpid());
  const fs::path folder = fs::path(manifest(env)->front().files.front()).parent_path();
  const Files kept{{".hub-previous-" + pid + "-0", "kept aside"},
                   {".hub-incoming-" + pid + "-0", "an earlier copy"},
                   {".hub-previous-" + pid + "-1-0a0b0c0d-0", "kept aside too"}};
  for (const auto& [name, bytes] : kept) test::write_text(folder / name, bytes);
  auto again = install("glasshouse", "sample_library", "Glasshouse-Pianos-3.1.0.pkg");
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& [name, bytes] : kept) EXPECT_EQ(test::read_text(folder / name), bytes) << name;
  std::vector<std::string> hidden;
  for (const auto& name : test::names_in(folder)) {
    if (name.starts_with(".")) hidden.push_back(name);
  }
  EXPECT_EQ(hidden.size(), kept.size());
}

// The sweep of leftovers: a progress file without its journal goes only once its lock is free,
// and a link where the workspaces' folder should be is never followed.
TEST_F(Recovery, the_sweep_leaves_live_progress_files_and_never_follows_a_linked_workspace_folder) {
  fs::create_directories(data);
  test::write_text(data / "install-1-0.progress", "");
  test::write_text(data / "install-1-1.progress", "");
  const fs::path elsewhere = work.path() / "elsewhere";
  const std::string stale = fmt::format("open-{}-0", test::ended_process());
  fs::create_directories(elsewhere / stale);
  fs::create_directories(workspaces.parent_path());
  fs::create_directory_symlink(elsewhere, workspaces);
  test::LockHolder running(data / "install-1-0.progress");
  ASSERT_TRUE(running.held());
  const test::Watchdog bound("the recovery while a running install held its progress file");
  recover();
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"install-1-0.progress"});
  EXPECT_EQ(test::names_in(elsewhere), std::vector<std::string>{stale});
}

TEST(Journal, reads_back_what_it_writes_and_refuses_anything_else) {
  JournalEntry entry;
  entry.pid = 4242;
  entry.product_slug = "kavro";
  entry.phase = JournalPhase::placed;
  entry.placement = JournalPlacement::plugin;
  entry.bundles = {{"Kavro.vst3", "com.kavrolabs.kavro", "/h/VST3/Kavro.vst3"}};
  entry.installed = Installed{
      "kavro", InstallKind::plugin, {{"Kavro.vst3", "com.kavrolabs.kavro", "/h/VST3/Kavro.vst3", Format::vst3}}, {},
      "2.4.1", "/h/VST3/Kavro.vst3"};
  const std::string text = serialise_journal(entry);
  EXPECT_EQ(parse_journal(text), entry);

  auto with = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    const size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? out : out.replace(at, from.size(), to);
  };
  const std::pair<std::string, std::string> refused[] = {
      {"", "a truncated journal"},
      {text.substr(0, text.size() / 2), "half a journal"},
      {with("\"placed\"", "\"done\""), "an unknown phase"},
      {with("\"plugin\",", "\"bundle\","), "an unknown placement"},
      {with("4242", "-1"), "a negative process id"},
      {with("4242", "99999999999"), "a process id beyond 32 bits"},
      {with("\"version\": \"2.4.1\",", ""), "a record without its version"},
      {with("\"installed\": {", "\"installed\": null, \"x\": {"), "a placed journal without its record"},
      {with("\"tag\": \"\"", "\"tag\": \"\", \"tag\": \"\""), "a key given twice"},
      {text + "x", "text after the value"},
      {std::string("\xff") + text, "bytes that are not UTF-8"},
      {with("\"kavro\",", std::string("\"ka\0vro\",", 9)), "a zero byte in a text"},
      {with("\"before\": null", "\"before\": {}"), "a record before without its fields"},
  };
  for (const auto& [bad, label] : refused) EXPECT_FALSE(parse_journal(bad)) << label;
}

// A progress file is read note by note up to the first that is not one: a line cut short by a
// kill, a number out of range, anything else. What came before it counts.
TEST(Journal, progress_notes_end_at_the_first_that_is_not_one) {
  using Notes = Reached;
  const Notes two{{0, {2049, 17, {}, {}, {}}}, {1, {2049, 18, {}, {}, {}}}};
  const std::pair<std::string, Notes> cases[] = {
      {"", {}},
      {"0 2049 17\n1 2049 18\n", two},
      {"0 2049 17\n1 2049 18\n2 20", two},
      {"0 2049 17\n1 2049 18\n2 2049 19", two},
      {"0 2049 17\n1 2049 18\n99999999999999999999 1 1\n3 1 1\n", two},
      {"0 2049 17\n1 2049 18\n-1 1 1\n", two},
      {std::string("0 2049 17\n1 2049 18\n2 1\0 1\n", 27), two},
      {"0 2049 17\n1 2049 18\n2  1 1\n", two},
      {"0 2049 17\n1 2049 18\n2 1 1 x\n", two},
      {"0\n1\n", {}},
  };
  for (const auto& [text, notes] : cases) EXPECT_EQ(parse_progress(text), notes) << text;
}

}  // namespace
}  // namespace hub::install
