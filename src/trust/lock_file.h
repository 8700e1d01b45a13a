#pragma once

// The lock files of the Hub: the files its processes hold an exclusive lock on while they change
// what two of them must never change at once (a product, the record of what is installed, the
// work a journal names, an update's workspace).
//
// An exclusive lock is only ever taken on a regular file of the user's own, opened for writing, and
// never reached through a link. A network file system (NFS, SMB) emulates a whole-file lock with a
// byte-range lock, which a folder or a file opened only for reading cannot take; another account's
// file is that account's to hold or change.
//
// A file of the user's at a lock file's name is tried first: one that someone holds is held,
// whatever else is true of it, and is never set aside or replaced, since the holder's work relies
// on no one else holding the same name. A link, a folder, a pipe or another account's file, none of
// which a Hub of the user's ever holds, was not made by the Hub and would block the lock for good:
// it is set aside under a name no earlier set-aside holds, with a line in the log, and kept there
// for the user. So is a file of the user's with a second name that no one else holds, since a Hub
// that held it by one name would wait on itself for the other; it is set aside while this taker
// holds it, so that no one else takes it meanwhile. The lock file is then made afresh. A file of
// the user's that the user may not open for writing (a restore from a backup may leave it
// read-only) gets its owner's write permission back once a shared lock, taken on it opened for
// reading, shows that no one holds it: that probe is never the exclusive lock.
//
// A file whose content is a record of the work it guards (a journal's progress file) is never set
// aside: what cannot be its lock is answered as unusable, with the reason, and one with a second
// name is answered taken, for its taker to carry its content over to a file of one name.
//
// Every taker works by this one rule; they differ only where their work does (see LockRules).

#include <chrono>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/unique_fd.h"

namespace hub::trust {

// An entry that is set aside: the name `name` in the open folder `dir`, moved to the open folder
// `into` (-1: `dir`) under `<stem>.unusable` (an empty stem: `name`), or, when an earlier entry
// holds that name, under `<stem>.unusable-<random hexadecimal>`. Nothing is ever replaced. `shown`
// names the entry in the log (empty: `name`).
struct Aside {
  int dir = -1;
  std::string name;
  int into = -1;
  std::string stem;
  std::string shown;
};

// Moves the entry aside (see Aside) and says so in the log: "The {label} {shown} {why}; it was
// moved to {new name}." Answers 0, or the error that kept it where it was.
int set_aside(const Aside& aside, std::string_view label, std::string_view why);

// The first name a set-aside entry of `stem` is given.
std::string aside_name(std::string_view stem);

// Where a lock file lies (`at.dir`, `at.name`), and where what the Hub finds there in its stead is
// set aside (see Aside); `label` says in the log what the name is ("install file").
struct LockPlace {
  Aside at;
  std::string_view label;
};

// How a lock is taken where its takers' work differs.
struct LockRules {
  enum class Missing {
    make,    // a missing lock file is made: whoever needs the lock makes it
    answer,  // a missing one is answered as missing: only the work it guards makes it
  };
  Missing missing = Missing::make;
  enum class Unusable {
    set_aside,  // an entry that cannot be the lock file is set aside and the file made afresh
    answer,     // it is answered as unusable, and a file of the user's with a second name as taken:
                // the file's content is the work's record
  };
  Unusable unusable = Unusable::set_aside;
  // How long a Hub that holds the lock is waited for before `held` is answered: none for work that
  // may run for minutes, whose second taker is better answered at once.
  std::chrono::milliseconds wait{0};
};

enum class LockState { taken, held, missing, unusable };

// The outcome of a take: `fd` is open, and locked, only when `state` is taken; `why` says, when it
// is unusable, why the entry at the name cannot be the lock file ("belongs to another account").
struct TakenLock {
  LockState state = LockState::missing;
  support::UniqueFd fd;
  std::string why;
};

// Why no outcome could be had. `step` says what failed; `err` is the system's error number where
// there is one.
struct LockFault {
  enum class Step {
    look,          // what is at the name could not be looked at
    open,          // the user's lock file could not be opened
    lock,          // the lock could not be taken for a reason other than a holder
    set_aside,     // what was at the name could not be moved aside
    kept_coming,   // something else kept taking the name after it was set aside
    kept_changing  // the name kept leading to another file once the lock was taken
  };
  Step step;
  int err = 0;
  std::string why;  // for set_aside: why the entry was to go ("is not a file the Hub writes")

  // The fault as the end of a sentence: "Permission denied", "something else kept taking its name".
  std::string text() const;
};

// Takes the exclusive lock of the lock file at `place` by the rules `rules`. A holder that lets go
// may remove the file while it still holds it: a lock is taken until it is the lock of the file
// the name leads to.
tl::expected<TakenLock, LockFault> take_lock_file(const LockPlace& place, const LockRules& rules);

}  // namespace hub::trust
