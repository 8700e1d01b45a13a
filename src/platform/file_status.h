#pragma once

// A file's or folder's status as the install journal needs it to know a copy of its own again:
// its number, size and times to the nanosecond, and what the file system tells of its making that
// no later entry handed the same number can share: its birth time, and its generation (a number
// that some file systems draw afresh each time they hand out an inode number). Where a system
// keeps each of these, and whether it keeps them at all, differs; its implementation for this
// system sits beside this header (file_status_linux.cpp); it needs no toolkit, so the core links
// it.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace hub::platform {

// A moment as a file system keeps it.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  auto operator<=>(const FileTime&) const = default;
};

struct FileStatus {
  mode_t mode = 0;  // the type and the permission bits
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  FileTime modified;                   // the data last changed
  FileTime changed;                    // the status last changed; a rename of the entry counts
  std::optional<FileTime> born;        // where the file system keeps it
  std::optional<uint64_t> generation;  // asked with Origin::read only, where the file system keeps it
};

// Whether the generation is asked as well: it takes a descriptor of the entry, opened for that.
enum class Origin { skip, read };

// The status of `name` in the open folder `dir`, never following a link, into `out`. The
// generation is asked of a regular file or folder only (never of a device or a pipe, which an
// opening could disturb), and only once the descriptor opened for it is known to be that very
// entry. Answers 0 or the system's error number.
int file_status_at(int dir, const char* name, FileStatus& out, Origin origin);

}  // namespace hub::platform
