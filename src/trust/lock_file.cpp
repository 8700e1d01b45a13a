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

// Why the entry `st` at a lock file's name is not a lock file the Hub made; none when it is one.
std::optional<std::string_view> unusable_because(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a file the Hub writes";
  if (!private_owner(st.st_uid)) return "belongs to another account";
  if (st.st_nlink != 1) return "has more than one name";
  return std::nullopt;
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

tl::expected<TakenLock, LockFault> take_lock_file(const LockPlace& place, const LockRules& rules) {
  using Step = LockFault::Step;
  auto fault = [](Step step, int err) { return tl::unexpected(LockFault{step, err, {}}); };
  const int dir = place.at.dir;
  const char* name = place.at.name.c_str();
  const auto deadline = std::chrono::steady_clock::now() + rules.wait;
  // What is set aside is looked at again: another of the user's programs may put something else
  // there meanwhile, but not for ever. A name that leads to another file once the lock is taken
  // (its holder removed it as it let go) is taken again, as often as that can happen in a row.
  int set_asides = 0;
  int changes = 0;
  while (set_asides < 16 && changes < 100) {
    // Never through a link, and never waiting on a pipe for a writer.
    const int create = rules.missing == LockRules::Missing::make ? O_CREAT : 0;
    support::UniqueFd fd(::openat(dir, name, O_RDWR | create | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    const int err = fd.is_open() ? 0 : errno;
    // What could not be opened is looked at all the same, so that another account's file, which
    // the user may not open for writing, is told from a file that cannot be opened now.
    struct stat st {};
    const bool looked =
        fd.is_open() ? ::fstat(fd.get(), &st) == 0 : ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked) {
      const int missing = fd.is_open() ? errno : err;
      if (missing != ENOENT) return fault(Step::look, missing);
      if (rules.missing == LockRules::Missing::answer) return TakenLock{LockState::missing, {}};
      ++changes;  // gone meanwhile: made afresh
      continue;
    }
    if (const auto why = unusable_because(st)) {
      // The file looked at through its descriptor may have gone meanwhile (with no name left, it
      // would count as having another), and its name may lead to a file that another Hub holds
      // now: an entry is set aside only while the name still leads to it.
      if (fd.is_open() && !support::still_named(dir, place.at.name, fd.get())) {
        ++changes;
        continue;
      }
      if (const int failed = set_aside(place.at, place.label, *why); failed != 0 && failed != ENOENT) {
        return tl::unexpected(LockFault{Step::set_aside, failed, std::string(*why)});
      }
      ++set_asides;
      continue;
    }
    if (!fd.is_open()) return fault(Step::open, err);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return fault(Step::lock, errno);
      if (std::chrono::steady_clock::now() >= deadline) return TakenLock{LockState::held, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (support::still_named(dir, place.at.name, fd.get())) return TakenLock{LockState::taken, std::move(fd)};
    ++changes;
  }
  return fault(set_asides >= 16 ? Step::kept_coming : Step::kept_changing, 0);
}

}  // namespace hub::trust
