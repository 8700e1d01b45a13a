#pragma once

// What may sit at a name where the Hub expects a file of its own making (a lock file, a record):
// a link that leads somewhere, one that leads nowhere, a folder, a pipe, another account's file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"

namespace hub::test {

struct OddEntry {
  std::string what;
  std::function<bool(const std::filesystem::path& at)> plant;  // false when it could not be made
  std::filesystem::file_type type;                             // what it is, not following a link
};

// The odd entries, the links among them leading to `elsewhere` (a file of the user's) or to
// `nowhere` (a name with nothing at it).
inline std::vector<OddEntry> odd_entries(const std::filesystem::path& elsewhere, const std::filesystem::path& nowhere) {
  namespace fs = std::filesystem;
  return {
      {"a link to a file", [=](const fs::path& at) { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; },
       fs::file_type::symlink},
      {"a link to nothing", [=](const fs::path& at) { return ::symlink(nowhere.c_str(), at.c_str()) == 0; },
       fs::file_type::symlink},
      {"a folder",
       [](const fs::path& at) {
         std::error_code ec;
         fs::create_directories(at / "inside", ec);
         return !ec;
       },
       fs::file_type::directory},
      {"a pipe", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }, fs::file_type::fifo},
      {"another account's file",
       [](const fs::path& at) {
         write_text(at, "");
         return ::chown(at.c_str(), kUnprivileged, kUnprivileged) == 0;
       },
       fs::file_type::regular},
  };
}

}  // namespace hub::test
