#include "trust/folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/accounts.h"
#include "platform/links.h"
#include "platform/rename.h"
#include "support/file_tree.h"
#include "support/owners.h"
#include "support/paths.h"
#include "support/text.h"

namespace hub::trust {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

// Opens the folder `name` in `dir` without following a link, making it first when asked; the
// folder opened must be the user's or root's, and no other account may change it. Errors as
// open_below answers them.
tl::expected<support::UniqueFd, int> open_one(int dir, const std::string& name, MissingFolders missing) {
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && missing == MissingFolders::create) {
    // Another program making the same folder meanwhile is as good as making it.
    if (::mkdirat(dir, name.c_str(), support::kFolderMode) != 0 && errno != EEXIST) return tl::unexpected(errno);
    fd = ::openat(dir, name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    // A link opened as a folder without following it fails as "not a folder"; it is named for
    // what it is, so callers can tell a planted link from a file.
    const int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return tl::unexpected(ELOOP);
    }
    return tl::unexpected(err);
  }
  support::UniqueFd opened(fd);
  // The owner and the bits are read from the folder that was opened, not from a look before, so a
  // folder swapped in between cannot pass for the one that was checked.
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return tl::unexpected(errno);
  if (!trusted_owner(st.st_uid)) return tl::unexpected(kOtherAccount);
  if (platform::others_can_change(opened.get(), st)) return tl::unexpected(kOthersCanChange);
  return opened;
}

// The target of the link `name` in `dir`, when the link belongs to the user or root; its owner
// and its target are read from one and the same link.
tl::expected<std::string, int> trusted_link_target(int dir, const std::string& name) {
  struct stat st {};
  std::string target;
  if (const int err = platform::read_link_at(dir, name.c_str(), st, target); err != 0) {
    return tl::unexpected(err == EINVAL ? EAGAIN : err);  // no link any more: look again
  }
  if (!trusted_owner(st.st_uid)) return tl::unexpected(kOtherAccount);
  if (target.empty()) return tl::unexpected(ENOENT);
  return target;
}

}  // namespace

std::string fault_text(int err) {
  if (err == kOtherAccount) return "it belongs to another account";
  if (err == kOthersCanChange) return "it can be changed by other accounts on this computer";
  return std::strerror(err);
}

std::string way_out(int err, const fs::path& at, std::string_view instead) {
  struct stat st {};
  const bool users_own = ::lstat(at.c_str(), &st) == 0 && support::owned_by_user(st.st_uid);
  std::string first;
  if (err == kOthersCanChange && users_own) {
    first = "take away the other accounts' write permission on that folder";
  } else if (instead.empty()) {
    first = err == kOthersCanChange
                ? "ask an administrator of this computer to take away the other accounts' write permission on it"
                : "ask an administrator of this computer to give it to you";
  }
  if (first.empty()) return fmt::format("To go on, {}.", instead);
  if (instead.empty()) return fmt::format("To go on, {}.", first);
  return fmt::format("To go on, {}, or {}.", first, instead);
}

std::string name_not_text(const fs::path& path) {
  fs::path folder;
  for (const auto& part : path) {
    folder /= part;
    if (support::is_valid_utf8(part.native())) continue;
    if (folder == path) break;
    return fmt::format("the name of the folder {} {}", support::path_text(folder), kNameNotText);
  }
  return fmt::format("its name {}", kNameNotText);
}

std::optional<HubError> refusal(int err, const fs::path& at, const Way& way) {
  const std::string name = support::path_text(at);
  if (err == kOtherAccount) {
    return HubError::make(
        ErrorKind::untrusted,
        fmt::format("{} belongs to another account, and the Hub does not {} through it. Nothing was changed. {}", name,
                    way.doing, way_out(err, at, way.instead)));
  }
  if (err == kOthersCanChange) {
    return HubError::make(ErrorKind::untrusted,
                          fmt::format("{} can be changed by other accounts on this computer, so the Hub does not {} "
                                      "through it. Nothing was changed. {}",
                                      name, way.doing, way_out(err, at, way.instead)));
  }
  return std::nullopt;
}

