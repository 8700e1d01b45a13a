#include "install/content.h"

namespace hub::install {

// FIXME: the factory library's placement comes with the content kinds; until then its package is
// refused before anything is written.
Result<std::vector<std::string>> place_factory(const std::filesystem::path&, const std::filesystem::path&,
                                               const Claimed&) {
  return fail(HubError::internal("factory library installs are not available in this build"));
}

}  // namespace hub::install
