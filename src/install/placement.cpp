#include "install/placement.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "install/files.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "trust/folders.h"

namespace hub::install {

void log_kept(const Completion& outcome) {
  for (const auto& kept : outcome.kept) support::log_hub(kept.said);
}

Result<Installed> settle(Journal& journal, const Placed& placed, Installed record) {
  HUB_TRY_VOID(journal.placed(record, placed.drop_previous));
  return record;
}

namespace detail {

std::optional<struct stat> look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index) {
  const auto noted = reached.find(index);
  if (noted == reached.end()) return false;
  const auto st = look_at(dir, name);
  return st && file_id(*st) == noted->second;
}

Completion take_away(int dir, const std::string& name, const std::filesystem::path& shown) {
  const auto st = look_at(dir, name);
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  if (const int err = support::remove_tree_at(dir, name.c_str()); err != 0) {
    return Completion::waiting(fmt::format("{} could not be removed ({})", path_text(shown), trust::fault_text(err)),
                               err);
  }
  return {};
}

Completion return_aside(int dir, const std::string& aside, const std::string& name, const std::filesystem::path& shown,
                        const std::function<bool(const struct stat&)>& later_holds) {
  if (const auto held = look_at(dir, name); held && later_holds(*held)) {
    return take_away(dir, aside, shown.parent_path() / aside);
  }
  return put_back(dir, aside, name, shown);
}

HubError name_taken(int dir, const std::string& name, const std::filesystem::path& shown, std::string_view so,
                    std::string_view instead, Taken taken) {
  const NameHolder holder = name_holder(dir, name);
  std::string way;
  if (taken == Taken::private_name) {
    way = instead.empty() ? std::string("try again") : fmt::format("try again, or {}", instead);
  } else {
    way = instead.empty() ? std::string(holder.clear) : fmt::format("{}, or {}", instead, holder.clear);
  }
  return HubError::make(holder.kind(),
                        fmt::format("{} was taken by {} while this install ran, so {}. Nothing was changed. To go on, "
                                    "{}.",
                                    path_text(shown), holder.what, so, way));
}

Completion put_back(int dir, const std::string& aside, const std::string& name, const std::filesystem::path& shown) {
  const auto st = look_at(dir, aside);
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  const int err = trust::rename_no_replace(dir, aside, dir, name);
  if (err == 0) return {};
  const std::filesystem::path copy = shown.parent_path() / aside;
  if (err == EEXIST) {
    const auto holder = look_at(dir, name);
    Completion kept;
    kept.kept.push_back(
        {copy,
         fmt::format("The earlier copy of {} was kept at {}, since {} holds that name now. To go on, move it back "
                     "once that name is free, or remove it if you no longer need it.",
                     path_text(shown), path_text(copy), holder ? described(*holder) : std::string("something else")),
         err});
    return kept;
  }
  return Completion::waiting(
      fmt::format("{} could not be put back at {} ({})", path_text(copy), path_text(shown), trust::fault_text(err)),
      err);
}

}  // namespace detail

}  // namespace hub::install
