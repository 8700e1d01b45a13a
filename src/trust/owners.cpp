/*
 * Maps the header's owner rules onto support's two comparisons, and judges an entry's owner, and a
 * link's target's, by name alone without opening either.
 */
#include "trust/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/owners.h"

namespace hub::trust {

bool trusted_owner(uid_t owner) {
  return support::owned_by_user_or_root(owner);
}

bool private_owner(uid_t owner) {
  return support::owned_by_user(owner);
}

bool recorded_owner(uid_t owner) {
  return support::owned_by_user(owner);
}

bool another_accounts(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!trusted_owner(st.st_uid)) return true;
  // A link of the user's or root's still counts as another account's when what it leads to belongs
  // to someone else; a target that cannot be looked at counts as no one's.
  return S_ISLNK(st.st_mode) && ::fstatat(dir, name.c_str(), &st, 0) == 0 && !trusted_owner(st.st_uid);
}

bool another_accounts(const std::filesystem::path& path) {
  return another_accounts(AT_FDCWD, path.string());
}

}  // namespace hub::trust
