#include "install/lock_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install/names.h"
#include "support/log.h"

namespace hub::install {

void set_aside(int data, const std::string& name, std::string_view why) {
  const std::string aside = names::set_aside(name);
  const bool moved = ::renameat(data, name.c_str(), data, aside.c_str()) == 0;
  support::log_hub(fmt::format("The install file {} {}; {}.", name, why,
                               moved ? fmt::format("it was moved to {}", aside) : "it could not be moved"));
}

Result<support::UniqueFd> open_lock_file(int data, const std::string& name, std::string_view shown) {
  auto failed = [&](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not lock {}: {}", shown, why)));
  };
  // Whatever is set aside is looked at again: another of the user's programs may put something
  // else there meanwhile, but not for ever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Never through a link, and never waiting on a pipe for a writer.
    support::UniqueFd fd(
        ::openat(data, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    const int err = fd.is_open() ? 0 : errno;
    struct stat st {};
    const bool looked =
        fd.is_open() ? ::fstat(fd.get(), &st) == 0 : ::fstatat(data, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked) {
      if (!fd.is_open() && errno == ENOENT) continue;  // gone meanwhile: made afresh
      return failed(std::strerror(fd.is_open() ? errno : err));
    }
    if (!S_ISREG(st.st_mode)) {
      set_aside(data, name, "is not a file the Hub writes");
      continue;
    }
    if (st.st_uid != ::geteuid()) {
      set_aside(data, name, "belongs to another account");
      continue;
    }
    // A lock file of the user's is never set aside: another Hub may hold it.
    if (!fd.is_open()) return failed(std::strerror(err));
    return fd;
  }
  return failed("something else kept taking its name");
}

}  // namespace hub::install
