#pragma once

// The install journal: what one install is about to change on the disk, kept in the application's
// data folder while that install runs, so that an install cut short (the Hub killed, the computer
// switched off) is finished or undone by the next Hub that takes the install lock.
//
// An install writes its journal twice, each time atomically: before it places anything, naming
// every target ("placing"), and once everything is in place, with the record it is about to write
// to the manifest ("placed"). In between, the number of each target is appended to a progress file
// beside the journal just before the target's name is taken, so recovery knows which targets the
// install reached and never takes away a file that someone else put at a target it did not reach.
// Until the second write the old state can be restored: recovery takes away what the install
// placed and puts back what it moved aside. After it the new state is complete: recovery removes
// what was moved aside and writes the record. The journal goes once the record is written, or once a failed install has
// undone its own changes; a journal on disk therefore always belongs to an install that did
// neither, and recovery acts only on journals whose process has ended (or that belong to this
// process, whose installs all run under the lock that recovery holds).
//
// Recovery also removes the package workspaces of ended processes. It runs under the install lock,
// at start-up and at the start of every install and uninstall, and blocks on the disk and the
// property-list tool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "error/error.h"
#include "install/install.h"
#include "install/manifest.h"
#include "platform/platform.h"
#include "support/unique_fd.h"

namespace hub::install {

// A plug-in bundle the install places at `target`; an earlier copy there waits beside it as
// ".<name>.outgoing".
struct JournalBundle {
  std::string name;
  std::string id;
  std::string target;

  bool operator==(const JournalBundle&) const = default;
};

enum class JournalPhase { placing, placed };
enum class JournalPlacement { plugin, content, factory };

struct JournalEntry {
  uint32_t pid = 0;  // the process that wrote it
  std::string product_slug;
  JournalPhase phase = JournalPhase::placing;
  JournalPlacement placement = JournalPlacement::content;
  std::vector<JournalBundle> bundles;  // plug-ins
  std::string destination;             // content and factory: the product's folder
  std::vector<std::string> files;      // content: paths below the destination, in placement order
  std::string tag;                     // factory: the tag of its staging folders
  bool drop_previous = false;          // factory, once placed: the old library may go
  std::optional<Installed> installed;  // once placed: the record to write

  bool operator==(const JournalEntry&) const = default;
};

std::string serialise_journal(const JournalEntry& entry);
tl::expected<JournalEntry, std::string> parse_journal(std::string_view text);

// The private names beside the i-th content file while it is placed: the new copy, and the
// recorded file it replaces.
std::string incoming_name(uint32_t pid, size_t index);
std::string previous_name(uint32_t pid, size_t index);

// The journal of one install of `slug`. Nothing is written before one of the begin calls; every
// write replaces the file atomically. The file is removed by `discard` only, never by the
// destructor: a journal left behind is what recovery works from.
class Journal {
 public:
  Journal(const platform::Environment& env, std::string slug);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  Result<void> begin_plugin(std::vector<JournalBundle> bundles);
  Result<void> begin_content(const std::filesystem::path& destination, std::vector<std::string> files);
  Result<void> begin_factory(const std::filesystem::path& destination, std::string tag);

  // The install is about to take the name of target `index` (of the bundles, of the files, or 0
  // for the factory library's folder): whatever it replaces has gone aside, and the new copy goes
  // in next.
  Result<void> reaching(size_t index);

  // Everything is in place; `record` is what the manifest is about to hold. For the factory
  // library, `drop_previous` says whether the old library may be removed.
  Result<void> placed(const Installed& record, bool drop_previous = false);

  // For content, whose placement knows only the files: the record they complete, and `placed`
  // with that record holding `files`.
  void will_record(Installed base) { base_ = std::move(base); }
  Result<void> placed_files(std::vector<std::string> files, bool drop_previous = false);

  // The install recorded its product, or undid what it did: the journal is no longer needed.
  void discard();

  uint32_t pid() const { return entry_.pid; }
  const std::string& slug() const { return entry_.product_slug; }

 private:
  Result<void> write();
  Result<void> begun();

  const platform::Environment& env_;
  JournalEntry entry_;
  std::optional<std::filesystem::path> path_;
  support::UniqueFd progress_;
  Installed base_;
};

// Called after each note an install writes in its journal: "begun" (index 0), "reaching" with the
// target's number, and "placed" (index 0). Tests stop an install there to kill it; set it only
// while no install runs.
using JournalStepForTesting = std::function<void(std::string_view step, size_t index)>;
void on_journal_step_ForTesting(JournalStepForTesting hook);

// Finishes or undoes the installs of ended processes (see above) and removes their package
// workspaces. Runs under the install lock; every problem is logged and left for the next run.
void recover_interrupted(const Services& services);

// recover_interrupted under `lock`, for start-up; does nothing when the lock is poisoned.
void recover_at_start(InstallLock& lock, const Services& services);

}  // namespace hub::install
