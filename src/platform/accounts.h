#pragma once

// Whether another account on this computer can change a folder: the question every walk to a
// folder the Hub writes in asks of each folder on the way. Who counts as another account, and what
// lets one change a folder, is the system's own business (groups, access lists), so the answer sits
// here; its implementation for this system sits beside this header (accounts_linux.cpp) and needs
// no toolkit, so the core links it.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hub::platform {

// True when an account other than the one running the Hub (root aside, which can change anything
// anyway) can add, rename or remove entries of the open folder `folder`, whose status is `st`. A
// folder with the sticky bit counts as unchangeable: there only an entry's owner (and the
// folder's) may rename or remove it, and whoever walks through it checks each entry's owner.
// `folder` must be open for reading (not only as a path); `st` is its fstat.
//
// A group that may write (by the permission bits or an access list's entry) leaves the folder
// the user's alone only when it is the user's private group: the user's primary group, named as
// the user's account, with no other account listed in it or found to have it as primary group.
// The members of any other group cannot all be known (accounts of a network directory are mostly
// left out when the account database is walked), so it counts as one that others are in; so
// does any group, listed member and the user's own account that cannot be looked up, and a group
// id that another group entry also names (whoever is in that entry is in the group).
bool others_can_change(int folder, const struct stat& st);

// True when an account other than the one running the Hub (root aside) can add entries to the
// open folder `folder`, the sticky bit notwithstanding: the question for a folder whose every
// entry the Hub acts on, such as its data folder, where a name that another account added is
// already too much.
bool others_can_write(int folder, const struct stat& st);

// Groups, and the account of the user running the Hub, that others_can_change reads in place of
// the databases' own, so that a test can describe a user-private group or groups like a network
// directory's that this computer does not have. A group is described by its id, its name and its
// listed members, each by the name the group lists and the account id that name stands for (none
// when no lookup finds the name); a group whose lookup by its id fails stands for a directory
// service that does not answer. An id given twice stands for two group entries with one id (as `groupadd -o`
// makes them): a lookup by the id answers the first, and a walk of the group database meets both.
// The group database's own entries of an id that is described here are left out. `user` stands for
// the account database's entry of the account with its id, when that is the one asking. Which
// accounts have a group as their primary group is still read from the system; no groups and no
// user leave the databases alone. Set it only while nothing asks.
struct ListedMemberForTesting {
  std::string name;
  std::optional<uid_t> uid;
};
struct GroupForTesting {
  std::string name;
  std::vector<ListedMemberForTesting> members;
  bool lookup_fails = false;
};
struct AccountForTesting {
  std::string name;
  uid_t uid;
  gid_t primary_group;
};
void list_group_members_ForTesting(std::multimap<gid_t, GroupForTesting> groups,
                                   std::optional<AccountForTesting> user = std::nullopt);

// The clock by which kept group answers age, so that a test can age them without waiting; an empty
// function puts the steady clock back. Set it only while nothing asks.
using GroupClockForTesting = std::function<std::chrono::steady_clock::time_point()>;
void set_group_clock_ForTesting(GroupClockForTesting clock);

}  // namespace hub::platform
