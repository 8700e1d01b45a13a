#pragma once

// Small file and message helpers shared by the install module's sources; not for other modules.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"
#include "support/file_tree.h"
#include "support/owners.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"
#include "trust/owners.h"

namespace hub::install::detail {

// The refusal of an install whose way stopped at `at` (its whole path) with `err`, when it stopped
// for want of trust; none for any other fault. `instead` is what else the user can do, when the
// way leads to a folder Preferences chooses (see trust::Way).
inline std::optional<HubError> untrusted_way(int err, const std::filesystem::path& at, std::string_view instead = {}) {
  return trust::refusal(err, at, {"install", instead});
}

// The same for a walk's fault.
inline std::optional<HubError> untrusted_way(const trust::WalkFault& fault, std::string_view instead = {}) {
  return untrusted_way(fault.err, fault.at, instead);
}

using support::path_text;

// The end of a way on that offers `instead` as well, when there is something else the user can do:
// ", or choose another content folder in Preferences".
inline std::string or_instead(std::string_view instead) {
  return instead.empty() ? std::string() : fmt::format(", or {}", instead);
}

// A refusal of kind untrusted, with `message` as it stands.
inline HubError untrusted(std::string message) {
  return HubError::make(ErrorKind::untrusted, std::move(message));
}

// The way on past another account's entry, which the Hub never moves or removes.
inline constexpr std::string_view kOwnerCanRemove = "ask its owner or an administrator of this computer to remove it";

// The refusal of an install that would move or replace `path` (its whole path), or place files in
// it, which belongs to another account: the Hub never moves, renames, removes or replaces another
// account's entry, nor fills its folder, whatever rights it runs with. `instead` is what else the
// user can do (see trust::Way); `would` what the Hub does not do to it.
inline HubError held_by_another_account(const std::filesystem::path& path, std::string_view instead = {},
                                        std::string_view would = "replace it") {
  return untrusted(
      fmt::format("{} belongs to another account, so the Hub does not {}. Nothing was changed. To go on, "
                  "{}.",
                  path_text(path), would,
                  instead.empty() ? std::string(kOwnerCanRemove) : fmt::format("{}, or {}", instead, kOwnerCanRemove)));
}

// The refusal of an install into `folder` (its whole path), whose path is not UTF-8 text: the
// records and journals hold paths as text, and a path with bytes that are not text would come back
// as some other place. `instead` is what else the user can do.
inline HubError not_text(const std::filesystem::path& folder, std::string_view instead = {}) {
  return HubError::make(ErrorKind::internal,
                        fmt::format("Nothing was installed in {}, because {}. To go on, {}{}.", path_text(folder),
                                    trust::name_not_text(folder), trust::kRenameThatFolder, or_instead(instead)));
}

// The same for `folder`, a fixed folder inside the user's home folder `home`, when it is the
// home folder's path that is not text: no other folder can be chosen in its place, and only an
// administrator can rename a home folder. `what` is what cannot be installed, `called` what the
// folder is to the user.
inline HubError home_not_text(const std::filesystem::path& home, const std::filesystem::path& folder,
                              std::string_view what, std::string_view called) {
  return HubError::make(
      ErrorKind::internal,
      fmt::format("No {} can be installed, because the name of your home folder {} {}, and {} {} is always inside "
                  "it. Nothing was installed. To go on, ask an administrator of this computer to rename your home "
                  "folder.",
                  what, path_text(home), trust::kNameNotText, called, path_text(folder)));
}

// What an entry is, as a sentence names it: "a folder of another account", "a file of yours".
inline std::string described(const struct stat& st) {
  const char* what = S_ISDIR(st.st_mode)   ? "a folder"
                     : S_ISLNK(st.st_mode) ? "a link"
                     : S_ISREG(st.st_mode) ? "a file"
                                           : "an entry";
  if (support::owned_by_user(st.st_uid)) return fmt::format("{} of yours", what);
  if (st.st_uid == 0) return fmt::format("{} of the system's", what);
  return fmt::format("{} of another account", what);
}

// Whatever holds the name `name` in the open folder `dir` now, as a refusal over that name says it.
struct NameHolder {
  std::string what;        // as described() says it; "something else" when nothing is there now
  bool another = false;    // another account's: the refusal is of kind untrusted
  std::string_view clear;  // the way to free the name: only its owner or an administrator may
                           // take another account's entry away
  ErrorKind kind() const { return another ? ErrorKind::untrusted : ErrorKind::internal; }
};

inline NameHolder name_holder(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {"something else", false, "move it out of the way"};
  }
  const bool another = !trust::trusted_owner(st.st_uid);
  return {described(st), another, another ? kOwnerCanRemove : "move it out of the way"};
}

}  // namespace hub::install::detail
