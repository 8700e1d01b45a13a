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
#include <string>
#include <vector>

namespace hub::platform {

// True when an account other than the one running the Hub (root aside, which can change anything
// anyway) can add, rename or remove entries of the open folder `folder`, whose status is `st`. A
// folder with the sticky bit counts as unchangeable: there only an entry's owner (and the
// folder's) may rename or remove it, and whoever walks through it checks each entry's owner.
// `folder` must be open for reading (not only as a path); `st` is its fstat.
bool others_can_change(int folder, const struct stat& st);

// True when an account other than the one running the Hub (root aside) can add entries to the
// open folder `folder`, the sticky bit notwithstanding: the question for a folder whose every
// entry the Hub acts on, such as its data folder, where a name that another account added is
// already too much.
bool others_can_write(int folder, const struct stat& st);

// Groups that others_can_change reads in place of the group database's own, so that a test can
// describe a group with listed members this computer does not have: each member by the name the
// group lists and the account id that name stands for. Which accounts have a group as their
// primary group is still read from the system; an empty map leaves the database alone. Set it
// only while nothing asks.
struct ListedMemberForTesting {
  std::string name;
  uid_t uid;
};
void list_group_members_ForTesting(std::map<gid_t, std::vector<ListedMemberForTesting>> groups);

// The clock by which kept group answers age, so that a test can age them without waiting; an empty
// function puts the steady clock back. Set it only while nothing asks.
using GroupClockForTesting = std::function<std::chrono::steady_clock::time_point()>;
void set_group_clock_ForTesting(GroupClockForTesting clock);

}  // namespace hub::platform
