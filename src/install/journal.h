#pragma once

// The install journal: what one piece of work (an install's placement, or an uninstall's removal
// of plug-in bundles) is about to change on the disk, how far it came, and in which folders. It
// is the one description of how that work is undone or finished: a failed install undoes itself
// from it, and so does the next Hub that finds it left by work that was cut short (the Hub killed,
// the computer switched off); see install/recovery.h.
//
// The journal is kept in memory, and with a data folder also in the application's data folder:
// written twice, each time atomically and flushed to the disk with its folder: before anything is
// changed, naming every target ("placing"), and once everything is in place and on the disk, with
// the record the manifest is about to get ("placed"). In between, each target's number and the
// identity of the new copy are appended to a progress file beside the journal just before the
// copy takes the target's name, so that an undo knows which targets the work reached and never
// takes away a file that someone else put at a target, nor one that someone changed since.
//
// The progress file is locked (an exclusive flock, on the file opened for writing, as a network
// file system needs it) by the process that works from the journal for as long as the journal
// object lives; it gets its name only once it is locked, so a progress file whose lock can be
// taken belongs to work that ended. A process id, which the system hands out again, never
// decides it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "error/error.h"
#include "install/manifest.h"
#include "platform/file_status.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/unique_fd.h"

namespace hub::install {

// What a copy held when it was noted, which it keeps until someone changes it: a file's size and
// the time its data last changed; a folder's number of entries below it and the latest time any
// of them changed status. A folder's own times are left out, as they change when the folder is
// renamed into place (and a file's status time with it); the entries below it keep theirs.
struct Contents {
  bool folder = false;
  uint64_t amount = 0;        // a file's bytes, or the entries below a folder
  platform::FileTime latest;  // a file's modification, or the latest status change below a folder

  bool operator==(const Contents&) const = default;
};

// A copy that a piece of work made, as the system knows it whatever its name: its device and inode
// number, and what no later entry handed that number can share: its birth time and generation
// where the file system keeps them, and its contents as they were when it was noted. An entry that
// someone else put at the same name, and the work's own copy once someone changed it, are another
// file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<platform::FileTime> born;
  std::optional<uint64_t> generation;
  std::optional<Contents> contents;  // none only where an earlier Hub noted the number alone

  bool operator==(const FileId&) const = default;
};

// The identity of the copy `name` in the open folder `dir`, never following a link, for the note
// made just before it takes its target's name; the system's error number when it cannot be read
// whole.
tl::expected<FileId, int> identity_at(int dir, const std::string& name);

// Whether `name` in `dir` is the copy noted as `noted`, unchanged: everything noted matches what is
// there now, and what can no longer be read does not. A note without the copy's contents names a
// number alone, which a later entry may have been handed: it matches nothing.
bool is_copy_at(int dir, const std::string& name, const FileId& noted);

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

// Why the names in `entry` could not have been written by an install (a slug, tag, bundle name,
// target, folder or file that the install's own checks refuse); none when every one passes. An
// entry that fails is never acted on: a name such as "../elsewhere" would lead its undo anywhere.
std::optional<std::string> unusable_names(const JournalEntry& entry);

// The targets a piece of work reached, each with the identity of the copy that was about to take
// its name.
using Reached = std::map<size_t, FileId>;

// The progress file's line that notes target `index` reached with the copy `copy`.
std::string progress_line(size_t index, const FileId& copy);

// The progress file's text as reached targets. A line cut short by the end of the process, or
// anything else that is not a note, ends the list. A line of an earlier Hub, which noted the
// number alone ("index device inode"), reads as a target reached with a copy that matches nothing.
Reached parse_progress(std::string_view text);

// The folders a piece of work changes, open: one per bundle for plug-ins and removals (in the
// entry's order), the product's folder for content, and the folder the library lies in for
// the factory library.
using WorkFolders = std::vector<support::UniqueFd>;

