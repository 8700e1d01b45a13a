#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hub::support {

namespace fs = std::filesystem;

fs::path temporary_name_for(const fs::path& target) {
  std::string ext = target.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string replacement = ext.empty() ? "" : ext + ".";
  replacement += std::to_string(::getpid()) + ".tmp";
  fs::path tmp = target;
  tmp.replace_extension(replacement);
  return tmp;
}

tl::expected<void, AtomicWriteError> write_atomic(const fs::path& target, std::string_view contents,
                                                  std::optional<mode_t> mode) {
  const fs::path tmp = temporary_name_for(target);
  auto fail = [](AtomicStep step, int err) {
    return tl::unexpected(AtomicWriteError{step, std::strerror(err)});
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0644));
  if (fd < 0) return fail(AtomicStep::write, errno);
  // An existing temporary file keeps its old bits; make sure the new contents get the asked ones.
  if (mode && ::fchmod(fd, *mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail(AtomicStep::write, err);
  }
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(AtomicStep::write, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(AtomicStep::write, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(AtomicStep::rename, err);
  }
  return {};
}

tl::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return tl::unexpected(std::string("read error"));
  return buffer.str();
}

}  // namespace hub::support
