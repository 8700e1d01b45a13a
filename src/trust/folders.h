#pragma once

// The folders the Hub writes in, removes from or hands to a tool, reached one name at a time from
// the root. A folder or link on the way is trusted only when it belongs to the user running the
// Hub or to root, and a folder only when no other account can change its entries either: another
// account that can rename names in a folder on the way (a folder every account may change, a
// group folder shared with others) could otherwise swap in its own folder, a link to someone
// else's files, or one of the user's own folders that was never meant for the Hub. A folder with
// the sticky bit (as /tmp) stays trusted: in it only entries of the user or root are passed.
//
// Whatever the walk opened is used from then on through its descriptor, never through its path
// again, so nothing that changes on the disk after the checks can lead a step elsewhere. The
// user's own links are followed down to a product's folder; below it nothing is followed, since
// whatever sits below a destination may have been put there by someone else.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "error/error.h"
#include "support/unique_fd.h"
#include "trust/owners.h"

namespace hub::trust {

enum class MissingFolders { fail, create };

// Whether links met on the way to a folder are followed (when they are the user's or root's) or
// refuse the walk like any other link.
enum class Links { follow, refuse };

// The errors a walk answers when a folder or link on the way belongs to another account, or when
// other accounts can change a folder on the way: outside the range of the system's error numbers.
inline constexpr int kOtherAccount = -1;
inline constexpr int kOthersCanChange = -2;

// The system's description of `err`, or what kOtherAccount and kOthersCanChange mean, as the end
// of a sentence ("could not remove X: it belongs to another account").
std::string fault_text(int err);

// Where a walk stopped: the error (ELOOP for a link that may not be followed or a loop of links,
// kOtherAccount, kOthersCanChange, or the system's number) and the path of the name it stopped at,
// as walked.
struct WalkFault {
  int err;
  std::filesystem::path at;
};

// Opens the folder `path` from the root one name at a time, every folder and link on the way
// checked as above and opened without following anything else. Links are followed (at most 40) or
// refused as `links` says. With MissingFolders::create missing folders are made (0755 less the
// umask: other accounts never get to change a folder the Hub made). `path` is made absolute and
// normal first.
tl::expected<support::UniqueFd, WalkFault> open_folder(const std::filesystem::path& path, MissingFolders missing,
                                                       Links links = Links::follow);

// Opens the folder `path` that holds what the Hub keeps for the user alone (its data folder), whose
// every entry the Hub acts on: the way to it is walked as open_folder walks it, and the folder
// itself must be the user's, with no other account able to add to it (the sticky bit does not
// make it so), as a login's private folders are judged. With MissingFolders::create a missing
// folder is made for the user alone (0700), the folders on the way as open_folder makes them. A
// folder that fails gives kOtherAccount or kOthersCanChange at its own path.
tl::expected<support::UniqueFd, WalkFault> open_private_folder(const std::filesystem::path& path,
                                                               MissingFolders missing);

// Whether the open folder `folder` passes the rule that open_private_folder puts to the folder it
// opens (the user's, with no other account able to add to it), for a folder that was reached by
// open_folder and is then to hold something of the user's alone: 0 when it does, else
// kOtherAccount, kOthersCanChange or the system's error number.
int private_folder_fault(int folder);

// Opens the folder `relative` (plain names only; empty for `base` itself) below the open folder
// `base`, checking every folder on the way as open_folder does. With MissingFolders::create,
// missing folders are made on the way. A link on the way gives ELOOP, a folder of another account
// kOtherAccount, one that other accounts can change kOthersCanChange, a file where a folder should
// be ENOTDIR, any other failure the system's error number.
tl::expected<support::UniqueFd, int> open_below(int base, const std::filesystem::path& relative,
                                                MissingFolders missing);

// What the Hub was doing through a place when a walk stopped there, as a refusal says it.
struct Way {
  std::string_view doing;  // what the Hub does not do through the place: "install", "download"
  // What else the user can do to go on, when anything: "choose another content folder in
  // Preferences", for a way to a folder that Preferences chooses.
  std::string_view instead = {};
};

// Preferences' own words for choosing another of its folders, as a Way's `instead`.
inline constexpr std::string_view kChooseDownloadFolder = "choose another download folder in Preferences";
inline constexpr std::string_view kChoosePluginFolder = "choose another plug-in folder in Preferences";
inline constexpr std::string_view kChooseContentFolder = "choose another content folder in Preferences";

// Why the folder `path`, whose path is not UTF-8 text, cannot be used, as the end of a sentence
// about it ("... because its name holds characters the Hub cannot record (they show as �)"): the
// folder named is the first on the path whose name holds such bytes, the one the user can rename
// (Finder and the folder picker show those bytes as �). The Hub keeps folders as text, and a path
// with bytes that are not text would come back as some other place.
std::string name_not_text(const std::filesystem::path& path);

// What name_not_text says of such a name, for a sentence that names the folder itself.
inline constexpr std::string_view kNameNotText = "holds characters the Hub cannot record (they show as �)";

// The way on past such a folder, named by name_not_text.
inline constexpr std::string_view kRenameThatFolder = "rename that folder (the folder picker shows it with the �)";

// The refusal of work through the place `at` (its whole path) that a walk stopped at for want of
// trust, kind untrusted: what is wrong with it, that nothing was changed, and what the user can do
// to go on (see way_out). None when `err` is not kOtherAccount or kOthersCanChange.
std::optional<HubError> refusal(int err, const std::filesystem::path& at, const Way& way);

// The sentence that tells the user how to go on past the place `at` that a walk stopped at with
// `err`: for a folder of the user's own that others can change, to take their write permission
// away; for one the user cannot change, to ask an administrator; and `instead` besides, when it is
// given ("To go on, ... or choose another ..."). Only what the sentence suggests depends on who
// owns `at` now, nothing the Hub does.
std::string way_out(int err, const std::filesystem::path& at, std::string_view instead = {});

// renameat that never replaces an existing name: EEXIST when `to` is taken. Where the file
// system cannot promise that in one step, the name is looked at first.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Answers in place of the system's one-step rename in rename_no_replace (an error number, or 0
// when the hook did the rename itself), or none to let the system's run. Tests make renames fail
// with it, or answer EINVAL as a file system without that rename does; set it only while nothing
// else renames.
using RenameForTesting = std::function<std::optional<int>(const std::string& from, const std::string& to)>;
void on_rename_ForTesting(RenameForTesting hook);

}  // namespace hub::trust
