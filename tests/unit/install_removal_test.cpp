// Copies that earlier work set aside and that go later: what stays of such a copy is never the
// product's, and the log says what stays.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "install/journal.h"
#include "install/names.h"
#include "install/recovery.h"
#include "install/uninstall.h"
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
  void TearDown() override { on_journal_step_ForTesting({}); }

  Result<Installed> install(const std::string& slug, const std::string& kind, const std::string& package) {
    return install_product(lock, services(), slug, kind, InstallHome::stage(kPackages / package));
  }
  Result<Installed> install_factory(const std::string& version) {
    return install(std::string(kFactory), std::string(kFactoryKind),
                   fmt::format("Merlox-Factory-Library-{}.pkg", version));
  }

  // The one name in `dir` that starts with `prefix`; empty when there is not exactly one.
  static std::string only_name(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : test::names_in(dir)) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found.size() == 1 ? found.front() : "";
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
