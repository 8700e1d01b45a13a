#include "trust/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/random.h"
#include "trust/folders.h"
#include "trust/owners.h"

namespace hub::trust {

namespace {

// Why the entry `st` at a lock file's name can never be a lock file the Hub made, whoever holds
// it; none when it can.
std::optional<std::string_view> never_a_lock_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a file the Hub writes";
  if (!private_owner(st.st_uid)) return "belongs to another account";
  return std::nullopt;
}

enum class Hold { taken, held, failed };

// Takes the lock `how` (LOCK_EX, or LOCK_SH for a probe) on `fd`, waiting until `deadline` while
// someone else holds it. On failed, errno says why.
Hold hold(int fd, int how, std::chrono::steady_clock::time_point deadline) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Hold::failed;
    if (std::chrono::steady_clock::now() >= deadline) return Hold::held;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Hold::taken;
}

// Tries the first name, then random ones: an earlier set-aside entry at the first name is kept,
// and a second random name taken as well is next to impossible.
int move_aside(const Aside& aside, std::string& to) {
  const int into = aside.into >= 0 ? aside.into : aside.dir;
  const std::string stem = aside.stem.empty() ? aside.name : aside.stem;
  to = aside_name(stem);
  int err = rename_no_replace(aside.dir, aside.name, into, to);
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    to = fmt::format("{}-{:016x}", aside_name(stem), support::unguessable_bits());
    err = rename_no_replace(aside.dir, aside.name, into, to);
  }
  return err;
}

}  // namespace

std::string aside_name(std::string_view stem) {
  return fmt::format("{}.unusable", stem);
}

int set_aside(const Aside& aside, std::string_view label, std::string_view why) {
  std::string to;
  const int err = move_aside(aside, to);
  support::log_hub(fmt::format("The {} {} {}; {}.", label, aside.shown.empty() ? aside.name : aside.shown, why,
                               err == 0 ? fmt::format("it was moved to {}", to)
                                        : fmt::format("it could not be moved ({})", std::strerror(err))));
  return err;
}

std::string LockFault::text() const {
  switch (step) {
    case Step::look:
    case Step::open:
    case Step::lock:
      return std::strerror(err);
    case Step::set_aside:
      return fmt::format("it {}, and it could not be moved aside ({})", why, std::strerror(err));
    case Step::kept_coming:
      return "something else kept taking its name";
    case Step::kept_changing:
      return "it kept changing";
  }
  return {};
}

namespace {

using Taken = tl::expected<TakenLock, LockFault>;

// One take of a lock file by the rules of the header. Each step answers the take's outcome, or none
// when the name is to be looked at again.
class Taker {
 public:
  Taker(const LockPlace& place, const LockRules& rules)
      : place_(place),
        rules_(rules),
        dir_(place.at.dir),
        name_(place.at.name.c_str()),
        deadline_(std::chrono::steady_clock::now() + rules.wait) {}

  Taken take() {
    // What is set aside or given its write permission back is looked at again: another of the
    // user's programs may put something else there meanwhile, but not for ever. A name that leads
    // to another file once the lock is taken (its holder removed it as it let go) is taken again,
    // as often as that can happen in a row.
    while (remedies_ < 16 && changes_ < 100) {
      if (auto answer = try_once()) return std::move(*answer);
    }
    return fault(remedies_ >= 16 ? LockFault::Step::kept_coming : LockFault::Step::kept_changing, 0);
  }

 private:
  static Taken fault(LockFault::Step step, int err) { return tl::unexpected(LockFault{step, err, {}}); }
  static Taken answer(LockState state) { return TakenLock{state, {}, {}}; }

