#pragma once

// The install journal: what one install (or one removal of plug-in bundles) is about to change on
// the disk, kept in the application's data folder while it runs, so that work cut short (the Hub
// killed, the computer switched off) is finished or undone by the next Hub that takes the install
// lock (see install/recovery.h).
//
// An install writes its journal twice, each time atomically and flushed to the disk with its
// folder: before it places anything, naming every target ("placing"), and once everything is in
// place, with the record it is about to write to the manifest ("placed"). In between, each
// target's number and the identity of the new copy are appended to a progress file beside the
// journal just before the copy takes the target's name, so recovery knows which targets the
// install reached and never takes away a file that someone else put at a target. The journal goes
// once the record is written, or once a failed install has undone its own changes.
//
// The progress file is locked (an exclusive flock) by the process that works from the journal
// for as long as the journal object lives, so a journal whose lock can be taken belongs to work
// that ended; a process id, which the system hands out again, is never what decides it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "error/error.h"
#include "install/manifest.h"
#include "platform/platform.h"
#include "support/unique_fd.h"

namespace hub::install {

// A file or folder as the system knows it, whatever its name: a copy that someone else put at
// the same name is another file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st);

// A plug-in bundle placed at (or removed from) `target`.
struct JournalBundle {
  std::string name;
  std::string id;
  std::string target;

  bool operator==(const JournalBundle&) const = default;
};

enum class JournalPhase { placing, placed };
enum class JournalPlacement { plugin, content, factory, removal };

struct JournalEntry {
  uint32_t pid = 0;  // the process that wrote it
  std::string product_slug;
  std::string tag;  // names the private copies of this work (see install/names.h)
  JournalPhase phase = JournalPhase::placing;
  JournalPlacement placement = JournalPlacement::content;
  std::vector<JournalBundle> bundles;  // plug-ins, and the bundles a removal takes away
  std::string destination;             // content and factory: the product's folder
  std::vector<std::string> files;      // content: paths below the destination, in placement order
  bool drop_previous = false;          // factory, once placed: the old library may go
  std::optional<Installed> before;     // the manifest's record of the product when the work began
  std::optional<Installed> installed;  // once placed: the record to write

  bool operator==(const JournalEntry&) const = default;
};

std::string serialise_journal(const JournalEntry& entry);
tl::expected<JournalEntry, std::string> parse_journal(std::string_view text);

// The progress file's text: the targets reached, each with the identity of the copy that was
// about to take its name. A line cut short by the end of the process, or anything else that is
// not a note, ends the list.
std::vector<std::pair<size_t, FileId>> parse_progress(std::string_view text);

// The journal of one install or removal. Nothing is written before a begin call; every write
// replaces the file atomically. The file is removed by `discard` only, never by the destructor: a
// journal left behind is what recovery works from. A journal made without an environment keeps
// nothing (placements outside an install); it still names its private copies apart.
class Journal {
 public:
  Journal();
  Journal(const platform::Environment& env, std::string slug);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Unique among this computer's installs: names the private copies beside each target.
  const std::string& tag() const { return entry_.tag; }

  // The manifest's record of the product as the work begins (none: not installed), before the
  // work begins: recovery never undoes a later state than this.
  void starts_from(std::optional<Installed> before) { entry_.before = std::move(before); }

  Result<void> begin_plugin(std::vector<JournalBundle> bundles);
  Result<void> begin_content(const std::filesystem::path& destination, std::vector<std::string> files);
  // The factory library's private folders carry a tag of their own, `tag`.
  Result<void> begin_factory(const std::filesystem::path& destination, std::string tag);
  Result<void> begin_removal(std::vector<JournalBundle> bundles);

  // The work is about to take the name of target `index` (of the bundles, of the files, or 0 for
  // the factory library's folder) with the copy `copy`: whatever it replaces has gone aside.
  Result<void> reaching(size_t index, FileId copy);

  // Everything is in place; `record` is what the manifest is about to hold. For the factory
  // library, `drop_previous` says whether the old library may be removed.
  Result<void> placed(const Installed& record, bool drop_previous = false);

  // The work recorded its product, or undid what it did: the journal is no longer needed.
  void discard();

 private:
  Result<void> write();
  Result<void> begun();

  const platform::Environment* env_ = nullptr;
  JournalEntry entry_;
  std::optional<std::filesystem::path> path_;
  support::UniqueFd progress_;  // open and locked from the first write on
};

// Called after each note a journal writes: "begun" (index 0), "reaching" with the target's
// number, and "placed" (index 0). Tests stop the work there to kill it; set it only while no
// install runs.
using JournalStepForTesting = std::function<void(std::string_view step, size_t index)>;
void on_journal_step_ForTesting(JournalStepForTesting hook);

// The journals in the data folder `data`, as recovery takes them up: each file's name, and its
// progress file's name beside it.
inline constexpr std::string_view kJournalPrefix = "install-";
inline constexpr std::string_view kJournalSuffix = ".journal";
inline constexpr std::string_view kProgressSuffix = ".progress";

}  // namespace hub::install
