#pragma once

// The operating system's file copy, for placing installed files: the data is cloned where the
// file system allows it (the new file shares the old one's blocks until either changes), else
// copied inside the kernel, else streamed through a fixed 1 MiB buffer; then the permission bits
// (less the umask, as for any file the user creates) and the extended attributes of the user
// namespace follow. A file is never read into memory as
// a whole, so the memory a copy takes does not grow with the file.
//
// Both files are passed open, so the caller decides how names are found and created (relative to
// a folder, exclusively, never through a link). Blocks the calling thread for the whole copy.

#include <sys/types.h>

#include <string>
#include <tl/expected.hpp>

namespace hub::support {

// How the data travelled, in the order they are tried.
enum class CopyMethod { clone, kernel, buffered };

// Copies the open regular file `source` (read from its start) into `target`, an empty regular
// file open for writing: data, then permission bits (rwx for owner, group and others, less
// `umask`: the process's, read once by a caller that copies many files) and user extended
// attributes. A target file system without extended attributes gets the data and the
// bits alone. `first` skips the faster methods, for tests of the slower ones. The error is the
// system's description of the failure; the target's contents are then unspecified.
tl::expected<CopyMethod, std::string> copy_file(int source, int target, mode_t umask,
                                                CopyMethod first = CopyMethod::clone);

}  // namespace hub::support
