#pragma once

// Placement of content packages: expansions, sample libraries and preset packs. `root` is the
// expanded package's payload folder, `destination` the folder the files go to; `claimed` names
// the only existing files that may be overwritten. Each new file is made beside its target and
// renamed into place; a recorded file it replaces waits aside until the work is finished (see
// install/placement.h for how the work is settled, finished or undone).

#include <filesystem>
#include <string>

#include "error/error.h"
#include "install/base.h"
#include "install/journal.h"
#include "install/placement.h"

namespace hub::install {

// Places the package's files, noting the work in `journal`; the answer holds the full paths of
// the files placed. A refusal before anything is written leaves the disk as it was; a failure
// later leaves what the journal notes for the caller to undo.
Result<Placed> place_content(const std::filesystem::path& root, const std::filesystem::path& destination,
                             const std::string& kind, const Claimed& claimed, Journal& journal);

// Takes away the copies the work placed (only while they are the very copies it noted) and then
// puts back the files they replaced, where their names are free.
Completion undo_content(const Work& work);

// Lets go of the replaced files that waited aside, and of copies the work was still making.
Completion finish_content(const Work& work);

// Takes away the copies the work placed or was still making, as an undo does, and settles each
// file it set aside by the one table (see detail::fate_of), the product's later record being
// `now`.
Completion supersede_content(const Work& work, const std::optional<Installed>& now);

}  // namespace hub::install
