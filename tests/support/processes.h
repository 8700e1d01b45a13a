#pragma once

// Child processes in tests: a process id that belongs to no process, work done as an
// unprivileged user (the tests run as root, for whom permissions never hold), and a child that
// is stopped at a chosen point and killed there.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace hub::test {

// A process id that no process has: a child's, after it has ended.
inline pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

inline constexpr uid_t kUnprivileged = 65534;

// Runs `body` in a child process as the user `uid` (and group of the same number, or `gid`), so
// that permissions hold as they do for a user; answers the child's exit status (100 when it could
// not drop privileges, 200 when it did not exit normally, 201 when the body threw).
inline int as_user(uid_t uid, const std::function<int()>& body, std::optional<gid_t> gid = std::nullopt) {
  const gid_t group = gid.value_or(static_cast<gid_t>(uid));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(100);
    }
    // Nothing may leave the child but its exit: an exception would go on running the tests there.
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(201);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// What `body` answers when run as the user `uid` (see as_user), carried back through a pipe; the
// child's exit status when it could not answer. Whatever the body sets in its process ends there.
// For short answers: the child writes the whole answer before the pipe is read.
inline std::string answer_as_user(uid_t uid, const std::function<std::string()>& body) {
  int answer[2];
  if (::pipe(answer) != 0) return "no pipe";
  const int status = as_user(uid, [&] {
    const std::string text = body();
    return ::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ::close(answer[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  return status == 0 ? text : "exit status " + std::to_string(status);
}

// The same as the unprivileged user 65534.
inline int as_unprivileged_user(const std::function<int()>& body) {
  return as_user(kUnprivileged, body);
}

// A child process that holds an exclusive flock on `path` (opened for writing, as a network file
// system needs it) for as long as this object lives, as a running install holds its journal's. It
// ends with the test's process too, should that end without its destructor (a test's watchdog
// ends the process at once): left behind, it would hold the lock and the test's output for good.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    held_ = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Gives `top` and everything below it to `uid`, links themselves included.
inline bool chown_tree(const std::filesystem::path& top, uid_t uid, gid_t gid) {
  if (::lchown(top.c_str(), uid, gid) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) return false;
  }
  return true;
}

// Waits until `path` exists or `limit` has passed; true when it exists.
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until no process has the id `pid` (it may be a grandchild, which is never reaped here)
// or `limit` has passed; true when it is gone.
inline bool wait_until_gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process running `body`, killed with SIGKILL once the file `stopped` exists, as the body
// makes it where it should be stopped. Answers false when the child never got there (it ended,
// or the file did not come within a minute); the child is gone either way.
inline bool kill_when_stopped(const std::function<void()>& body, const std::filesystem::path& stopped) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool reached = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(stopped)) {
      reached = true;
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return reached;
}

}  // namespace hub::test
