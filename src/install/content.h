#pragma once

// Placement of content packages: expansions, sample libraries and preset packs, and the factory
// library. `root` is the expanded package's payload folder, `destination` the folder the files go
// to; `claimed` names the only existing files that may be overwritten. Each returns the full paths
// of the files placed.

#include <filesystem>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/install.h"

namespace hub::install {

Result<std::vector<std::string>> place_content(const std::filesystem::path& root,
                                               const std::filesystem::path& destination, const std::string& kind,
                                               const Claimed& claimed);

Result<std::vector<std::string>> place_factory(const std::filesystem::path& root,
                                               const std::filesystem::path& destination, const Claimed& claimed);

// The same inside an install, which notes every step in its journal (see install/journal.h).
Result<std::vector<std::string>> place_content(const std::filesystem::path& root,
                                               const std::filesystem::path& destination, const std::string& kind,
                                               const Claimed& claimed, Journal* journal);
Result<std::vector<std::string>> place_factory(const std::filesystem::path& root,
                                               const std::filesystem::path& destination, const Claimed& claimed,
                                               Journal* journal);

}  // namespace hub::install
