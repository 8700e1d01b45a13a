#include "support/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "support/durable.h"
#include "support/owners.h"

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

std::optional<std::string> temporary_target(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view pid = name.substr(dot + 1);
  if (pid.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, dot));
}

bool still_named(int dir, const std::string& name, int fd) {
  struct stat at {};
  struct stat open {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

bool remove_if_still_named(int dir, const std::string& name, int fd) {
  return still_named(dir, name, fd) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

tl::expected<UniqueFd, int> create_locked(int dir, const std::string& name, int flags, mode_t mode,
                                          const std::function<void()>& unlocked) {
  // A sweep may take the name between the creation and the lock only a few times in a row. Once it
  // has, the name is taken until the sweep has removed the file it locked, a moment later: only
  // then is the name found taken by anyone else.
  // The wait is counted in time, not in tries: a busy machine may let the sweep run late.
  constexpr int kAttempts = 8;
  constexpr auto kWaitForTheSweep = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> until;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd file(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.is_open()) {
      const int err = errno;
      if (err != EEXIST || attempt == 0) return tl::unexpected(err);
      const auto now = std::chrono::steady_clock::now();
      if (!until) until = now + kWaitForTheSweep;
      if (now > *until) return tl::unexpected(err);
      ::usleep(1000);
      --attempt;
      continue;
    }
    if (unlocked) unlocked();
    // A sweep that took the lock first is about to remove the file, or has removed it already:
    // the file is made again under the name once it is free.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir, name, file.get())) return file;
  }
  return tl::unexpected(EAGAIN);
}

bool remove_abandoned(int dir, const std::string& name) {
  // Opened for writing, as a network file system takes a lock on nothing else.
  UniqueFd file(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Held from here on, so no writer can take it up again; only the very file locked goes.
  return remove_if_still_named(dir, name, file.get());
}

namespace {

// Closes a descriptor when its scope ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view contents, int& err) {
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

tl::expected<void, AtomicWriteError> write_atomic(const fs::path& target, std::string_view contents,
                                                  std::optional<mode_t> mode, Flush flush) {
  // Every step names its file relative to the one folder opened here, so the temporary file is
  // created, and renamed, in the same folder even if a name on the way is swapped meanwhile.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return tl::unexpected(AtomicWriteError{AtomicStep::write, std::strerror(errno)});
  return write_atomic_at(dir.fd, target.filename().string(), contents, mode, flush);
}

tl::expected<void, AtomicWriteError> write_atomic_at(int dir_fd, const std::string& name, std::string_view contents,
                                                     std::optional<mode_t> mode, Flush flush) {
  auto fail = [](AtomicStep step, int err) { return tl::unexpected(AtomicWriteError{step, std::strerror(err)}); };
  const std::string tmp = temporary_name_for(name).string();
  const Descriptor dir{::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return fail(AtomicStep::write, errno);

  // The temporary name belongs to this process; whatever sits there is a leftover of a failed
  // write, or was planted. unlinkat takes away the name alone, never following a link, so no
  // file elsewhere is touched, and the exclusive creation below never writes through a name that
  // someone else made.
  (void)::unlinkat(dir.fd, tmp.c_str(), 0);
  auto created = create_locked(dir.fd, tmp, O_WRONLY, mode.value_or(0666));
  if (!created) return fail(AtomicStep::write, created.error());
  // The lock goes with the descriptor, so the file stays open until it has its new name.
  UniqueFd file = std::move(*created);
  // The creation mode was reduced by the umask; the asked bits are set exactly. Should that fail,
  // the file keeps the narrower bits it was created with.
  if (mode) (void)::fchmod(file.get(), *mode);
  int err = 0;
  if (!write_all(file.get(), contents, err)) return fail(AtomicStep::write, err);
  if (flush == Flush::to_disk) {
    if (const int flushed = make_durable(file.get(), Durable::file); flushed != 0) {
      return fail(AtomicStep::write, flushed);
    }
  }
  // rename replaces whatever has the target's name, a link included, and never follows it.
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    err = errno;
    (void)::unlinkat(dir.fd, tmp.c_str(), 0);
    return fail(AtomicStep::rename, err);
  }
  if (::close(file.release()) != 0) return fail(AtomicStep::write, errno);
  // The new name is on the disk once the folder that holds it is.
  if (flush == Flush::to_disk) {
    if (const int flushed = make_durable(dir.fd, Durable::folder); flushed != 0) {
      return fail(AtomicStep::rename, flushed);
    }
  }
  return {};
}

namespace {

using ReadResult = tl::expected<std::string, ReadFileError>;

ReadResult read_failure(int code, std::string detail) {
  return tl::unexpected(ReadFileError{code, std::move(detail)});
}

ReadResult read_failure(int code) {
  return read_failure(code, std::strerror(code));
}

// The whole of the open file `fd`, when it is a regular file of a sensible size.
ReadResult read_open(int fd, const struct stat& st) {
  auto too_large = [&] { return read_failure(EFBIG, fmt::format("larger than {} MiB", kMaxReadSize >> 20)); };
  if (S_ISDIR(st.st_mode)) return read_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return read_failure(EINVAL, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxReadSize) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(errno);
    }
    if (n == 0) return out;
    // The size seen at the start binds nothing: the file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kMaxReadSize) return too_large();
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

tl::expected<std::string, ReadFileError> read_file(const fs::path& path) {
  // Without O_NONBLOCK, opening a pipe waits for a writer; O_NOCTTY keeps a terminal at the name
  // from becoming the process's own. Neither changes how a regular file reads.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return read_failure(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return read_failure(errno);
  return read_open(file.fd, st);
}

tl::expected<std::string, ReadFileError> read_own_file_at(int dir, const std::string& name) {
  Descriptor file{::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    return err == ELOOP ? read_failure(ELOOP, "it is a link") : read_failure(err);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return read_failure(errno);
  // The rule of what the Hub keeps for the user alone: no one else, root included.
  if (!owned_by_user(st.st_uid)) return read_failure(EPERM, "it belongs to another account");
  return read_open(file.fd, st);
}

}  // namespace hub::support
