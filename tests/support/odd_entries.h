#pragma once

// What may sit at a name where the Hub expects a file of its own making (a lock file, a record):
// a link that leads somewhere, one that leads nowhere, a folder, a pipe, another account's file,
// and a second name of another file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/processes.h"

namespace hub::test {

struct OddEntry {
  std::string what;
  std::function<bool(const std::filesystem::path& at)> plant;  // false when it could not be made
  std::filesystem::file_type type;                             // what it is, not following a link
};

// The odd entries, the links among them leading to `elsewhere` (a file of the user's) or to
// `nowhere` (a name with nothing at it); with `named_twice` (a file of the user's, made when
// missing) also a second name of that file.
inline std::vector<OddEntry> odd_entries(const std::filesystem::path& elsewhere, const std::filesystem::path& nowhere,
                                         const std::filesystem::path& named_twice = {}) {
  namespace fs = std::filesystem;
  std::vector<OddEntry> entries{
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
         std::ofstream{at};
         return ::chown(at.c_str(), kUnprivileged, kUnprivileged) == 0;
       },
       fs::file_type::regular},
  };
  if (!named_twice.empty()) {
    entries.push_back({"a second name of " + named_twice.filename().string(),
                       [=](const fs::path& at) {
                         if (!fs::exists(fs::symlink_status(named_twice))) std::ofstream{named_twice};
                         return ::link(named_twice.c_str(), at.c_str()) == 0;
                       },
                       fs::file_type::regular});
  }
  return entries;
}

}  // namespace hub::test
