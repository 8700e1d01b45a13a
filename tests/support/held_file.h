#pragma once

// A package held open the way the Hub holds one while the tools judge it: the tools are handed the
// path that reaches the open file, so they read the very file that was opened, whatever its name
// leads to by then.

#include <fcntl.h>

#include <filesystem>

#include "platform/open_files.h"
#include "support/unique_fd.h"
#include "verify/verify.h"

namespace hub::test {

struct HeldPackage {
  explicit HeldPackage(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
        file{fd.get(), platform::path_of_open(fd.get())} {}

  bool is_open() const { return fd.is_open(); }

  support::UniqueFd fd;
  verify::HeldFile file;
};

}  // namespace hub::test
