#pragma once

// Install records that tests of the install module share.

#include <filesystem>
#include <string>

#include "install/manifest.h"

namespace hub::test {

// Kavro as the Hub records it: its VST3 and AU bundles at the given paths.
inline install::Installed kavro_record(const std::filesystem::path& vst3, const std::filesystem::path& au,
                                       const std::string& version = "2.4.1") {
  return install::Installed{"kavro",
                            install::InstallKind::plugin,
                            {{"Kavro.vst3", "com.kavrolabs.kavro", vst3, install::Format::vst3},
                             {"Kavro.component", "com.kavrolabs.kavro", au, install::Format::au}},
                            {},
                            version,
                            vst3};
}

}  // namespace hub::test
