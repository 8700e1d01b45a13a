#pragma once

// The shape every placement shares (plug-ins, content, the factory library). A placement opens
// the folders it changes, notes its targets and those folders in the install's journal
// ("begun"), and each target just before the new copy takes its name ("reaching"); when every
// target holds its new copy it answers what it placed, with what it replaced still kept aside
// under private names. The install then notes the record it is about to write ("placed"), writes
// it, and finishes the work: the kept copies go.
//
// A placement never cleans up after a failure itself: the install undoes the work from its
// journal, through the same functions that recovery runs on work that was cut short (see
// install/recovery.h). Each placement's undo and finish below work from the journal's entry,
// what it reached and the folders it holds alone, and each may run any number of times: what is
// already undone or finished is left as it is.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/journal.h"
#include "install/manifest.h"

namespace hub::install {

// What a placement put in place.
struct Placed {
  std::vector<std::string> files;  // content: the full paths of the placed files
  std::vector<Bundle> bundles;     // plug-ins: the placed bundles
  bool drop_previous = false;      // the factory library: the replaced library may go
};

// What undoing or finishing a piece of work came to: done, or it must wait for a later run,
// because something it needs cannot be reached or changed now (`waits_for` says what and why).
struct Outcome {
  std::optional<std::string> waits_for;
  int error = 0;  // the system's error number behind the wait, when there is one

  bool done() const { return !waits_for; }
  static Outcome waiting(std::string why, int error = 0) { return Outcome{std::move(why), error}; }
  // The first of two outcomes that waits, or done.
  Outcome and_then(const Outcome& next) const { return done() ? next : *this; }
};

// Notes `record` in `journal` as the one about to be written, once everything placed is on the
// disk; the answer is the record.
Result<Installed> settle(Journal& journal, const Placed& placed, Installed record);

namespace detail {

// What lies at `name` in `dir`, never following a link.
std::optional<struct stat> look_at(int dir, const std::string& name);

// Whether `name` in `dir` is the copy the work noted for target `index` when it reached it.
bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index);

// Takes away `name` in `dir` (a file, or a folder with everything in it) when it is there; waits,
// naming `shown`, when it cannot.
Outcome take_away(int dir, const std::string& name, const std::filesystem::path& shown);

// Puts what waited aside at `aside` back at `name`. When something else has taken the name since
// (a later install of the product, or the user), that later state stays and the aside copy goes:
// an undo never replaces what came after the work, nor leaves a hidden copy behind; `replaced` is
// then counted up. Waits when the rename or the removal fails otherwise.
Outcome put_back(int dir, const std::string& aside, const std::string& name, const std::filesystem::path& shown,
                 size_t& replaced);

// Says in the log that `count` of the names of the work on `shown` were taken again since it
// began, so the copies it kept aside of them went; nothing when there were none.
void log_replaced_since(const std::filesystem::path& shown, size_t count);

}  // namespace detail

}  // namespace hub::install
