/*
 * Opens a path as a regular file and reads it up to a byte limit. `open` checks the type by path,
 * opens without blocking, checks again on the descriptor, and hands back an object that alone owns
 * and closes that descriptor. `read` feeds 64 KiB chunks to a sink, and `read_regular_file`
 * gathers them into one string.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace standins {
namespace fs = std::filesystem;
namespace {

// Prefixes the path, for example "/tmp/x: not a regular file".
tl::unexpected<std::string> failure(const fs::path& path, std::string_view why) {
  return tl::unexpected(fmt::format("{}: {}", path.string(), why));
}

}  // namespace

Expected<RegularFile> RegularFile::open(const fs::path& path, Links links) {
  struct stat st {};
  const int looked = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return failure(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failure(path, "not a regular file");
  // O_NOFOLLOW makes the open fail when links are refused and the last component is a link.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return failure(path, std::strerror(errno));
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return failure(path, std::strerror(error));
  }
  // The size kept comes from this fstat on the open descriptor, not from the earlier stat by path.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(path, "not a regular file");
  }
  return RegularFile(path, fd, static_cast<uint64_t>(st.st_size), st.st_mode);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_), mode_(other.mode_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mode_ = other.mode_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void> RegularFile::read(uint64_t max_bytes,
                                 const std::function<Expected<void>(const char*, size_t)>& sink) const {
  const auto too_large = [&] { return failure(path_, fmt::format("larger than {} bytes", max_bytes)); };
  // The file may grow after the fstat. With a limit of 1048576 bytes, a file of 1000000 bytes
  // passes here but fails below once growth takes the count past the limit, before that chunk
  // reaches the sink.
  if (size_ > max_bytes) return too_large();
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(path_, std::strerror(errno));
    if (n == 0) return {};
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return too_large();
    // A failure from the sink ends the read and is returned unchanged.
    if (auto taken = sink(buffer.data(), static_cast<size_t>(n)); !taken) return taken;
  }
}

Expected<std::string> read_regular_file(const fs::path& path, Links links, uint64_t max_bytes) {
  auto file = RegularFile::open(path, links);
  if (!file) return tl::unexpected(std::move(file).error());
  std::string out;
  // The reserve is capped by the limit, so a large reported size never reserves more than
  // `max_bytes`.
  out.reserve(static_cast<size_t>(std::min(file->size(), max_bytes)));
  auto read = file->read(max_bytes, [&](const char* data, size_t n) -> Expected<void> {
    out.append(data, n);
    return {};
  });
  if (!read) return tl::unexpected(std::move(read).error());
  return out;
}

}  // namespace standins
