/*
 * Puts the data folder's lock files and unusable files into trust/lock_file.h's terms: `in_data`
 * names the place, `set_aside` moves a file away, and `take_lock_file` turns trust's result into a
 * held lock, none, or an error.
 */
#include "install/lock_files.h"

#include <fmt/format.h>

namespace hub::install {

trust::LockPlace in_data(int data, const std::string& name) {
  // The entry and the folder it is set aside to are both `data`, so what goes aside stays beside
  // its name.
  return trust::LockPlace{trust::Aside{data, name, data, name, name}, "install file"};
}

// A move that fails is dropped unreported; the caller goes on either way.
void set_aside(int data, const std::string& name, std::string_view why) {
  const trust::LockPlace place = in_data(data, name);
  (void)trust::set_aside(place.at, place.label, why);
}

Result<std::optional<support::UniqueFd>> take_lock_file(int data, const std::string& name, std::string_view shown,
                                                        std::chrono::milliseconds wait) {
  auto taken = trust::take_lock_file(in_data(data, name),
                                     trust::LockRules{.missing = trust::LockRules::Missing::make, .wait = wait});
  if (!taken) return fail(HubError::internal(fmt::format("could not lock {}: {}", shown, taken.error().text())));
  // Any state but taken, such as another Hub still holding it after `wait`, gives none rather than
  // an error.
  if (taken->state != trust::LockState::taken) return std::optional<support::UniqueFd>();
  return std::optional<support::UniqueFd>(std::move(taken->fd));
}

}  // namespace hub::install
