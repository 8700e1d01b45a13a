#include "install/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "install/factory.h"
#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "install/names.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/file_tree.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::MissingFolders;
using detail::path_text;

constexpr std::string_view kWorkspacePrefix = "open-";
constexpr std::string_view kSetAsideSuffix = ".unusable";

using Reached = std::map<size_t, FileId>;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().native());
  }
  return out;
}

// What lies at `name` in `dir`, never following a link.
std::optional<struct stat> look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Whether `name` in `dir` is the copy the work noted for target `index` when it reached it.
bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index) {
  const auto noted = reached.find(index);
  if (noted == reached.end()) return false;
  const auto st = look_at(dir, name);
  return st && file_id(*st) == noted->second;
}

// Puts what waited aside at `aside` back at `name`, unless something else took the name since:
// then the aside copy stays where it is, and the log says where.
void put_back(int dir, const std::string& aside, const std::string& name, const fs::path& shown) {
  if (!look_at(dir, aside)) return;
  if (const int err = detail::rename_no_replace(dir, aside, dir, name); err != 0) {
    support::log_hub(fmt::format("{} could not be put back at its name ({}); it was kept as {}.", path_text(shown),
                                 detail::fault_text(err), aside));
  }
}

// The folder `path` as placements reach it; none, with a line in the log, when it cannot be.
std::optional<support::UniqueFd> open_for_recovery(const fs::path& path, detail::Links links) {
  auto opened = detail::open_trusted(path, MissingFolders::fail, links);
  if (opened) return std::move(*opened);
  if (opened.error().err != ENOENT) {
    support::log_hub(fmt::format("{} could not be opened to finish an install ({}); it was left as it is.",
                                 path_text(opened.error().at), detail::fault_text(opened.error().err)));
  }
  return std::nullopt;
}

// --- plug-ins ---------------------------------------------------------------------------------

// Calls `visit(folder, bundle, index)` for each bundle whose folder can be reached, last first.
template <typename Visit>
void for_each_bundle(const JournalEntry& entry, Visit&& visit) {
  for (size_t i = entry.bundles.size(); i-- > 0;) {
    const JournalBundle& bundle = entry.bundles[i];
    auto folder = open_for_recovery(fs::path(bundle.target).parent_path(), detail::Links::follow);
    if (folder) visit(folder->get(), bundle, i);
  }
}

// A bundle's progress line is written after the earlier copy went aside and before the new copy
// takes its name. The new copy goes where it was placed, and an earlier copy waiting aside goes
// back; an aside copy whose target is taken and was not reached is an older leftover, left alone.
void undo_plugin(const JournalEntry& entry, const Reached& reached) {
  for_each_bundle(entry, [&](int folder, const JournalBundle& bundle, size_t i) {
    (void)support::remove_tree_at(folder, names::bundle_incoming(bundle.name).c_str());
    if (holds_noted_copy(folder, bundle.name, reached, i)) (void)support::remove_tree_at(folder, bundle.name.c_str());
    if (reached.contains(i) || !look_at(folder, bundle.name)) {
      put_back(folder, names::bundle_outgoing(bundle.name), bundle.name, bundle.target);
    }
  });
}

// The new bundles are in place (or, for a removal, the bundles are on their way out): nothing
// that waits under a private name is needed any more.
void finish_plugin(const JournalEntry& entry) {
  for_each_bundle(entry, [&](int folder, const JournalBundle& bundle, size_t) {
    (void)support::remove_tree_at(folder, names::bundle_incoming(bundle.name).c_str());
    (void)support::remove_tree_at(folder, names::bundle_outgoing(bundle.name).c_str());
  });
}

// --- content ----------------------------------------------------------------------------------

// Calls `visit(folder, name, index)` for each file of the entry whose folder below the product's
// folder can still be reached without a link, last first.
template <typename Visit>
void for_each_file(const JournalEntry& entry, Visit&& visit) {
  auto destination = open_for_recovery(entry.destination, detail::Links::follow);
  if (!destination) return;
  for (size_t i = entry.files.size(); i-- > 0;) {
    const auto rel = checked_relative(entry.files[i]);
    if (!rel) continue;
    auto folder = detail::open_below(destination->get(), rel->parent_path(), MissingFolders::fail);
    if (!folder) continue;
    visit(folder->get(), rel->filename().string(), i);
  }
}

// A file's progress line is written after a recorded file it replaces went aside and before the
// new copy takes its name: the noted copy at a reached target goes, and a recorded file waiting
// aside goes back.
void undo_content(const JournalEntry& entry, const Reached& reached) {
  for_each_file(entry, [&](int folder, const std::string& name, size_t i) {
    (void)::unlinkat(folder, names::content_incoming(entry.tag, i).c_str(), 0);
    if (holds_noted_copy(folder, name, reached, i)) (void)::unlinkat(folder, name.c_str(), 0);
    put_back(folder, names::content_previous(entry.tag, i), name, fs::path(entry.destination) / entry.files[i]);
  });
}

