// Copies that earlier work set aside and that go later: a removal of one that is cut short is
// finished by the next run and never put back, whatever it had taken first; what stays of such a
// copy is never the product's; and the answers and the log say what went and what stays.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/journal.h"
#include "install/names.h"
#include "install/recovery.h"
#include "install/uninstall.h"
#include "support/file_tree.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/install_records.h"
#include "support/processes.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using test::kPackages;

constexpr std::string_view kFactory = "merlox_factory";
constexpr std::string_view kFactoryKind = "sample_library";

class Removal : public ::testing::Test, protected test::InstallHome {
 protected:
  void TearDown() override {
    on_journal_step_ForTesting({});
    support::on_removal_ForTesting({});
  }

  Result<Installed> install(const std::string& slug, const std::string& kind, const std::string& package) {
    return install_product(lock, services(), slug, kind, InstallHome::stage(kPackages / package));
  }
  Result<Installed> install_factory(const std::string& version) {
    return install(std::string(kFactory), std::string(kFactoryKind),
                   fmt::format("Merlox-Factory-Library-{}.pkg", version));
  }

  // Runs `body` in a child process that is killed right after a removal for which `now(name)`,
  // given the removed file's name, answers true; whether it was killed there.
  static bool killed_when(const std::function<bool(std::string_view removed)>& now, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      support::on_removal_ForTesting([&](const char* name) {
        if (now(name)) ::raise(SIGKILL);
      });
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The one name in `dir` that starts with `prefix`; empty when there is not exactly one.
  static std::string only_name(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : test::names_in(dir)) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found.size() == 1 ? found.front() : "";
  }

  // A folder of another account at `path`, as one made in a shared folder.
  static void another_accounts_folder(const fs::path& path) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  }

  // The names that only half-done work leaves: journals, private copies, staging folders.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const fs::path& top : {data, content, vst3, au}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.starts_with(".hub-") || name.starts_with(".merlox-factory-") ||
            name.find(".incoming") != std::string::npos || name.find(".outgoing") != std::string::npos ||
            name.find(".removing") != std::string::npos || name.ends_with(".journal") || name.ends_with(".progress")) {
          out.push_back(it->path().lexically_relative(home.path()));
        }
      }
    }
    return out;
  }

  // Kavro installed, an update of it killed with the user's earlier VST3 bundle set aside, and
  // another account's folder made at the bundle's name: the next start keeps the bundle aside,
  // named by its journal. Answers where it is kept.
  fs::path bundle_kept_aside() {
    EXPECT_TRUE(install("kavro", "instrument", "Kavro-2.4.1.pkg"));
    EXPECT_TRUE(install_killed_at("reaching", 0, "kavro", "instrument", "Kavro-2.5.0.pkg"));
    another_accounts_folder(vst3 / "Kavro.vst3");
    recover();
    const std::string aside = only_name(vst3, ".Kavro.vst3.outgoing-");
    EXPECT_NE(aside, "");
    EXPECT_EQ(journals().size(), 1u);
    return vst3 / aside;
  }

  // The same for the factory library: version 1.3.0 installed, the update to 1.4.0 killed with it
  // set aside, another account's folder made at its name, and a start that keeps it aside.
  fs::path library_kept_aside() {
    EXPECT_TRUE(install_factory("1.3.0"));
    EXPECT_TRUE(install_killed_at("reaching", 0, std::string(kFactory), std::string(kFactoryKind),
                                  "Merlox-Factory-Library-1.4.0.pkg"));
    another_accounts_folder(content / kFactory);
    recover();
    const std::string aside = only_name(content, ".merlox-factory-previous-");
    EXPECT_NE(aside, "");
    EXPECT_EQ(journals().size(), 1u);
    return content / aside;
  }

  // The journal in the data folder, read; there must be exactly one.
  JournalEntry the_journal() {
    const auto found = journals();
    if (found.size() != 1) throw std::runtime_error(fmt::format("{} journals", found.size()));
    auto entry = parse_journal(test::read_text(data / found.front()));
    if (!entry) throw std::runtime_error(entry.error());
    return *entry;
  }

  // The progress file of that journal, whose lock says whether its work runs: named by the
  // journal's own tag, which for the factory library is not the tag of its private folders.
  fs::path progress_of_the_journal() {
    const auto found = journals();
    if (found.size() != 1) throw std::runtime_error(fmt::format("{} journals", found.size()));
    return data / names::progress_file(*names::journal_tag(found.front()));
  }
};

