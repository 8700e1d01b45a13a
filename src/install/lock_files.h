#pragma once

// The lock files in the data folder, and what the Hub does with a file there that it cannot use.
//
// A lock is only ever taken on a regular file opened for writing: a network file system (NFS,
// SMB) emulates a whole-file lock with a byte-range lock, which a folder or a file opened only for
// reading cannot take. The lock files are the user's own, made in the data folder (which only the
// user can change), and never reached through a link. Anything else at a lock file's name was not
// made by the Hub and would block the lock for good: it is set aside, with a line in the log, and
// the file is made afresh.

#include <string>
#include <string_view>

#include "error/error.h"
#include "support/unique_fd.h"

namespace hub::install {

// Moves `name` in the open data folder `data` to the name where the Hub never looks again
// (names::set_aside), with a line in the log that says `why` ("is not a file the Hub writes").
void set_aside(int data, const std::string& name, std::string_view why);

// Opens the lock file `name` in the open data folder `data` for reading and writing, made when
// missing (see above). Fails, naming the file's whole path `shown`, only when the system refuses
// to make or open it.
Result<support::UniqueFd> open_lock_file(int data, const std::string& name, std::string_view shown);

}  // namespace hub::install