// A piece of work as its undo and its finish see it: what it was to do, how far it came, and the
// folders it works in.
struct Work {
  const JournalEntry& entry;
  const Reached& reached;
  const WorkFolders& folders;
};

// What a journal comes to once its work was acted on: it goes; it stays, naming no target reached,
// for the copies the work set aside that stay under their private names; or it stays as it is, for
// a later run to act on again.
enum class JournalEnd { goes, names_kept_copies, waits };

// Ends the journal of the work tagged `tag` in the open data folder `data` as `end` says, its
// progress file being open and locked as `progress` (-1 when it has none): what recovery does with
// a journal it acted on, and what the work that wrote it does when it ends.
void end_journal(int data, const std::string& tag, int progress, JournalEnd end);

// The journal of one install or removal. Nothing is written before a begin call; every write
// replaces the file atomically. The file is removed by `end` only, never by the destructor: a
// journal left behind is what recovery works from.
class Journal {
 public:
  // A journal of the work on `slug` in the open data folder `data`, which must outlive it.
  Journal(const settings::DataFolder& data, std::string slug);
  // A journal that keeps its notes in memory only, for placements tried on their own in tests.
  static Journal in_memory_ForTesting();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Unique among this computer's pieces of work: names the private copies beside each target.
  const std::string& tag() const { return entry_.tag; }
  const JournalEntry& entry() const { return entry_; }
  // Whether a begin call noted the work: only then has anything on the disk changed.
  bool begun() const { return begun_; }
  Work work() const { return Work{entry_, reached_, folders_}; }

  // The manifest's record of the product as the work begins (none: not installed), before the
  // work begins: recovery never undoes a later state than this.
  void starts_from(std::optional<Installed> before) { entry_.before = std::move(before); }

  // The work is noted before it changes anything, with the folders it changes, open.
  Result<void> begin_plugin(std::vector<JournalBundle> bundles, WorkFolders folders);
  Result<void> begin_content(const std::filesystem::path& destination, std::vector<std::string> files,
                             support::UniqueFd folder);
  // The factory library's private folders carry a tag of their own, `tag`.
  Result<void> begin_factory(const std::filesystem::path& destination, std::string tag, support::UniqueFd parent);
  Result<void> begin_removal(std::vector<JournalBundle> bundles, WorkFolders folders);

  // The work is about to take the name of target `index` (of the bundles, of the files, or 0 for
  // the factory library's folder) with the copy `copy`: whatever it replaces has gone aside.
  Result<void> reaching(size_t index, FileId copy);

  // Everything is in place; `record` is what the manifest is about to hold. Each work folder's
  // file system is flushed to the disk first, so that the note never stands for copies and
  // renames the disk does not have yet. For the factory library, `drop_previous` says whether the
  // old library may be removed.
  Result<void> placed(const Installed& record, bool drop_previous = false);

  // The work recorded its product, or undid or finished what it did, and its journal comes to
  // `end` (see Completion::journal_end in install/placement.h): it goes; it stays for recovery,
  // naming no target reached, to settle the copies the work set aside that stay under their private
  // names; or it stays as it is, for a later run. Either way this process lets go of its lock.
  void end(JournalEnd end);

 private:
  Journal(const settings::DataFolder* data, std::string slug);
  Result<void> write();
  Result<void> note_begun();

  const settings::DataFolder* data_ = nullptr;  // none: in memory only
  JournalEntry entry_;
  std::string file_tag_;  // names the journal's files; the entry's tag may be the factory's own
  bool begun_ = false;
  Reached reached_;
  WorkFolders folders_;
  support::UniqueFd progress_;  // open and locked from the first write on
};

// Called after each step a journal takes: "locking" (its progress file made, not yet locked; index
// 0), "begun" (index 0), "reaching" with the target's number, and "placed" (index 0). Tests stop
// the work there to kill it; set it only while no install runs.
using JournalStepForTesting = std::function<void(std::string_view step, size_t index)>;
void on_journal_step_ForTesting(JournalStepForTesting hook);

}  // namespace hub::install
