#include "support/file_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "support/file_tree.h"

namespace hub::support {

namespace {

constexpr size_t kBufferBytes = 1 << 20;
// copy_file_range moves at most this much per call, so a huge file still returns to the loop.
constexpr size_t kKernelChunk = size_t{1} << 30;

tl::unexpected<std::string> failure(int err) {
  return tl::unexpected(std::string(std::strerror(err)));
}

// Errors by which a method says it does not serve this pair of files; anything else is a real
// failure of the copy and is reported.
bool unsupported(int err) {
  return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS;
}

// Streams from `offset` on, both files at the same offset.
tl::expected<void, int> copy_buffered(int source, int target, off_t offset) {
  const auto buffer = std::make_unique<char[]>(kBufferBytes);
  for (;;) {
    const ssize_t got = ::pread(source, buffer.get(), kBufferBytes, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(target, buffer.get() + done, static_cast<size_t>(got - done), offset + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(errno);
      }
      done += put;
    }
    offset += got;
  }
}

tl::expected<CopyMethod, int> copy_data(int source, int target, off_t size, CopyMethod first) {
  if (first == CopyMethod::clone) {
    if (::ioctl(target, FICLONE, source) == 0) return CopyMethod::clone;
    if (!unsupported(errno)) return tl::unexpected(errno);
  }
  off_t offset = 0;
  if (first != CopyMethod::buffered) {
    for (;;) {
      loff_t in = offset;
      loff_t out = offset;
      const ssize_t moved = ::copy_file_range(source, &in, target, &out, kKernelChunk, 0);
      if (moved < 0) {
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return tl::unexpected(errno);
        break;  // the rest goes through the buffer
      }
      // Some file systems answer 0 at once for a file that has data; the buffer copies those.
      if (moved == 0 && !(offset == 0 && size > 0)) return CopyMethod::kernel;
      if (moved == 0) break;
      offset += moved;
    }
  }
  if (auto streamed = copy_buffered(source, target, offset); !streamed) return tl::unexpected(streamed.error());
  return CopyMethod::buffered;
}

bool no_attributes_here(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP;
}

// Reads a list or a value whose size may change between asking and reading; `call` gets a
// buffer and its size, and answers as the xattr calls do.
template <typename Call>
tl::expected<std::string, int> read_sized(Call&& call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return tl::unexpected(errno);
    std::string out(static_cast<size_t>(size), '\0');
    const ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return out;
    }
    if (errno != ERANGE) return tl::unexpected(errno);
  }
  return tl::unexpected(ERANGE);
}

// The user namespace only: the others belong to the system (security labels, access control
// lists, trusted data) and are set by it, not copied with a file's contents.
tl::expected<void, int> copy_attributes(int source, int target) {
  auto names = read_sized([&](char* buffer, size_t size) { return ::flistxattr(source, buffer, size); });
  if (!names) {
    if (no_attributes_here(names.error())) return {};
    return tl::unexpected(names.error());
  }
  for (size_t at = 0; at < names->size();) {
    const std::string name(names->c_str() + at);
    at += name.size() + 1;
    if (!std::string_view(name).starts_with("user.")) continue;
    auto value = read_sized([&](char* buffer, size_t size) { return ::fgetxattr(source, name.c_str(), buffer, size); });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed since the listing
      return tl::unexpected(value.error());
    }
    if (::fsetxattr(target, name.c_str(), value->data(), value->size(), 0) != 0) {
      if (no_attributes_here(errno)) return {};
      return tl::unexpected(errno);
    }
  }
  return {};
}

}  // namespace

tl::expected<CopyMethod, std::string> copy_file(int source, int target, mode_t umask, CopyMethod first) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  auto method = copy_data(source, target, st.st_size, first);
  if (!method) return failure(method.error());
  if (::fchmod(target, created_mode(st.st_mode, umask)) != 0) return failure(errno);
  if (auto copied = copy_attributes(source, target); !copied) return failure(copied.error());
  return *method;
}

}  // namespace hub::support
