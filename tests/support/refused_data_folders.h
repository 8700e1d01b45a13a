#pragma once

// The data folders the Hub refuses to trust, as a test makes them out of one it made: one every
// account may change, and one of another account's; with the end of the refusal each gets (after
// the folder's own path).

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/processes.h"

namespace hub::test {

struct RefusedDataFolder {
  const char* label;
  mode_t mode;
  uid_t owner;
  std::string said;
};

inline std::vector<RefusedDataFolder> refused_data_folders() {
  return {
      {"every account may change it", 0777, 0,
       " can be changed by other accounts on this computer, so the Hub does not trust the records it keeps there. "
       "Nothing was changed. To go on, take away the other accounts' write permission on that folder."},
      {"another account's", 0700, kUnprivileged,
       " belongs to another account, so the Hub does not trust the records it keeps there. Nothing was changed. To "
       "go on, ask an administrator of this computer to give it to you."},
  };
}

}  // namespace hub::test
