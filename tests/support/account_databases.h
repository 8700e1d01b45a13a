#pragma once

// The system's account and group databases as a test writes them: work done where /etc/group or
// /etc/passwd reads as the test's own text, so that the system's own lookups and walks of the
// databases meet entries this computer does not have (a second entry of a group's id, an entry no
// buffer can hold), and nothing outside that work sees them.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/processes.h"

namespace hub::test {

// A system file and the text it reads as.
struct CoveredFile {
  std::filesystem::path target;  // such as /etc/group
  std::string text;
};

// What `body` answers when run as the user `uid` (see answer_as_user) where each file of `files`
// reads as its text: a copy of each is written in the folder `scratch` and bound over its target in
// a mount namespace of a child process of its own, whose changes no other process sees and which
// ends with it. Needs root, as the tests run; answers why when the files could not be covered.
inline std::string answer_as_user_with_files(uid_t uid, const std::filesystem::path& scratch,
                                             const std::vector<CoveredFile>& files,
                                             const std::function<std::string()>& body) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
  for (const auto& file : files) {
    const std::filesystem::path copy = scratch / ("covering-" + std::to_string(binds.size()));
    write_text(copy, file.text);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    binds.emplace_back(copy, file.target);
  }
  const auto failed = [](const std::string& what) { return "could not " + what + ": " + std::strerror(errno); };
  // Root's child makes the namespace; the user's process, a child of that one, inherits it.
  return answer_as_user(0, [&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return failed("make a mount namespace");
    // Without this, a bind below would reach the namespace the whole system shares.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
    for (const auto& [copy, target] : binds) {
      if (::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failed("bind " + copy.string() + " over " + target.string());
      }
    }
    return answer_as_user(uid, body);
  });
}

}  // namespace hub::test