  std::optional<Taken> try_once() {
    using Step = LockFault::Step;
    // Never through a link, and never waiting on a pipe for a writer.
    const int create = rules_.missing == LockRules::Missing::make ? O_CREAT : 0;
    support::UniqueFd fd(::openat(dir_, name_, O_RDWR | create | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    const int err = fd.is_open() ? 0 : errno;
    // What could not be opened is looked at all the same, so that another account's file, which
    // the user may not open for writing, is told from a file that cannot be opened now.
    struct stat st {};
    const bool looked =
        fd.is_open() ? ::fstat(fd.get(), &st) == 0 : ::fstatat(dir_, name_, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked) {
      const int missing = fd.is_open() ? errno : err;
      if (missing != ENOENT) return fault(Step::look, missing);
      if (rules_.missing == LockRules::Missing::answer) return answer(LockState::missing);
      return again();  // gone meanwhile: made afresh
    }
    if (const auto why = never_a_lock_file(st)) return unusable(fd, *why);
    if (!fd.is_open()) return err == EACCES ? give_write_back(err) : fault(Step::open, err);
    if (auto refused = lock(fd.get(), LOCK_EX)) return refused;
    // Looked at again now that it is held: the names it has are known only now.
    if (::fstat(fd.get(), &st) != 0) return fault(Step::look, errno);
    if (!support::still_named(dir_, place_.at.name, fd.get())) return again();
    if (st.st_nlink != 1 && rules_.unusable == LockRules::Unusable::set_aside) {
      return unusable(fd, "has more than one name");
    }
    return TakenLock{LockState::taken, std::move(fd), {}};
  }

  // The entry at the name, open as `fd` when it could be opened, cannot be the lock file: it is
  // set aside, or answered, only while the name still leads to it. The file looked at through its
  // descriptor may have gone meanwhile, and its name may lead to a file that another Hub holds now.
  std::optional<Taken> unusable(const support::UniqueFd& fd, std::string_view why) {
    if (fd.is_open() && !support::still_named(dir_, place_.at.name, fd.get())) return again();
    if (rules_.unusable == LockRules::Unusable::answer) return TakenLock{LockState::unusable, {}, std::string(why)};
    if (const int failed = set_aside(place_.at, place_.label, why); failed != 0 && failed != ENOENT) {
      return tl::unexpected(LockFault{LockFault::Step::set_aside, failed, std::string(why)});
    }
    ++remedies_;
    return std::nullopt;
  }

  // A file of the user's at the name that the user may not open for writing (`err`). Opened for
  // reading, under a shared lock, it tells whether someone holds it; only when no one does is its
  // owner's write permission given back. Where that permission is there already (an access list, a
  // flag that forbids writing), it is not the Hub's to change, and neither is a file its owner may
  // not read either, of which no one can tell whether it is held.
  std::optional<Taken> give_write_back(int err) {
    using Step = LockFault::Step;
    support::UniqueFd probe(::openat(dir_, name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe.is_open()) return errno == EACCES ? fault(Step::open, err) : again();
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0) return fault(Step::look, errno);
    if (never_a_lock_file(st)) return again();
    if (auto refused = lock(probe.get(), LOCK_SH)) return refused;
    if (!support::still_named(dir_, place_.at.name, probe.get())) return again();
    if ((st.st_mode & S_IWUSR) != 0 || ::fchmod(probe.get(), (st.st_mode & 07777) | S_IWUSR) != 0) {
      return fault(Step::open, err);
    }
    support::log_hub(
        fmt::format("The {} {} could not be opened for writing; its owner's write permission was given back.",
                    place_.label, place_.at.shown.empty() ? place_.at.name : place_.at.shown));
    ++remedies_;
    return std::nullopt;
  }

  // Takes the lock `how` on `fd` (see hold): none once it is taken, the take's answer otherwise.
  std::optional<Taken> lock(int fd, int how) const {
    switch (hold(fd, how, deadline_)) {
      case Hold::held:
        return answer(LockState::held);
      case Hold::failed:
        return fault(LockFault::Step::lock, errno);
      case Hold::taken:
        break;
    }
    return std::nullopt;
  }

  std::optional<Taken> again() {
    ++changes_;
    return std::nullopt;
  }

  const LockPlace& place_;
  const LockRules& rules_;
  const int dir_;
  const char* name_;
  const std::chrono::steady_clock::time_point deadline_;
  int remedies_ = 0;
  int changes_ = 0;
};

}  // namespace

tl::expected<TakenLock, LockFault> take_lock_file(const LockPlace& place, const LockRules& rules) {
  return Taker(place, rules).take();
}

}  // namespace hub::trust