tl::expected<support::UniqueFd, WalkFault> open_folder(const fs::path& path, MissingFolders missing, Links links) {
  std::error_code ec;
  const fs::path absolute = support::normal_form(path.is_absolute() ? path : fs::absolute(path, ec));
  if (ec) return tl::unexpected(WalkFault{ec.value(), path});
  // The folders walked so far, the root first; ".." steps back along them.
  std::vector<support::UniqueFd> walked;
  std::vector<std::string> names;  // the name each folder after the root was opened by
  auto root = open_one(AT_FDCWD, "/", MissingFolders::fail);
  if (!root) return tl::unexpected(WalkFault{root.error(), "/"});
  walked.push_back(std::move(*root));
  auto here = [&](const std::string& name) {
    fs::path at = "/";
    for (const auto& part : names) at /= part;
    return at / name;
  };
  std::vector<std::string> rest;  // the names still to walk, last first
  for (const auto& part : support::path_components(absolute)) {
    if (part != "/") rest.insert(rest.begin(), part);
  }
  int links_followed = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (walked.size() > 1) {
        walked.pop_back();
        names.pop_back();
      }
      continue;
    }
    auto opened = open_one(walked.back().get(), name, missing);
    if (opened) {
      walked.push_back(std::move(*opened));
      names.push_back(name);
      continue;
    }
    if (opened.error() != ELOOP) return tl::unexpected(WalkFault{opened.error(), here(name)});
    auto target = trusted_link_target(walked.back().get(), name);
    if (!target && target.error() == EAGAIN && ++links_followed <= kMaxLinks) {
      rest.push_back(name);
      continue;
    }
    if (!target) return tl::unexpected(WalkFault{target.error(), here(name)});
    if (links == Links::refuse || ++links_followed > kMaxLinks) return tl::unexpected(WalkFault{ELOOP, here(name)});
    const fs::path to = *target;
    if (to.is_absolute()) {
      walked.resize(1);
      names.clear();
    }
    const auto parts = support::path_components(to);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (*it != "/") rest.push_back(*it);
    }
  }
  return std::move(walked.back());
}

tl::expected<support::UniqueFd, WalkFault> open_private_folder(const fs::path& path, MissingFolders missing) {
  std::error_code ec;
  const fs::path absolute = support::normal_form(path.is_absolute() ? path : fs::absolute(path, ec));
  if (ec) return tl::unexpected(WalkFault{ec.value(), path});
  if (missing == MissingFolders::create && absolute.has_parent_path() && absolute != absolute.root_path()) {
    auto parent = open_folder(absolute.parent_path(), MissingFolders::create);
    if (!parent) return tl::unexpected(parent.error());
    // Made for the user alone; a link of the user's at the name is followed below.
    const std::string name = absolute.filename().native();
    if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(WalkFault{errno, absolute});
    }
  }
  auto opened = open_folder(absolute, MissingFolders::fail);
  if (!opened) return opened;
  if (const int fault = private_folder_fault(opened->get()); fault != 0) {
    return tl::unexpected(WalkFault{fault, absolute});
  }
  return opened;
}

int private_folder_fault(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return errno;
  if (!private_owner(st.st_uid)) return kOtherAccount;
  if (platform::others_can_write(folder, st)) return kOthersCanChange;
  return 0;
}

tl::expected<support::UniqueFd, int> open_below(int base, const fs::path& relative, MissingFolders missing) {
  support::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current.is_open()) return tl::unexpected(errno);
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    auto next = open_one(current.get(), name, missing);
    if (!next) return tl::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

namespace {

RenameForTesting& rename_hook() {
  static RenameForTesting hook;
  return hook;
}

}  // namespace

void on_rename_ForTesting(RenameForTesting hook) {
  rename_hook() = std::move(hook);
}

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  std::optional<int> hooked;
  if (rename_hook()) hooked = rename_hook()(from, to);
  const int error =
      hooked ? *hooked
             : platform::rename_at(from_dir, from.c_str(), to_dir, to.c_str(), platform::RenameMode::no_replace);
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
  return errno;
}

}  // namespace hub::trust
