/*
 * Finds the home folder: HOME when set and non-empty, otherwise the user database's entry,
 * otherwise none.
 */
#include "platform/platform.h"

namespace hub::platform {

std::optional<std::filesystem::path> home_folder(const Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = env.user_database_home(); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

}  // namespace hub::platform
