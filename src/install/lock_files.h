#pragma once

// The lock files in the data folder (a product's, the record's), and what the Hub does with a
// journal or lock file there that it cannot use: the one rule of trust/lock_file.h, said in the
// install module's words. The data folder is the user's alone, so nothing is ever set aside out of
// it: whatever goes aside stays beside the name it had.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "support/unique_fd.h"
#include "trust/lock_file.h"

namespace hub::install {

// The lock file, journal or progress file `name` in the open data folder `data`, as the log's
// "install file"; what is set aside from it stays beside its name.
trust::LockPlace in_data(int data, const std::string& name);

// Moves `name` in the open data folder `data` aside to a name where the Hub never looks again and
// that no earlier set-aside entry holds (names::set_aside), with a line in the log that says `why`
// ("is not a file the Hub writes").
void set_aside(int data, const std::string& name, std::string_view why);

// The exclusive lock of the lock file `name` in the open data folder `data`, made when missing;
// none when another Hub of the user's still holds it after `wait`. Fails, naming the file's whole
// path `shown`, only when the lock cannot be taken at all.
Result<std::optional<support::UniqueFd>> take_lock_file(int data, const std::string& name, std::string_view shown,
                                                        std::chrono::milliseconds wait);

}  // namespace hub::install
