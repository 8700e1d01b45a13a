#pragma once

// Folders below a folder that is already open, reached one name at a time and never through a
// link, for the content and factory placements; not for other modules. Whatever sits below a
// destination may have been put there by someone else, so every name there is looked up
// relative to its folder's descriptor, and a link on the way fails the step instead of leading
// the write elsewhere.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "support/unique_fd.h"

namespace hub::install::detail {

enum class MissingFolders { fail, create };

// Opens the folder `relative` (plain names only; empty for `base` itself) below the open folder
// `base`. With MissingFolders::create, missing folders are made on the way (0777 less the
// umask). A link on the way gives ELOOP, a file where a folder should be ENOTDIR, any other
// failure the system's error number.
tl::expected<support::UniqueFd, int> open_below(int base, const std::filesystem::path& relative,
                                                MissingFolders missing);

// Opens a folder by its full path, following links on the way, as the destination and its
// ancestors may be links.
tl::expected<support::UniqueFd, int> open_folder(const std::filesystem::path& path);

// Opens a product's own folder: the folder that holds it (the content folder the user chose, or
// the shared presets' parent) may be reached through links, the product's folder itself never.
// With MissingFolders::create it is made when missing, and so are the folders above it.
tl::expected<support::UniqueFd, int> open_product_folder(const std::filesystem::path& path, MissingFolders missing);

// renameat that never replaces an existing name: EEXIST when `to` is taken. Where the file
// system cannot promise that in one step, the name is looked at first.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace hub::install::detail
