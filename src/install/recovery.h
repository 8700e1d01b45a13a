#pragma once

// Undoing and finishing the work an install journal notes (install/journal.h), both for an
// install that failed, from the journal it holds, and for work that was cut short, from the
// journals that ended processes left in the data folder.
//
// Work noted "placing" is undone: what it placed at the targets it reached (the very copies it
// noted) is taken away, and then what it moved aside goes back; a copy whose name something else
// holds now stays aside under its private name, and the log says where. Work noted "placed" is
// finished: the record is written, and what was moved aside goes. A removal of plug-in bundles is
// finished. Work whose product the manifest meanwhile records differently (a later install or
// uninstall) is superseded: that later state is never undone. The copies the work placed or was
// still making go, as in an undo, and each copy it had set aside is settled by the one table that
// every placement follows (see detail::fate_of in install/placement.h): it goes back where its name
// is free, goes where the product's later install holds its name (a factory library the work did
// not find unchanged only as far as its record names it), goes as the uninstall removes the
// product when the product was uninstalled since, and stays aside, said in the log, wherever
// anything else holds its name, or while what is left of it after such an uninstall holds another
// account's entry.
//
// A copy that stays aside is never forgotten: its journal stays, no longer naming any target it
// reached, and is acted on again at every start, install and uninstall until the copy is back at
// its name or gone; an uninstall of the product settles it as an uninstall (see recover_product).
// A copy judged to go leaves its private name for another before anything in it is removed, so a
// removal cut short is finished by the next run, whatever is left of it, and never read as what
// it was. The one copy left to the user for good, a factory library that changed while its update
// ran, is said once in the log, and its journal goes.
//
// A journal stays until it has been acted on: while a folder it names cannot be reached (a drive
// that is not mounted yet), while the manifest cannot be read or written, and while its lock is
// held or cannot be taken, it waits for a later run, with one line in the log that says why. A
// journal that the Hub cannot have written is set aside with a line in the log. Its progress file,
// the work's list of the targets it reached and the lock the work holds, is never set aside: it is
// read before anything else is done with it, and its list carried over to a file of its own when
// it has another name as well (a snapshot of the data folder made with hard links); one that cannot
// be read (a folder at its name, another account's file, one too large to be the Hub's) makes the
// journal wait, saying why at every run. A journal whose progress file is gone is acted on once the
// product's lock is held, since no live work of the product lacks that lock; it knows no target it
// reached, so whatever is at the work's names stays, and the log names it as left unrecorded.
//
// Recovery runs under the install lock, at start-up and at the start of every install and
// uninstall, and blocks on the disk and the property-list tool.

#include "install/base.h"
#include "install/journal.h"
#include "install/placement.h"

namespace hub::install {

// Undoes `work`, on the folders it holds (see above).
Completion undo(const Work& work);

// Finishes `work`: what waited aside, and any copy still being made, goes.
Completion finish(const Work& work);

// Settles `work` that a later install or uninstall superseded, the product's record now being
// `now` (see above); `tools` tell a plug-in bundle's identifier.
Completion supersede(const Work& work, const std::optional<Installed>& now, const platform::ToolPaths& tools);

// Acts on the journals of ended processes in the open, trusted data folder `data` (see above),
// removes the package workspaces they left, and the temporary files of the Hub's own atomic
// writes that no live writer holds. Runs under the install lock; every problem is logged and left
// for the next run.
void recover_interrupted(const Services& services, const settings::DataFolder& data);

// The application's cache folder, held open when it is there and trusted (see trust::open_folder);
// not open otherwise. Nothing is made.
support::UniqueFd open_cache(const platform::Environment& env);

// recover_interrupted, with the workspaces looked for in the cache folder `cache` that the caller
// opened with open_cache (none when it is not open).
void recover_interrupted(const Services& services, const settings::DataFolder& data, const support::UniqueFd& cache);

// Acts on the journals of `slug` in the open, trusted data folder `data` whose work ended, as
// recover_interrupted does, while the caller holds the product's lock (an uninstall, once it has
// dropped the record); answers what they came to: the copies that stay aside, each with its
// sentence, and the copies that went. A journal that must wait adds nothing.
Completion recover_product(const Services& services, const settings::DataFolder& data, const std::string& slug);

// recover_interrupted under `lock`, for start-up, in the data folder when there is one and it is
// trusted (a refused one gets a line in the log); does nothing when the lock is poisoned.
void recover_at_start(InstallLock& lock, const Services& services);

}  // namespace hub::install
