#pragma once

// Removing an installed product: what its manifest record says the Hub put on disk, and nothing
// else. Content records lose their files and the emptied folders that directly held them, inside
// the product's folder (which itself stays); plug-in records lose the bundles that still carry the
// identifier recorded at install time. A bundle that has become another plug-in is left on disk
// and forgotten; one that cannot be removed stays recorded, so a later uninstall tries it again.
// A product folder or bundle deleted by hand is forgotten; one whose holding folder is missing as
// well (a drive that is not connected, a share that is not mounted) is out of reach, and the
// uninstall is refused before anything changes, the record whole. Copies in the system-wide
// folders are never touched.
//
// Uninstalls run under the install lock, like installs, and block on the disk and the
// property-list tool.

#include <string>

#include "error/error.h"
#include "install/base.h"

namespace hub::install {

// uninstall_product's task: under `lock`, open the data folder (refused when it is not trusted),
// and in that very folder finish or undo the work that was cut short, take the product's lock and
// uninstall `slug`. An exception escaping the work poisons the lock and becomes an internal
// failure.
Result<void> uninstall_product(InstallLock& lock, const Services& services, const std::string& slug);

// Removes what the first record of `slug` lists and rewrites the manifest without it (or with the
// bundles that could not be removed). A slug without a record succeeds and writes nothing. What
// was left in place is reported, one sentence each, after the manifest was rewritten; that answer,
// and any failure after something was removed, ends with a sentence that says what was removed.
// The manifest and the journal are those of the open data folder `data`.
Result<void> uninstall(const Services& services, const settings::DataFolder& data, const std::string& slug);

}  // namespace hub::install
