#pragma once

// Reading the files the stand-ins are pointed at. Only regular files are read: a FIFO would make
// a reader wait for a writer that may never come, and a device such as /dev/zero never ends. The
// type is looked at before the open, so nothing else is opened at all, and again on the open
// descriptor, which is opened without waiting, so a swap between the two changes nothing.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "expected.h"

namespace standins {

// Whether the last component of a path may be a symbolic link to the file.
enum class Links { follow, refuse };

class RegularFile {
 public:
  static Expected<RegularFile> open(const std::filesystem::path& path, Links links);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  mode_t mode() const { return mode_; }

  // Reads the file from its current position to its end, handing the bytes to `sink` in order.
  // Fails when the file holds more than `max_bytes`, also when it grows while it is read.
  Expected<void> read(uint64_t max_bytes, const std::function<Expected<void>(const char*, size_t)>& sink) const;

 private:
  RegularFile(std::filesystem::path path, int fd, uint64_t size, mode_t mode)
      : path_(std::move(path)), fd_(fd), size_(size), mode_(mode) {}

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  mode_t mode_ = 0;
};

// The whole of a regular file of at most `max_bytes`.
Expected<std::string> read_regular_file(const std::filesystem::path& path, Links links, uint64_t max_bytes);

}  // namespace standins
