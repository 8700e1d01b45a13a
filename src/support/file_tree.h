#pragma once

// Whole trees of files that the Hub placed or unpacked: their removal, and the permission bits
// they get. Both walk the tree one folder at a time through descriptors and never follow a link:
// a link inside a tree is removed or left as it is, never what it points to.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hub::support {

// The process's file-creation mask, as the system keeps it (read without changing it, so other
// threads never see a different mask); 022 when it cannot be read.
mode_t process_umask();

// `mode`'s permission bits as a file created by this user gets them: read, write and execute
// bits only, less the umask, so neither a set-id bit nor a write bit for group or others comes
// along from a package.
mode_t created_mode(mode_t mode, mode_t umask = process_umask());

// The permission bits of every folder the Hub makes or places, less the umask: no write bit for the
// group or others, so that no other account can change a folder the Hub made, whatever the umask.
inline constexpr mode_t kFolderMode = 0755;

// Makes the folder `path` and its missing parents as the Hub makes its folders (kFolderMode); an
// existing folder is no error.
std::error_code make_folders(const std::filesystem::path& path);

// The names in the open folder `folder`, without "." and "..", into `out`. The listing reads a
// descriptor of its own, so `folder` stays usable and keeps its position. Returns 0 or the error
// number that ended the listing early (what was read before it is in `out`).
int names_in(int folder, std::vector<std::string>& out);

// Removes `name` in the open folder `dir` with everything below it. Folders that lack their
// owner's read, write or search bit get them first, as a bundle or a package may carry
// read-only folders and nothing in them could be removed otherwise. An entry that belongs to
// another account than the user's or root's is not removed, and a folder of one is not entered
// (EPERM). Nothing there is a success.
// Returns 0 or the first error number met; removal goes on past errors as far as it can.
int remove_tree_at(int dir, const char* name);

// Removes everything in the open folder `folder` but the entry `keep`, as remove_tree_at does;
// the folder itself gets its owner's bits when it lacks them.
int remove_tree_except(int folder, const char* keep);

// Looks through `name` in the open folder `dir` and everything below it for an entry that belongs
// to another account than the user's or root's (the rule of the folders the user works in):
// moving a folder moves what it holds along with it. A link is looked at itself, never followed;
// such an account's folder is the entry found, and is not entered. Returns 0, with `found` set to
// the first such entry's path below `dir`, or left empty when there is none; or the error number
// that kept part of the tree from being looked at.
int find_foreign_entry(int dir, const char* name, std::filesystem::path& found);

// Called with the name of every file the removals above take away, right after it went; tests
// stop a removal there to kill it. Set it only while nothing else removes anything.
using RemovalObserverForTesting = std::function<void(const char* name)>;
void on_removal_ForTesting(RemovalObserverForTesting observer);

// Gives every file and folder below `name` in the open folder `dir`, and `name` itself, the bits
// `created_mode` allows of its own bits under the mask `umask`, folders no write bit for the group
// or others either (as kFolderMode); links stay as they are. Returns 0 or the first error number
// met.
int apply_umask_below_at(int dir, const char* name, mode_t umask = process_umask());

}  // namespace hub::support
