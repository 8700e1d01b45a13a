#include "install/content.h"

namespace hub::install {

// FIXME: content placement comes with the content kinds; until then such packages are refused
// before anything is written.
Result<std::vector<std::string>> place_content(const std::filesystem::path&, const std::filesystem::path&,
                                               const std::string&, const Claimed&) {
  return fail(HubError::internal("content installs are not available in this build"));
}

}  // namespace hub::install
