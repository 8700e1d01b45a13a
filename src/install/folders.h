#pragma once

// The folders the placements and uninstall write in, reached one name at a time; not for other
// modules. A folder or link on the way is trusted only when it belongs to the user running the
// Hub or to root: another account that can write in a folder on the way (a shared drive, a
// folder every account may change) could otherwise swap in its own folder or a link to someone
// else's files. The user's own links are followed down to a product's folder; below it nothing
// is followed, since whatever sits below a destination may have been put there by someone else.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "support/unique_fd.h"

namespace hub::install::detail {

enum class MissingFolders { fail, create };

// Whether links met on the way to a folder are followed (when they are the user's or root's) or
// refuse the walk like any other link.
enum class Links { follow, refuse };

// The error a walk answers when a folder or link on the way belongs to another account: outside
// the range of the system's error numbers.
inline constexpr int kOtherAccount = -1;

// True for the user running the Hub and for root.
bool trusted_owner(uid_t owner);

// The system's description of `err`, or what kOtherAccount means.
std::string fault_text(int err);

// Where a walk stopped: the error (ELOOP for a link that may not be followed, kOtherAccount, or
// the system's number) and the path of the name it stopped at, as walked.
struct WalkFault {
  int err;
  std::filesystem::path at;
};

// Opens the folder `path` from the root one name at a time, every folder and link on the way
// checked to be the user's or root's and opened without following anything else. Links are
// followed (at most 40) or refused as `links` says. With MissingFolders::create missing folders
// are made (0777 less the umask). `path` is made absolute and normal first.
tl::expected<support::UniqueFd, WalkFault> open_trusted(const std::filesystem::path& path, MissingFolders missing,
                                                        Links links = Links::follow);

// Opens the folder `relative` (plain names only; empty for `base` itself) below the open folder
// `base`. With MissingFolders::create, missing folders are made on the way (0777 less the
// umask). A link on the way gives ELOOP, a folder of another account kOtherAccount, a file where
// a folder should be ENOTDIR, any other failure the system's error number.
tl::expected<support::UniqueFd, int> open_below(int base, const std::filesystem::path& relative,
                                                MissingFolders missing);

// renameat that never replaces an existing name: EEXIST when `to` is taken. Where the file
// system cannot promise that in one step, the name is looked at first.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace hub::install::detail
