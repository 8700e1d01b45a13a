#include "install/placement.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "install/files.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "trust/folders.h"

namespace hub::install {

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

Outcome take_away(int dir, const std::string& name, const std::filesystem::path& shown) {
  if (const int err = support::remove_tree_at(dir, name.c_str()); err != 0) {
    return Outcome::waiting(fmt::format("{} could not be removed ({})", path_text(shown), trust::fault_text(err)), err);
  }
  return {};
}

Outcome put_back(int dir, const std::string& aside, const std::string& name, const std::filesystem::path& shown,
                 size_t& replaced) {
  if (!look_at(dir, aside)) return {};
  const int err = trust::rename_no_replace(dir, aside, dir, name);
  if (err == 0) return {};
  if (err == EEXIST) {
    ++replaced;
    return take_away(dir, aside, shown.parent_path() / aside);
  }
  return Outcome::waiting(
      fmt::format("{} could not be put back at its name ({})", path_text(shown), trust::fault_text(err)), err);
}

void log_replaced_since(const std::filesystem::path& shown, size_t count) {
  if (count == 0) return;
  support::log_hub(
      fmt::format("{}: {} of the places the install changed were taken again since it began; what "
                  "took them stays, and the earlier copies it had kept aside were removed.",
                  path_text(shown), count));
}

}  // namespace detail

}  // namespace hub::install
