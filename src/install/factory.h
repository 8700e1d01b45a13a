#pragma once

// Placement of the Merlox factory library: the new library is assembled beside its destination
// under a private name, compared with the package, and swapped in with two renames, so that the
// folder is replaced as a whole or not at all. A destination that passes through a link or a file,
// or that holds files the Hub did not install, is refused. See install/placement.h for how the
// work is settled, finished or undone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/base.h"
#include "install/journal.h"
#include "install/placement.h"

namespace hub::install {

// Places the library from the payload folder `root` into `destination`, noting the work in
// `journal`; the answer holds the full paths of the library's files.
Result<Placed> place_factory(const std::filesystem::path& root, const std::filesystem::path& destination,
                             const Claimed& claimed, Journal& journal);

// Takes the placed library away (only while it is the very folder the work noted), and the staged
// one, and puts the old library back where its name is free; otherwise it stays aside.
Completion undo_factory(const Work& work);

// Lets go of the staged copy, and of the old library when the work found it unchanged; an old
// library that changed while the work ran is left to the user, said once, and its journal goes.
Completion finish_factory(const Work& work);

// Takes away the library the work placed or staged, as an undo does, and settles the library it
// set aside by the one table (see detail::fate_of), the product's later record being `now`: that
// library holds nothing but its record's files only when the work found it unchanged.
Completion supersede_factory(const Work& work, const std::optional<Installed>& now);

}  // namespace hub::install

namespace hub::install::factory {

// The file that marks a payload as the factory library; it lies directly in the payload root.
inline constexpr std::string_view kMarker = "_merlox-library.json";

// Sidecars larger than this are never read.
inline constexpr uint64_t kMaxSidecarBytes = 16 * 1024 * 1024;

// Appends the regular files below `folder` as paths relative to `root`, in listing order.
// Refuses links, special files, folders more than 8 levels below the root and more than 50,000
// files (counted whenever a folder is entered); a folder or entry that cannot be read fails.
Result<void> ordinary_files(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                            std::vector<std::filesystem::path>& list);

// Whether `start`, the first bytes of a file of `size` bytes (at least the header and its entry
// descriptors, when the file has them), is the header of a sidecar that a copy to a file system
// without extended attributes leaves beside a file: Finder information, and a resource fork at
// most, laid out inside the file.
bool sidecar_header_ok(std::string_view start, uint64_t size);

// Lists the copy in `incoming` and checks it against the package's `members`: every member is
// there, and nothing else but well-formed sidecars of members or of their folders. Returns the
// listing.
Result<std::vector<std::filesystem::path>> copy_test(const std::filesystem::path& incoming,
                                                     const std::vector<std::filesystem::path>& members);

// A seam of place_factory for tests: what happens right after the copy.
struct StepsForTesting {
  std::function<void(const std::filesystem::path& incoming)> after_copy;
};

Result<Placed> place_factory_ForTesting(const std::filesystem::path& root, const std::filesystem::path& destination,
                                        const Claimed& claimed, const StepsForTesting& steps, Journal& journal);

// The sentence that says the library an update replaced stays at `previous`, because its contents
// changed while the update ran.
std::string previous_kept(const std::filesystem::path& previous);

}  // namespace hub::install::factory