void finish_content(const JournalEntry& entry) {
  for_each_file(entry, [&](int folder, const std::string&, size_t i) {
    (void)::unlinkat(folder, names::content_incoming(entry.tag, i).c_str(), 0);
    (void)::unlinkat(folder, names::content_previous(entry.tag, i).c_str(), 0);
  });
}

// --- the factory library ----------------------------------------------------------------------

std::optional<support::UniqueFd> factory_holder(const JournalEntry& entry) {
  return open_for_recovery(names::holder_of(entry.destination), detail::Links::refuse);
}

// The progress line is written after the old library went aside and before the new one takes
// its name: the noted library at the destination goes, and the old one comes back.
void undo_factory(const JournalEntry& entry, const Reached& reached) {
  auto holder = factory_holder(entry);
  if (!holder) return;
  const std::string name = fs::path(entry.destination).filename();
  if (holds_noted_copy(holder->get(), name, reached, 0)) (void)support::remove_tree_at(holder->get(), name.c_str());
  put_back(holder->get(), names::factory_previous(entry.tag), name, entry.destination);
  (void)support::remove_tree_at(holder->get(), names::factory_incoming(entry.tag).c_str());
}

void finish_factory(const JournalEntry& entry) {
  auto holder = factory_holder(entry);
  if (!holder) return;
  (void)support::remove_tree_at(holder->get(), names::factory_incoming(entry.tag).c_str());
  const std::string previous = names::factory_previous(entry.tag);
  if (!look_at(holder->get(), previous)) return;
  if (entry.drop_previous) {
    (void)support::remove_tree_at(holder->get(), previous.c_str());
  } else {
    factory::log_previous_kept(names::holder_of(entry.destination) / previous);
  }
}

// Only the copies the work was still making go; whatever it moved aside stays.
void drop_unfinished_copies(const JournalEntry& entry) {
  switch (entry.placement) {
    case JournalPlacement::plugin:
      for_each_bundle(entry, [&](int folder, const JournalBundle& bundle, size_t) {
        (void)support::remove_tree_at(folder, names::bundle_incoming(bundle.name).c_str());
      });
      break;
    case JournalPlacement::content:
      for_each_file(entry, [&](int folder, const std::string&, size_t i) {
        (void)::unlinkat(folder, names::content_incoming(entry.tag, i).c_str(), 0);
      });
      break;
    case JournalPlacement::factory:
      if (auto holder = factory_holder(entry)) {
        (void)support::remove_tree_at(holder->get(), names::factory_incoming(entry.tag).c_str());
      }
      break;
    case JournalPlacement::removal:
      break;
  }
}

std::string slug_text(const JournalEntry& entry) {
  return support::lossy_utf8(entry.product_slug);
}

// The manifest's record of the entry's product now; an error when the manifest cannot be read.
Result<std::optional<Installed>> recorded_now(const Services& services, const JournalEntry& entry) {
  const auto records = HUB_TRY(manifest(services.env));
  for (const auto& record : records) {
    if (record.product_slug == entry.product_slug) return std::optional<Installed>(record);
  }
  return std::optional<Installed>();
}

// Finishes or undoes one journal; false when it must stay for a later run.
bool recover(const Services& services, const JournalEntry& entry, const Reached& reached) {
  if (entry.placement == JournalPlacement::removal) {
    finish_plugin(entry);
    support::log_hub(fmt::format("An uninstall of {} was cut short; it was finished.", slug_text(entry)));
    return true;
  }
  auto now = recorded_now(services, entry);
  if (!now) {
    support::log_hub(fmt::format("An install of {} was cut short, and it cannot be finished yet: {}", slug_text(entry),
                                 now.error().message()));
    return false;
  }
  if (entry.phase == JournalPhase::placed && *now == entry.installed) {
    // Recorded already; only what waited aside is left to go.
  } else if (*now != entry.before) {
    drop_unfinished_copies(entry);
    support::log_hub(fmt::format(
        "An install of {} was cut short, and the product has been installed or removed since; that later state was "
        "kept.",
        slug_text(entry)));
    return true;
  }
  if (entry.phase == JournalPhase::placing) {
    switch (entry.placement) {
      case JournalPlacement::plugin:
        undo_plugin(entry, reached);
        break;
      case JournalPlacement::content:
        undo_content(entry, reached);
        break;
      case JournalPlacement::factory:
        undo_factory(entry, reached);
        break;
      case JournalPlacement::removal:
        break;
    }
    support::log_hub(fmt::format("An install of {} was cut short; what it had changed was undone.", slug_text(entry)));
    return true;
  }
  switch (entry.placement) {
    case JournalPlacement::plugin:
      finish_plugin(entry);
      break;
    case JournalPlacement::content:
      finish_content(entry);
      break;
    case JournalPlacement::factory:
      finish_factory(entry);
      break;
    case JournalPlacement::removal:
      break;
  }
  if (*now == entry.installed) return true;
  if (auto recorded = record(services.env, *entry.installed); !recorded) {
    support::log_hub(
        fmt::format("An install of {} was cut short after its files were placed, and it could not be "
                    "recorded yet: {}",
                    slug_text(entry), recorded.error().message()));
    return false;
  }
  support::log_hub(
      fmt::format("An install of {} was cut short after its files were placed; it was recorded.", slug_text(entry)));
  return true;
}

