#pragma once

// The pieces of the factory library's placement (install/content.h) that its tests reach
// directly; not for other modules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/install.h"
#include "install/journal.h"
#include "install/placement.h"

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

// Seams of place_factory for tests: what happens right after the copy, and the rename used for
// the swap (answers 0 or an error number).
struct StepsForTesting {
  std::function<void(const std::filesystem::path& incoming)> after_copy;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

Result<Placed> place_factory_ForTesting(const std::filesystem::path& root, const std::filesystem::path& destination,
                                        const Claimed& claimed, const StepsForTesting& steps, Journal& journal);

// Says on standard error that the library replaced by an install stays at `previous`, as its
// contents changed while the install ran.
void log_previous_kept(const std::filesystem::path& previous);

}  // namespace hub::install::factory
