#pragma once

// The two comparisons every owner check is made of: the user or root, and the user alone. Which
// of them a place asks for is the trust floor's rule (trust/owners.h); the floors below it, which
// may not reach up to trust/, ask these directly and say there which rule they follow.

#include <sys/types.h>
#include <unistd.h>

namespace hub::support {

// The user this process acts for, or root.
inline bool owned_by_user_or_root(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

// The user this process acts for, and no one else.
inline bool owned_by_user(uid_t owner) {
  return owner == ::geteuid();
}

}  // namespace hub::support
