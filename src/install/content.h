#pragma once

// Placement of content packages: expansions, sample libraries and preset packs, and the factory
// library. `root` is the expanded package's payload folder, `destination` the folder the files go
// to; `claimed` names the only existing files that may be overwritten. Each notes its steps in
// `journal` and answers, once every file is in place, the full paths of the files placed (see
// install/placement.h for how it is settled or undone).

#include <filesystem>
#include <string>

#include "error/error.h"
#include "install/install.h"
#include "install/journal.h"
#include "install/placement.h"

namespace hub::install {

Result<Placed> place_content(const std::filesystem::path& root, const std::filesystem::path& destination,
                             const std::string& kind, const Claimed& claimed, Journal& journal);

Result<Placed> place_factory(const std::filesystem::path& root, const std::filesystem::path& destination,
                             const Claimed& claimed, Journal& journal);

}  // namespace hub::install
