#pragma once

// Install records that tests of the install module share, and the data folder they are kept in.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/manifest.h"
#include "settings/settings.h"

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

// The data folder of `env`, opened (and made when missing) as an install opens it. Throws, which
// fails the test, when it is refused.
inline settings::DataFolder data_folder(const platform::Environment& env) {
  auto opened = settings::open_data_dir(env, trust::MissingFolders::create);
  if (!opened) throw std::runtime_error(opened.error().message());
  return std::move(*opened);
}

// Replaces every record of the manifest with `records`, in their order, as a change of the record
// does it: under the manifest's lock.
inline Result<void> write_records(const platform::Environment& env, const std::vector<install::Installed>& records) {
  auto opened = settings::open_data_dir(env, trust::MissingFolders::create);
  if (!opened) return fail(opened.error());
  return install::update_manifest(*opened, [&](std::vector<install::Installed>& now) { now = records; });
}

}  // namespace hub::test
