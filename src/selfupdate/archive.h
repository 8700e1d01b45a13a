#pragma once

// Unpacks an update archive, a gzip-compressed tar of the installed application tree, into an
// empty folder. Nothing is ever written outside that folder: member names that are absolute or
// hold "..", links whose target is absolute or holds "..", hard links and special files are
// refused, and no member is written through a link. Permission bits are kept without set-id,
// sticky or group and other write bits; owners are not restored. The unpacked size and the
// number of members are bounded, so a small archive cannot fill the disk. A failure leaves
// whatever was unpacked so far for the caller to remove with the folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace hub::selfupdate {

struct UnpackLimits {
  uint64_t max_bytes = 0;    // the sum of the regular files' sizes
  uint64_t max_members = 0;  // members of any kind
};

// The error is a short lower-case phrase naming the offending member where there is one.
tl::expected<void, std::string> unpack_tree(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                            const UnpackLimits& limits);

}  // namespace hub::selfupdate
