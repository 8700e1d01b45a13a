#pragma once

// Installing a staged package: the top of an install. The staged package is found again by its
// SHA-256, held open and checked again, expanded into a private workspace, and placed as plug-in
// bundles, content or the factory library; the product is then recorded and the work finished, or
// undone when anything failed (see install/placement.h and install/recovery.h).
//
// An install runs start to end on the calling worker thread and blocks it (child processes, file
// copies); it never runs on the window's thread. Installs and uninstalls are serialised by
// INSTALL_LOCK; readers of the manifest take no lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.h"
#include "install/base.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "support/unique_fd.h"
#include "verify/verify.h"

namespace hub::install {

// install_product's task: under `lock`, open the data folder (refused when it is not trusted), and
// in that very folder finish or undo the work that was cut short (see install/recovery.h), take
// the product's lock, install the staged package `sha256`, record the product and finish the
// work; a failed install is undone from its journal. An exception escaping the work poisons the
// lock and becomes an internal failure.
Result<Installed> install_product(InstallLock& lock, const Services& services, const std::string& slug,
                                  const std::string& kind, const std::string& sha256);

// Checks the arguments, finds, holds and re-verifies the staged package, and installs it from a
// private workspace that is removed again whatever happens; the manifest is read in the open data
// folder `data`. Every placement is noted in `journal`; the answer is the record, settled but not
// yet written to the manifest. A failure leaves what the journal notes for the caller to undo.
// The workspace is made in the cache folder `cache` as the caller opened it (see open_cache in
// install/recovery.h), or in one reached here when it is not open.
Result<Installed> install(const Services& services, const settings::DataFolder& data, const support::UniqueFd& cache,
                          const std::string& slug, const std::string& kind, const std::string& sha256,
                          Journal& journal);

// The private package workspace: a folder made for one install and held open, and the path that
// reaches it through its descriptor (tools inherit the descriptor).
struct Workspace {
  support::UniqueFd fd;
  std::filesystem::path path;
};

// Expands `package` into the folder "expanded" of `workspace` and places what it holds, in the
// content or plug-in folder of the stored choices `chosen`.
Result<Installed> install_from(const Services& services, const settings::Settings& chosen,
                               const verify::HeldFile& package, const Workspace& workspace, const std::string& slug,
                               const std::string& kind, const Claimed& claimed, Journal& journal);

// The version attribute of PackageInfo's pkg-info element, trimmed; "unknown" when there is none.
std::string package_version(std::string_view package_info);

}  // namespace hub::install