// A journal or progress file that the Hub cannot have written (a pipe, a device, a link) is
// moved out of the way under a name recovery never looks at again.
void set_aside(const fs::path& path, const char* what) {
  const fs::path aside = path.string() + std::string(kSetAsideSuffix);
  const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
  support::log_hub(fmt::format("The install {} {} is not a file the Hub writes; {}.", what, path_text(path),
                               moved ? fmt::format("it was moved to {}", path_text(aside)) : "it could not be moved"));
}

// The file beside `name` (which ends in `from`) whose name ends in `to` instead: a journal's
// progress file, or a progress file's journal.
fs::path beside(const fs::path& folder, const std::string& name, std::string_view from, std::string_view to) {
  return folder / (name.substr(0, name.size() - from.size()) + std::string(to));
}

enum class Lock { taken, held_elsewhere, missing, not_a_file };

// Takes the lock of a progress file, as nothing but an ended process's work may be acted on. The
// file is opened without following a link and without waiting on a pipe.
Lock take_lock(const fs::path& progress, support::UniqueFd& fd) {
  fd = support::UniqueFd(::open(progress.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.is_open()) {
    if (errno == ENOENT) return Lock::missing;
    return Lock::not_a_file;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Lock::not_a_file;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Lock::held_elsewhere;
  return Lock::taken;
}

Reached reached_in(int progress) {
  Reached out;
  if (progress < 0) return out;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::pread(progress, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > support::kMaxReadSize) break;
  }
  for (const auto& [index, id] : parse_progress(text)) out[index] = id;
  return out;
}

void recover_journals(const Services& services, const fs::path& data) {
  for (const auto& name : names_in(data)) {
    if (!support::leftover_owner(name, kJournalPrefix, kJournalSuffix)) continue;
    const fs::path path = data / name;
    const fs::path progress = beside(data, name, kJournalSuffix, kProgressSuffix);
    support::UniqueFd lock;
    const Lock state = take_lock(progress, lock);
    if (state == Lock::held_elsewhere) continue;
    if (state == Lock::not_a_file) {
      lock = support::UniqueFd();
      set_aside(progress, "progress file");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // finished meanwhile
    if (!S_ISREG(st.st_mode)) {
      set_aside(path, "journal");
      continue;
    }
    auto text = support::read_file(path);
    if (!text) continue;
    auto entry = parse_journal(*text);
    if (!entry) {
      // Not written by this program as it is; nothing in it can be trusted to act on.
      support::log_hub(fmt::format("The install journal {} could not be read ({}); it was removed.", path_text(path),
                                   entry.error()));
    } else if (!recover(services, *entry, reached_in(lock.get()))) {
      continue;
    }
    (void)::unlink(path.c_str());
    if (state == Lock::taken) (void)::unlink(progress.c_str());
  }
  // Progress files whose journal was never written, or is gone.
  for (const auto& name : names_in(data)) {
    if (!support::leftover_owner(name, kJournalPrefix, kProgressSuffix)) continue;
    const fs::path path = data / name;
    const fs::path journal = beside(data, name, kProgressSuffix, kJournalSuffix);
    support::UniqueFd lock;
    switch (take_lock(path, lock)) {
      case Lock::taken: {
        struct stat st {};
        if (::lstat(journal.c_str(), &st) != 0) (void)::unlink(path.c_str());
        break;
      }
      case Lock::not_a_file:
        lock = support::UniqueFd();
        set_aside(path, "progress file");
        break;
      case Lock::held_elsewhere:
      case Lock::missing:
        break;
    }
  }
}

// Whether the leftovers of `pid` may be taken away: its process has ended, or it is this process,
// whose installs all run under the install lock that the caller holds.
bool ended_or_ours(pid_t pid) {
  return pid == ::getpid() || !support::process_lives(pid);
}

void remove_stale_workspaces(const platform::Environment& env) {
  auto cache = settings::cache_dir(env);
  if (!cache) return;
  const fs::path root = *cache / "package-workspaces";
  // Only a real folder is ours to clean; a link there is never followed (and is refused by every
  // install anyway).
  support::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return;
  for (const auto& name : names_in(root)) {
    const auto pid = support::leftover_owner(name, kWorkspacePrefix);
    if (pid && ended_or_ours(*pid)) (void)support::remove_tree_at(folder.get(), name.c_str());
  }
}

}  // namespace

void recover_interrupted(const Services& services) {
  // Nothing is created here: without a data folder there is no journal either.
  if (auto data = settings::data_dir_path(services.env)) recover_journals(services, *data);
  remove_stale_workspaces(services.env);
}

void recover_at_start(InstallLock& lock, const Services& services) {
  try {
    auto guard = lock.acquire();
    if (!guard) return;
    recover_interrupted(services);
  } catch (const std::exception& e) {
    support::log_hub(fmt::format("could not recover interrupted installs: {}", e.what()));
  }
}

}  // namespace hub::install
