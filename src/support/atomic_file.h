#pragma once

// Atomic replacement of a file the Hub owns: the contents go to a temporary file beside the
// target, which is then renamed over it, so a reader sees the old file or the new one, never a
// torn one. The temporary name is the target's with its extension replaced by
// "<ext>.<pid>.tmp" (settings.json -> settings.json.<pid>.tmp): every write of one process to one
// target uses the same temporary file, so callers that may write the same target from several
// threads must serialise those writes. A failed write leaves the temporary file; a failed rename
// removes it. Nothing is flushed to the disk unless Flush::to_disk asks for it.
//
// The folder may be one that others can write to: the temporary file is always created anew
// (exclusively, never through a link; a leftover entry of that name is unlinked first), and it is
// renamed within the folder that it was created in. A link planted at either name never leads the
// write anywhere else.
//
// The temporary file is locked (an exclusive flock) from its creation until it has its new name,
// so a temporary file whose lock can be taken is a leftover of a writer that was killed, and
// remove_abandoned may take it away; a process id, which the system hands out again, never
// decides it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/unique_fd.h"

namespace hub::support {

enum class AtomicStep { write, rename };

struct AtomicWriteError {
  AtomicStep step;
  std::string detail;  // the system's description of the error
};

std::filesystem::path temporary_name_for(const std::filesystem::path& target);

// Whether a write waits until the new file and its name are on the disk, for files that must
// survive the computer switching off right after.
enum class Flush { none, to_disk };

// Writes `contents` to `target` atomically. `mode` sets the permission bits of the new file
// exactly (0666 minus the umask when not given).
tl::expected<void, AtomicWriteError> write_atomic(const std::filesystem::path& target, std::string_view contents,
                                                  std::optional<mode_t> mode = std::nullopt, Flush flush = Flush::none);

// The same for `name` in the open folder `dir`: every step works through that folder, so nothing
// on the way to it is resolved again.
tl::expected<void, AtomicWriteError> write_atomic_at(int dir, const std::string& name, std::string_view contents,
                                                     std::optional<mode_t> mode = std::nullopt,
                                                     Flush flush = Flush::none);

// The target name that the temporary name `name` stands in for ("installed.json" for
// "installed.json.<pid>.tmp"); none for a name of any other form.
std::optional<std::string> temporary_target(std::string_view name);

// Creates `name` in the open folder `dir` exclusively and never through a link, with `flags`
// added to the open (the access mode among them) and the permission bits `mode` less the umask,
// and locks it (an exclusive flock) before answering. A sweep that took the new name away in the
// moment between the creation and the lock is noticed, and the file is made again. Answers the
// locked descriptor or the system's error number (EEXIST when the name is taken). `unlocked`, when
// given, is called in that moment, for tests that stretch it.
tl::expected<UniqueFd, int> create_locked(int dir, const std::string& name, int flags, mode_t mode,
                                          const std::function<void()>& unlocked = {});

// Whether `name` in the open folder `dir` still leads to the very file open as `fd`, never
// following a link.
bool still_named(int dir, const std::string& name, int fd);

// Removes `name` in `dir` only while it still leads to the file open as `fd`: whatever was put at
// the name since is left alone. Answers whether it was removed.
bool remove_if_still_named(int dir, const std::string& name, int fd);

// Removes `name` in the open folder `dir` when it is a regular file whose lock no process holds:
// the leftover of a writer that ended before it was done with it (see create_locked). Links,
// pipes and anything else at the name are left alone. Answers whether it was removed.
bool remove_abandoned(int dir, const std::string& name);

// Why a whole-file read failed: the system's error number (ENOENT when there is no file) and the
// description that messages carry.
struct ReadFileError {
  int code;
  std::string detail;
};

// The most that read_file takes in: far beyond any file the Hub keeps (a record of fifty
// thousand installed files is a few megabytes), and a bound on what a file that keeps growing
// can cost.
inline constexpr size_t kMaxReadSize = size_t{256} << 20;

// Reads a whole regular file, following links. Anything else at the name fails at once without
// being read, so that no caller ever waits on a pipe for a writer that never comes or reads a
// device without end: a folder with "Is a directory", a pipe, a device or a socket with "not a
// regular file". A file larger than kMaxReadSize fails with "larger than 256 MiB".
tl::expected<std::string, ReadFileError> read_file(const std::filesystem::path& path);

// Reads `name` in the open folder `dir` as read_file does, but never through a link (ELOOP, "it is
// a link") and only when the file belongs to the user running the Hub (EPERM, "it belongs to
// another account"): for files the Hub acts on, which no one else may have put there.
tl::expected<std::string, ReadFileError> read_own_file_at(int dir, const std::string& name);

}  // namespace hub::support
