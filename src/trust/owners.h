#pragma once

// Whose entries the Hub trusts. Every check of an entry's owner asks one of the four rules below,
// the one of the place the entry is in; none compares account ids by hand. The two comparisons
// they are made of live in support/owners.h, which the floors below this one ask directly. Root owns the system's
// folders and could change any of them anyway, so on the way to a place and in the folders a user
// works in, root's entries put nothing at risk that the user's own would not. What the Hub makes
// for the user, though, it makes as the user: there an entry of root's is as foreign as another
// account's, left by a run as an administrator or put there by someone else.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace hub::trust {

// The user or root: for folders and links on the way to a place, and for entries in the folders
// the user works in (plug-in, content and download folders), which the Hub may use or take away.
bool trusted_owner(uid_t owner);

// The user alone: for what the Hub keeps for the user alone (its data folder, the settings,
// records, journals and lock files in it, and the workspaces it makes), none of which the Hub ever
// reads or takes as its own when another account, root included, owns it.
bool private_owner(uid_t owner);

// The user alone: for an entry at a name where the Hub placed a copy that a record or journal
// names, when the Hub decides whether that name still holds its copy. The Hub placed it as the
// user, so root's entry there is someone else's and is kept, never removed as the user's.
bool recorded_owner(uid_t owner);

// Whether the entry `name` in the open folder `dir`, or what a link there leads to (one link, not
// a chain), belongs to another account than the user or root: the rule for a name in a folder the
// user works in that the Hub is about to fill, replace or remove, where such an entry is never the
// Hub's, whatever name it has taken. Nothing there, or nothing that can be looked at, is no one's.
bool another_accounts(int dir, const std::string& name);

// The same for `path`, which is looked up from the root.
bool another_accounts(const std::filesystem::path& path);

}  // namespace hub::trust