// A bundle kept aside because another account took its name: the product's uninstall removes it,
// and is killed while it does. Whatever the kill left of it (its Info.plist perhaps gone already),
// the next start, the name freed meanwhile, finishes that removal: nothing is left at the name or
// under a private name, no journal stays, and the product installs again.
TEST_F(Removal, a_kept_bundles_removal_cut_short_is_finished_by_the_next_start_and_never_put_back) {
  struct Case {
    const char* label;
    // Whether to kill now, given the file just removed and how many of the kept bundle's files,
    // of `total`, went so far.
    std::function<bool(std::string_view name, size_t removed, size_t total)> kill;
  };
  const Case cases[] = {
      {"at its first file", [](std::string_view, size_t removed, size_t) { return removed == 1; }},
      {"at its middle file", [](std::string_view, size_t removed, size_t total) { return removed == (total + 1) / 2; }},
      {"once its Info.plist went", [](std::string_view name, size_t, size_t) { return name == "Info.plist"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const fs::path kept = bundle_kept_aside();
    const size_t total = test::files_in(kept).size();
    ASSERT_GE(total, 3u);
    // The AU bundle goes first, and the kept bundle once the record is gone.
    size_t removed = 0;
    ASSERT_TRUE(killed_when(
        [&](std::string_view name) {
          if (!test::names_in(au).empty()) return false;
          return c.kill(name, ++removed, total);
        },
        [&] { (void)uninstall_product(lock, services(), "kavro"); }));
    EXPECT_EQ(*manifest(env), std::vector<Installed>{});

    fs::remove_all(vst3 / "Kavro.vst3");  // the other account frees the name
    const std::string log = recover_and_log();
    EXPECT_EQ(test::names_in(vst3), std::vector<std::string>{}) << log;
    EXPECT_EQ(journals(), std::vector<std::string>{}) << log;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    auto installed = install("kavro", "instrument", "Kavro-2.5.0.pkg");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->version, "2.5.0");
  }
}

// The library an update replaced is removed once the update is recorded, and the removal is
// killed halfway. While its journal waits, the product is installed in another content folder and
// the user removes the library that no record names any more, freeing the name: the next start
// finishes the removal, and puts nothing of the half-removed library back at the name.
TEST_F(Removal, a_replaced_librarys_removal_cut_short_is_finished_and_never_put_back) {
  ASSERT_TRUE(install_factory("1.3.0"));
  const size_t total = test::files_in(content / kFactory).size();
  ASSERT_GE(total, 2u);
  const std::string sha = stage(kPackages / "Merlox-Factory-Library-1.4.0.pkg");
  // Counted from the note that the update is placed, once its package workspace is gone.
  bool placed = false;
  size_t removed = 0;
  ASSERT_TRUE(killed_when(
      [&](std::string_view) { return placed && test::names_in(workspaces).empty() && ++removed == total / 2; },
      [&] {
        on_journal_step_ForTesting([&](std::string_view step, size_t) { placed = placed || step == "placed"; });
        (void)install_product(lock, services(), std::string(kFactory), std::string(kFactoryKind), sha);
      }));
  ASSERT_EQ(manifest(env)->front().version, "1.4.0");
  const JournalEntry entry = the_journal();

  const fs::path elsewhere = work.path() / "Elsewhere" / kFactory;
  {
    test::LockHolder held(progress_of_the_journal());
    ASSERT_TRUE(held.held());
    Installed moved = *entry.installed;
    moved.path = elsewhere.string();
    for (auto& file : moved.files) file = (elsewhere / fs::path(file).lexically_relative(content / kFactory)).string();
    ASSERT_TRUE(test::write_records(env, {moved}));
  }
  fs::remove_all(content / kFactory);
  const std::string log = recover_and_log();
  EXPECT_EQ(test::names_in(content), std::vector<std::string>{}) << log;
  EXPECT_EQ(journals(), std::vector<std::string>{}) << log;
}

// A file added to the factory library while its update runs keeps that library from going: the
// update succeeds, the earlier library stays beside the new one, and the log says where, once. It
// is the user's from then on: no journal stays for it, no later start reports a cut-short install
// or touches it, and an uninstall of the product leaves it whole.
TEST_F(Removal, a_library_kept_by_a_successful_update_is_named_once_and_left_to_the_user) {
  ASSERT_TRUE(install_factory("1.3.0"));
  on_journal_step_ForTesting([&](std::string_view step, size_t) {
    if (step != "reaching") return;
    const std::string previous = only_name(content, ".merlox-factory-previous-");
    if (!previous.empty()) test::write_text(content / previous / "Mine/notes.txt", "the user's own notes");
  });
  ::testing::internal::CaptureStderr();
  auto updated = install_factory("1.4.0");
  const std::string said = ::testing::internal::GetCapturedStderr();
  on_journal_step_ForTesting({});
  ASSERT_TRUE(updated) << updated.error().message();
  const std::string previous = only_name(content, ".merlox-factory-previous-");
  ASSERT_NE(previous, "");
  const Files kept = test::files_in(content / previous);
  EXPECT_EQ(kept.at("Mine/notes.txt"), "the user's own notes");
  EXPECT_EQ(said, "[hub] Previous factory folder preserved at " + (content / previous).string() +
                      " because its contents changed during installation.\n");
  EXPECT_EQ(journals(), std::vector<std::string>{});

  EXPECT_EQ(recover_and_log(), "");
  ASSERT_TRUE(uninstall_product(lock, services(), std::string(kFactory)));
  EXPECT_EQ(test::files_in(content / previous), kept);
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

// An install killed once its record was written, before its journal went: the next start
// finishes it, and its one line says only what is true. Where the install replaced earlier copies
// and kept them aside, it says that they were removed, and they are gone, also where an earlier
// start was killed while it removed them; where it replaced nothing, it says that there was
// nothing of the kind to remove.
TEST_F(Removal, a_finished_install_says_whether_it_removed_copies_it_had_kept_aside) {
  struct Case {
    const char* label;
    const char* slug;
    const char* kind;
    const char* earlier;  // installed first; none for a first install
    const char* killed;
    bool replaced;
    // A start is killed first, at the first file it removes of the last copy kept aside (the
    // VST3 bundle's, the AU bundle's having gone first), so that nothing else is left for the next.
    bool finish_killed = false;
  };
  const Case cases[] = {
      {"a first content install", "glasshouse", "sample_library", nullptr, "Glasshouse-Pianos-3.1.0.pkg", false},
      {"a first plug-in install", "kavro", "instrument", nullptr, "Kavro-2.4.1.pkg", false},
      {"a content reinstall", "dust_tapes", "sample_library", "Dust-Tapes-1.0.0.pkg", "Dust-Tapes-1.0.0.pkg", true},
      {"a plug-in update", "kavro", "instrument", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg", true},
      {"a plug-in update whose first finish was killed", "kavro", "instrument", "Kavro-2.4.1.pkg", "Kavro-2.5.0.pkg",
       true, true},
      {"a factory library update", "merlox_factory", "sample_library", "Merlox-Factory-Library-1.3.0.pkg",
       "Merlox-Factory-Library-1.4.0.pkg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    if (c.earlier != nullptr) {
      ASSERT_TRUE(install(c.slug, c.kind, c.earlier));
    }
    ASSERT_TRUE(install_killed_at("placed", 0, c.slug, c.kind, c.killed));
    // The record as the install wrote it right before it was killed.
    ASSERT_TRUE(test::write_records(env, {*the_journal().installed}));
    std::vector<std::string> aside = leftovers();
    std::erase_if(aside,
                  [](const std::string& name) { return name.ends_with(".journal") || name.ends_with(".progress"); });
    ASSERT_EQ(aside.empty(), !c.replaced) << "what an install replaces waits aside until it is finished";
    if (c.finish_killed) {
      ::testing::internal::CaptureStderr();
      const bool killed = killed_when(
          [&](std::string_view) {
            const auto names = test::names_in(au);
            return std::none_of(names.begin(), names.end(), [](const std::string& name) { return name[0] == '.'; });
          },
          [&] { recover(); });
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(killed);
      ASSERT_NE(only_name(vst3, ".Kavro.vst3.removing-"), "");
      ASSERT_EQ(journals().size(), 1u);
    }

    const std::string log = recover_and_log();
    const std::string cut_short = fmt::format("[hub] An install of {} was cut short after it was recorded; ", c.slug);
    EXPECT_EQ(log, cut_short + (c.replaced ? "what it had kept aside was removed.\n"
                                           : "it was finished, and no earlier copy was left to remove.\n"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// An uninstall that removes a bundle kept aside says so beside the bundles it removed from their
// places: here the AU bundle, while the VST3 name is another account's.
TEST_F(Removal, an_uninstall_answer_names_the_kept_bundle_it_removed) {
  const fs::path kept = bundle_kept_aside();
  auto removed = uninstall_product(lock, services(), "kavro");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "Something went wrong: " + (vst3 / "Kavro.vst3").string() +
                " belongs to another account, so it is no longer the plug-in the Hub installed and was left alone. "
                "To go on, ask its owner or an administrator of this computer to remove it. The Hub removed " +
                (au / "Kavro.component").string() + " and the earlier copy of " + (vst3 / "Kavro.vst3").string() +
                " that was kept at " + kept.string() + ".");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(journals(), std::vector<std::string>{});
}

// The factory library kept aside while another account holds its name, and then uninstalled: of
// the kept library, the files its record names go, and the answer says how many, or that the
// library went whole. What is not the record's stays, and so does the library, aside and named:
// a file the user added to it, or a recorded file that another account owns now, which is never
// taken for the Hub's.
TEST_F(Removal, an_uninstall_removes_of_a_kept_library_what_its_record_names_and_says_so) {
  struct Case {
    const char* label;
    // Changes the kept library, given the record it was kept for; answers the files that are to
    // stay in it, below it (none: it goes whole).
    std::function<Files(const fs::path& kept, const Installed& record)> meanwhile;
  };
  const fs::path library = content / kFactory;
  const Case cases[] = {
      {"as it was", [](const fs::path&, const Installed&) { return Files{}; }},
      {"with a file the user added",
       [](const fs::path& kept, const Installed&) {
         test::write_text(kept / "Mine/notes.txt", "the user's own");
         return Files{{"Mine/notes.txt", "the user's own"}};
       }},
      {"with a recorded file another account owns now",
       [&](const fs::path& kept, const Installed& record) {
         const std::string rel = fs::path(record.files.back()).lexically_relative(library);
         test::write_text(kept / rel, "another account's");
         EXPECT_EQ(::chown((kept / rel).c_str(), test::kUnprivileged, test::kUnprivileged), 0);
         return Files{{rel, "another account's"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const fs::path kept = library_kept_aside();
    const Installed record = manifest(env)->front();
    const Files stays = c.meanwhile(kept, record);

    auto removed = uninstall_product(lock, services(), std::string(kFactory));
    ASSERT_FALSE(removed) << "the other account's folder is left alone";
    const std::string answer = removed.error().message();
    EXPECT_EQ(*manifest(env), std::vector<Installed>{});
    if (stays.empty()) {
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_TRUE(answer.ends_with(" The Hub removed the earlier copy of " + library.string() + " that was kept at " +
                                   kept.string() + "."))
          << answer;
      EXPECT_EQ(journals(), std::vector<std::string>{});
      continue;
    }
    size_t went = record.files.size();
    for (const auto& [rel, bytes] : stays) {
      if (std::find(record.files.begin(), record.files.end(), (library / rel).string()) != record.files.end()) --went;
    }
    EXPECT_EQ(test::files_in(kept), stays);
    EXPECT_NE(answer.find("The earlier copy of " + library.string() + " was kept at " + kept.string() +
                          ", since a folder of another account holds that name now."),
              std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with(fmt::format(" The Hub removed {} files of the earlier copy of {} that is kept at {}.",
                                             went, library.string(), kept.string())))
        << answer;
    EXPECT_EQ(journals().size(), 1u) << "the library that stays aside stays named";
  }
}

// A copy kept aside while another account held its name, and uninstalled meanwhile, with an entry
// in it that another account owns: a recorded file of the factory library, or a file of a bundle
// that no longer carries the recorded identifier, so that the uninstall took nothing of it. Once
// the name is free, the next start moves nothing of it: what is left of the copy is no longer the
// product, and moving the folder would move that account's file along with the user's. The copy
// stays aside, its journal names it, and the log says what keeps it there; once that file is gone,
// the next start puts back what is the user's, or takes the emptied library away.
TEST_F(Removal, a_kept_copy_holding_another_accounts_entry_never_goes_back_to_its_name) {
  struct Case {
    const char* label;
    bool bundle;
    bool users_own;  // the user added a file of their own to the copy
  };
  const Case cases[] = {
      {"a library with nothing else", false, false},
      {"a library with a file of the user's", false, true},
      {"a bundle that is the user's own now", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home.path() / "Library");
    const fs::path kept = c.bundle ? bundle_kept_aside() : library_kept_aside();
    const fs::path name = c.bundle ? vst3 / "Kavro.vst3" : content / kFactory;
    const Installed record = manifest(env)->front();
    std::string theirs;
    if (c.bundle) {
      test::write_text(kept / "Contents/Info.plist",
                       "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.mine</string>"
                       "</dict></plist>");
      theirs = "Contents/Resources/theirs.txt";
    } else {
      theirs = fs::path(record.files.back()).lexically_relative(name);
    }
    test::write_text(kept / theirs, "another account's");
    ASSERT_EQ(::chown((kept / theirs).c_str(), test::kUnprivileged, test::kUnprivileged), 0);
    if (c.users_own) test::write_text(kept / "Mine/notes.txt", "the user's own");
    ASSERT_FALSE(uninstall_product(lock, services(), record.product_slug)) << "the other account's folder stays";
    ASSERT_EQ(*manifest(env), std::vector<Installed>{});
    const Files stays = test::files_in(kept);
    ASSERT_EQ(stays.at(theirs), "another account's");

    fs::remove_all(name);  // the other account frees the name
    for (int run = 0; run < 2; ++run) {
      const std::string log = recover_and_log();
      EXPECT_FALSE(fs::exists(name)) << log;
      EXPECT_EQ(test::files_in(kept), stays);
      EXPECT_NE(log.find(fmt::format("The earlier copy of {} was kept at {}, since {} in it is a file of another "
                                     "account, which the Hub never moves as yours.",
                                     name.string(), kept.string(), (kept / theirs).string())),
                std::string::npos)
          << log;
      EXPECT_EQ(journals().size(), 1u) << "the copy that stays aside stays named";
    }

    fs::remove(kept / theirs);  // that account's file is gone
    Files yours = stays;
    yours.erase(theirs);
    const std::string log = recover_and_log();
    EXPECT_FALSE(fs::exists(kept)) << log;
    if (c.bundle || c.users_own) {
      EXPECT_EQ(test::files_in(name), yours) << log;
    } else {
      EXPECT_FALSE(fs::exists(name)) << log;
    }
    EXPECT_EQ(journals(), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// An update of the factory library killed once it was placed, its journal waiting while the
// product is recorded again with a copy of the new library at its name: the earlier library goes
// whole where the update found it to hold nothing but its record's files. Where the user added a
// file to it while the update ran, only the recorded files go; the user's file stays, and the
// library stays aside, named.
TEST_F(Removal, a_library_superseded_at_its_name_goes_only_as_far_as_its_record_names) {
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "a file added meanwhile" : "as it was");
    fs::remove_all(home.path() / "Library");
    fs::remove_all(work.path() / "own");
    ASSERT_TRUE(install_factory("1.3.0"));
    const std::string sha = stage(kPackages / "Merlox-Factory-Library-1.4.0.pkg");
    fs::remove(stopped);
    ASSERT_TRUE(test::kill_when_stopped(
        [&] {
          on_journal_step_ForTesting([&](std::string_view step, size_t) {
            const std::string previous = only_name(content, ".merlox-factory-previous-");
            if (step == "reaching" && added) test::write_text(content / previous / "Mine/notes.txt", "mine");
            if (step != "placed") return;
            test::write_text(stopped, "");
            for (;;) ::pause();
          });
          (void)install_product(lock, services(), std::string(kFactory), std::string(kFactoryKind), sha);
        },
        stopped));
    const JournalEntry entry = the_journal();
    const fs::path previous = content / names::factory_previous(entry.tag);
    ASSERT_TRUE(fs::exists(previous));
    {
      // Recorded again meanwhile, with a copy of the new library of its own at the name.
      test::LockHolder held(progress_of_the_journal());
      ASSERT_TRUE(held.held());
      Installed again = *entry.installed;
      again.version = "1.4.0 again";
      ASSERT_TRUE(test::write_records(env, {again}));
      fs::create_directories(work.path() / "own");
      fs::rename(content / kFactory, work.path() / "own" / kFactory);
      fs::copy(work.path() / "own" / kFactory, content / kFactory, fs::copy_options::recursive);
    }
    const Files later = test::files_in(content / kFactory);
    const std::string log = recover_and_log();
    EXPECT_EQ(test::files_in(content / kFactory), later);
    if (!added) {
      EXPECT_FALSE(fs::exists(previous)) << log;
      EXPECT_EQ(journals(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(test::files_in(previous), (Files{{"Mine/notes.txt", "mine"}})) << log;
    EXPECT_NE(log.find("The earlier copy of " + (content / kFactory).string() + " was kept at " + previous.string() +
                       ", since a folder of yours holds that name now."),
              std::string::npos)
        << log;
    EXPECT_EQ(journals().size(), 1u);
  }
}

}  // namespace
}  // namespace hub::install
