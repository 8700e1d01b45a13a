/*
 * Runs external tools as child processes and judges an installer package from what two of them
 * print. run_program builds a Launch before forking. The child sends its output into two pipes and
 * any start failure into a third, close-on-exec pipe. The parent reads that report first, then
 * drains both outputs until a deadline, and kills the child's process group if the deadline
 * passes. verify_installer runs spctl and then pkgutil through run and hands both texts to
 * classify_macos_installer, which checks the team identifier in pkgutil's leaf certificate, and in
 * spctl's origin line when there is one, against the expected team.
 */
#include "verify/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "support/log.h"
#include "support/text.h"

// The process's environment, passed unchanged to execve in the child.
extern char** environ;

namespace hub::verify {
namespace {

// Used when the assessment text has no source= line to quote.
constexpr std::string_view kNotTrustedReason = "it is not signed by a developer macOS trusts";

// Turns an errno value into the system's message for it; every string failure of run_program is
// built this way.
std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Lines split at line feeds; a carriage return before a line feed belongs to the break, and a
// last line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // Empty text gives no lines, and a trailing line feed adds no empty last line: "a\n" gives just
  // "a".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // A carriage return is dropped only directly before a line feed: "a\r\nb\r" gives "a" and
    // "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

HubError untrusted(std::string message) {
  return HubError::make(ErrorKind::untrusted, std::move(message));
}

// The reason an assessment gave for refusing a file.
std::string refusal_reason(std::string_view spctl_text) {
  static constexpr std::string_view kSource = "source=";
  for (auto line : lines_of(spctl_text)) {
    auto trimmed = support::trim_unicode(line);
    // The first trimmed line that starts with source= decides; every leading copy of the prefix is
    // stripped, so "source=source=X" gives "X".
    if (!trimmed.starts_with(kSource)) continue;
    while (trimmed.starts_with(kSource)) trimmed.remove_prefix(kSource.size());
    return std::string(trimmed);
  }
  // Used when no line matches, which includes empty text.
  return std::string(kNotTrustedReason);
}

// Owns both ends of one close-on-exec pipe and closes whichever ends are still open when
// destroyed. When pipe2 fails, both ends stay -1 and error() holds the errno.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these ends out of the program. When the exec succeeds, the report pipe
    // closes, and that is how the parent learns the start worked.
    if (::pipe2(fds_, O_CLOEXEC) != 0) error_ = errno;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int error() const { return error_; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  // Setting the descriptor to -1 turns a second close into a no-op, so the parent can close write
  // ends early and the destructor still runs.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
  int error_ = 0;
};

// Reads both pipes to their end, or until `deadline`, whichever comes first. Polling both keeps a
// child that fills one pipe while we wait on the other from blocking forever. Answers 0, an error
// number, or ETIMEDOUT when the deadline passed with a pipe still open.
int drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err,
          std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{out_pipe.read_end(), POLLIN, 0}, pollfd{err_pipe.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer{};
  // Counts the pipes still open. A pipe leaves the set on end of file or on a read error other
  // than EINTR or EAGAIN.
  int open_count = 2;
  while (open_count > 0) {
    // Rounded up, so a deadline 0.3 ms away still gets a 1 ms poll instead of an immediate
    // timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    // poll takes an int, so each wait is capped at 60 seconds; the loop then works out the time
    // left again.
    const int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0) {
      // An interrupted poll is retried with the remaining time recomputed.
      if (errno == EINTR) continue;
      return errno;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // revents can also be POLLHUP or POLLERR; the read that follows then returns 0 or fails,
      // which closes that slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  // Reached only when both pipes reached end of file or failed to read.
  return 0;
}

// Everything the child needs, prepared before the fork: after it only calls that are safe in a
// child of a threaded process may run.
struct Launch {
  std::string path;
  // argv points into these strings, so the strings must outlive argv and must not change size once
  // argv is built.
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  int out = -1;
  int err = -1;
  int report = -1;  // the child writes its errno here when it cannot start the program
  // The child compares this pid with getppid, which catches a parent that died before
  // PR_SET_PDEATHSIG was set.
  pid_t parent = 0;
  // The child clears the close-on-exec mark on these descriptors, so the program inherits them at
  // the same numbers.
  std::vector<int> inherit;
  // An open folder descriptor to fchdir into; -1 keeps the current folder.
  int working_folder = -1;
};

// The program as execve takes it: a name without a slash is looked up in PATH, as a shell would.
std::string resolved_program(const std::filesystem::path& program) {
  const std::string name = program.native();
  // An empty name, or one containing a slash, goes to execve unchanged.
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // Without PATH, the search tries /usr/bin and then /bin.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current folder, so "/usr/bin::/bin" also tries "./name".
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // When no entry holds an executable file, the bare name is returned for execve; any failure
    // there reaches the parent through the report pipe.
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs only in the forked child and never returns: it either becomes the program through execve or
// writes an errno to the report pipe and exits with status 127.
[[noreturn]] void start_child(const Launch& launch) {
  // Dies with the thread that started it (which waits for it), and so with the Hub.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launch.parent) ::_exit(127);
  // A group of its own, so that a time-out stops whatever it started too.
  (void)::setpgid(0, 0);
  // The signal mask survives fork and exec, so it is cleared here, and SIGPIPE goes back to its
  // default action.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  int error = 0;
  // Standard input is /dev/null, so the program sees end of input at once. This descriptor is
  // close-on-exec, but its dup2 copy on 0 is not.
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(launch.out, STDOUT_FILENO) < 0 ||
      ::dup2(launch.err, STDERR_FILENO) < 0) {
    error = errno;
  } else if (launch.working_folder >= 0 && ::fchdir(launch.working_folder) != 0) {
    error = errno;
  } else {
    // Only the child's copies lose their close-on-exec mark; the Hub's own stay as they are.
    for (const int fd : launch.inherit) {
      // After the first failure no more descriptors are touched, and that errno is kept.
      if (error == 0 && ::fcntl(fd, F_SETFD, 0) != 0) error = errno;
    }
  }
  if (error == 0) {
    ::execve(launch.path.c_str(), launch.argv.data(), environ);
    // execve returns only when it fails.
    error = errno;
  }
  // The parent expects exactly sizeof(int) bytes. The write is retried only when it was
  // interrupted.
  while (::write(launch.report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The errno the child reported, or 0 once the program started (the report pipe closed on exec).
int start_error(int report) {
  int error = 0;
  size_t got = 0;
  // Blocks until the child writes an errno or the write end closes, which happens on a successful
  // exec or when the child exits.
  while (got < sizeof error) {
    const ssize_t n = ::read(report, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A short read, such as end of file after zero bytes, means the program started.
  return got == sizeof error ? error : 0;
}

}  // namespace

// Whole minutes take precedence: 1800000 ms gives "30 minutes", 90000 ms gives "90 seconds", 1500
// ms gives "1.5 seconds".
std::string time_limit_text(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds, std::chrono::minutes, std::chrono::seconds;
  auto counted = [](auto count, std::string_view unit) {
    return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
  };
  // The positive check keeps zero out of the minutes branch, so 0 ms reads "0 seconds".
  if (limit.count() > 0 && limit % minutes(1) == milliseconds(0)) {
    return counted(std::chrono::duration_cast<minutes>(limit).count(), "minute");
  }
  if (limit % seconds(1) == milliseconds(0))
    return counted(std::chrono::duration_cast<seconds>(limit).count(), "second");
  return fmt::format("{:g} seconds", std::chrono::duration<double>(limit).count());
}

std::string quoted_program(const std::filesystem::path& program) {
  return support::escaped(program.native(), support::ControlEscape::braced, true);
}

tl::expected<RunOutput, std::string> run_program(const Command& command) {
  // All three pipes exist before the fork. Their destructors close whatever ends remain on every
  // return path.
  Pipe out_pipe, err_pipe, report_pipe;
  for (const Pipe* pipe : {&out_pipe, &err_pipe, &report_pipe}) {
    if (pipe->error() != 0) return tl::unexpected(os_error(pipe->error()));
  }
  Launch launch;
  launch.path = resolved_program(command.program);
  // argv[0] is the program as given, not the resolved path.
  launch.argv_storage.push_back(command.program.string());
  launch.argv_storage.insert(launch.argv_storage.end(), command.args.begin(), command.args.end());
  // argv is filled only once argv_storage is complete, so no reallocation can move the strings it
  // points to.
  for (auto& arg : launch.argv_storage) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  launch.out = out_pipe.write_end();
  launch.err = err_pipe.write_end();
  launch.report = report_pipe.write_end();
  launch.parent = ::getpid();
  launch.inherit = command.inherit;
  launch.working_folder = command.working_folder;

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(os_error(errno));
  // start_child never returns, so everything below runs only in the parent.
  if (pid == 0) start_child(launch);
  // The parent's write ends must close, or the read ends never reach end of file and drain would
  // wait until the deadline.
  out_pipe.close_write();
  err_pipe.close_write();
  report_pipe.close_write();

  // Retries waitpid on EINTR. Any other failure gives an empty optional and leaves errno set for
  // the caller's message.
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::optional<int>();
    }
    return std::optional<int>(status);
  };
  // Checked before draining. A failed start carries the child's errno, and the child is reaped so
  // no zombie is left.
  if (const int error = start_error(report_pipe.read_end()); error != 0) {
    (void)reap();
    return tl::unexpected(os_error(error));
  }

  std::string out, err;
  // The time limit counts from here, after the program has started.
  const auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  int drain_error = drain(out_pipe, err_pipe, out, err, deadline);
  const bool timed_out = drain_error == ETIMEDOUT;
  // The negative pid kills the process group that the child created with setpgid. The second kill
  // reaches the child itself even if setpgid failed.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    support::log_hub(fmt::format("{} did not finish within {:g} seconds and was stopped.",
                                 quoted_program(command.program),
                                 std::chrono::duration<double>(command.time_limit).count()));
    // Whatever it had written before still counts; the pipes close with the killed group.
    drain_error = drain(out_pipe, err_pipe, out, err, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // A second timeout is not an error: what was read is kept, and the run is still reported as
    // timed out.
    if (drain_error == ETIMEDOUT) drain_error = 0;
  }
  const auto status = reap();
  if (!status) return tl::unexpected(os_error(errno));
  // A drain failure is reported only after the child has been reaped.
  if (drain_error != 0) return tl::unexpected(os_error(drain_error));

  RunOutput result;
  result.out = support::lossy_utf8(out);
  result.err = support::lossy_utf8(err);
  // The line feed is always there, so two empty streams give "\n".
  result.text = result.out + "\n" + result.err;
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  result.timed_out = timed_out;
  // A signal leaves exit_code empty, and an empty optional never equals 0, so a killed program is
  // never a success.
  result.success = !timed_out && result.exit_code == 0;
  return result;
}

// Wraps run_program's string failure in an internal HubError that names the quoted program.
Result<RunOutput> run(const Command& command) {
  auto ran = run_program(command);
  if (!ran) {
    return fail(HubError::internal(fmt::format("could not run {}: {}", quoted_program(command.program), ran.error())));
  }
  return std::move(*ran);
}

Result<Verified> verify_installer(const platform::ToolPaths& tools, const HeldFile& package,
                                  std::string_view expected_team_id, std::chrono::milliseconds time_limit) {
  // When the Hub holds the package open, both tools inherit that descriptor, so the path reaches
  // the very file the Hub opened.
  std::vector<int> inherit;
  if (package.fd >= 0) inherit.push_back(package.fd);
  // A tool stopped at its time limit has judged nothing: that is no refusal, and the file is not
  // to blame for it.
  auto stopped = [&] {
    return fail(HubError::make(
        ErrorKind::internal,
        fmt::format("The check of this file did not finish within {}, so it was stopped. The file was kept; try again.",
                    time_limit_text(time_limit))));
  };
  const std::string path = package.path.string();
  auto assessment =
      HUB_TRY(run(Command{tools.spctl,
                          {"--assess", "--type", "install", "--verbose=4", "--ignore-cache", "--no-cache", path},
                          time_limit,
                          inherit}));
  // Checked before success, because a killed tool also has success false and must not read as a
  // refusal.
  if (assessment.timed_out) return stopped();
  if (!assessment.success) {
    return fail(untrusted(fmt::format(
        "macOS refused this file: {}. It was deleted. This is not something to retry \u2014 please contact support.",
        refusal_reason(assessment.text))));
  }
  // pkgutil runs only after spctl has accepted the file.
  auto signature = HUB_TRY(run(Command{tools.pkgutil, {"--check-signature", path}, time_limit, inherit}));
  if (signature.timed_out) return stopped();
  if (!signature.success) return fail(untrusted("The installer's signature could not be read."));
  return classify_macos_installer(assessment.text, signature.text, expected_team_id);
}

Result<Verified> classify_macos_installer(std::string_view spctl_text, std::string_view pkgutil_text,
                                          std::string_view expected_team_id) {
  static constexpr std::string_view kChainUnreadable = "The installer's certificate chain could not be read.";
  auto leaf = leaf_identity(pkgutil_text);
  // A missing leaf and a leaf without a well-formed team identifier both count as an unreadable
  // chain.
  if (!leaf) return fail(untrusted(std::string(kChainUnreadable)));
  auto team = team_id_in(*leaf);
  if (!team) return fail(untrusted(std::string(kChainUnreadable)));
  // Compared exactly: any difference in case or length refuses the file.
  if (*team != expected_team_id) {
    return fail(untrusted(
        fmt::format("This file is signed by someone else ({}). It was deleted and has not been installed.", *team)));
  }
  auto origin = value_after(spctl_text, "origin=");
  // Without an origin= line, pkgutil's leaf alone decides, and it is returned as the origin.
  if (!origin) return Verified{*team, *leaf};
  auto origin_team = team_id_in(*origin);
  if (!origin_team) return fail(untrusted("The file is signed, but the signing identity could not be read."));
  if (*origin_team != *team) {
    return fail(untrusted(fmt::format(
        "macOS and the installer certificate disagree about who signed this file ({} versus {}). It was deleted and "
        "has not been installed.",
        *origin_team, *team)));
  }
  return Verified{*team, *origin};
}

std::optional<std::string> value_after(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    auto trimmed = support::trim_unicode(line);
    // Matches on the trimmed line, then trims the rest again: "  origin= X (ABCDE12345)" with key
    // "origin=" gives "X (ABCDE12345)". An empty key matches the first line.
    if (trimmed.starts_with(key)) return std::string(support::trim_unicode(trimmed.substr(key.size())));
  }
  return std::nullopt;
}

std::optional<std::string> leaf_identity(std::string_view text) {
  auto lines = lines_of(text);
  size_t i = 0;
  while (i < lines.size() && !support::trim_unicode(lines[i]).starts_with("Certificate Chain:")) ++i;
  if (i == lines.size()) return std::nullopt;
  for (++i; i < lines.size(); ++i) {
    auto trimmed = support::trim_unicode(lines[i]);
    if (trimmed.empty()) continue;
    // The first non-blank line after the heading must begin with "1."; anything else, such as a
    // "2." entry, gives none.
    if (!trimmed.starts_with("1.")) return std::nullopt;
    // Drops "1.", so "1. Developer ID Installer: Name (ABCDE12345)" gives "Developer ID Installer:
    // Name (ABCDE12345)".
    auto identity = support::trim_unicode(trimmed.substr(2));
    if (identity.empty()) return std::nullopt;
    return std::string(identity);
  }
  return std::nullopt;
}

std::optional<std::string> team_id_in(std::string_view identity) {
  auto text = support::trim_unicode(identity);
  while (!text.empty() && (text.back() == '.' || text.back() == ',')) text.remove_suffix(1);
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Searching backwards from the last close means the last pair wins: "A (X) (ABCDE12345)" gives
  // ABCDE12345.
  auto open = text.rfind('(', close);
  if (open == std::string_view::npos) return std::nullopt;
  auto inside = text.substr(open + 1, close - open - 1);
  // Exactly ten characters, each a digit or an uppercase ASCII letter; a lowercase letter refuses
  // the identity.
  if (inside.size() != 10) return std::nullopt;
  for (char c : inside) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return std::string(inside);
}

}  // namespace hub::verify
