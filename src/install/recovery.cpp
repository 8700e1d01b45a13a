#include "install/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "install/content.h"
#include "install/factory.h"
#include "install/files.h"
#include "install/lock_files.h"
#include "install/names.h"
#include "install/plugins.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/durable.h"
#include "support/file_tree.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"
#include "trust/lock_file.h"
#include "trust/owners.h"

namespace hub::install {

namespace fs = std::filesystem;

Completion undo(const Work& work) {
  switch (work.entry.placement) {
    case JournalPlacement::plugin:
      return undo_plugin(work);
    case JournalPlacement::content:
      return undo_content(work);
    case JournalPlacement::factory:
      return undo_factory(work);
    case JournalPlacement::removal:
      // A bundle on its way out is never brought back: the uninstall asked for it to go.
      return finish_plugin(work);
  }
  return {};
}

Completion supersede(const Work& work, const std::optional<Installed>& now, const platform::ToolPaths& tools) {
  switch (work.entry.placement) {
    case JournalPlacement::plugin:
      return supersede_plugin(work, now, tools);
    case JournalPlacement::content:
      return supersede_content(work, now);
    case JournalPlacement::factory:
      return supersede_factory(work, now);
    case JournalPlacement::removal:
      return finish_plugin(work);
  }
  return {};
}

Completion finish(const Work& work) {
  switch (work.entry.placement) {
    case JournalPlacement::plugin:
    case JournalPlacement::removal:
      return finish_plugin(work);
    case JournalPlacement::content:
      return finish_content(work);
    case JournalPlacement::factory:
      return finish_factory(work);
  }
  return {};
}

namespace {

using detail::path_text;

// The names in the open folder `dir`; as many as can be read.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  (void)support::names_in(dir, out);
  return out;
}

std::string slug_text(const JournalEntry& entry) {
  return support::lossy_utf8(entry.product_slug);
}

// The folders the work changed, opened as its placement opened them; waits, naming the first that
// cannot be reached (a drive not mounted, a folder another account can now change), until it can.
tl::expected<WorkFolders, std::string> open_work_folders(const JournalEntry& entry) {
  WorkFolders folders;
  auto open = [&](const fs::path& path, trust::Links links) -> std::optional<std::string> {
    auto opened = trust::open_folder(path, trust::MissingFolders::fail, links);
    if (!opened) {
      return fmt::format("{} cannot be reached ({})", path_text(opened.error().at),
                         trust::fault_text(opened.error().err));
    }
    folders.push_back(std::move(*opened));
    return std::nullopt;
  };
  switch (entry.placement) {
    case JournalPlacement::plugin:
    case JournalPlacement::removal:
      for (const auto& bundle : entry.bundles) {
        if (auto why = open(fs::path(bundle.target).parent_path(), trust::Links::follow)) return tl::unexpected(*why);
      }
      break;
    case JournalPlacement::content:
      if (auto why = open(entry.destination, trust::Links::follow)) return tl::unexpected(*why);
      break;
    case JournalPlacement::factory:
      if (auto why = open(names::parent_of(entry.destination), trust::Links::refuse)) return tl::unexpected(*why);
      break;
  }
  return folders;
}

// The manifest's record of the entry's product now; an error when the manifest cannot be read.
Result<std::optional<Installed>> recorded_now(const settings::DataFolder& data, const JournalEntry& entry) {
  const auto records = HUB_TRY(manifest(data));
  for (const auto& record : records) {
    if (record.product_slug == entry.product_slug) return std::optional<Installed>(record);
  }
  return std::optional<Installed>();
}

// What happened to the work, for the log.
enum class Course { undone, finished, recorded, reinstalled, uninstalled, removal };

// The targets of `work` that something holds now and that `record` (what the manifest records of
// the product now) does not name, each as the user knows it: what the work may have placed and
// nothing recorded. A target whose earlier copy went back there (`returned`) holds the user's own
// copy, not one the work may have placed. Content names its files below the product's folder;
// plug-ins and the factory library their whole paths.
std::vector<std::string> unrecorded_targets(const Work& work, const std::optional<Installed>& record,
                                            const std::vector<fs::path>& returned) {
  const JournalEntry& entry = work.entry;
  auto went_back = [&](const fs::path& target) {
    return std::find(returned.begin(), returned.end(), target) != returned.end();
  };
  std::vector<std::string> out;
  switch (entry.placement) {
    case JournalPlacement::plugin:
      for (size_t i = 0; i < entry.bundles.size() && i < work.folders.size(); ++i) {
        const JournalBundle& bundle = entry.bundles[i];
        const bool recorded = record && std::any_of(record->bundles.begin(), record->bundles.end(),
                                                    [&](const Bundle& b) { return b.path == bundle.target; });
        if (!recorded && !went_back(bundle.target) && detail::look_at(work.folders[i].get(), bundle.name)) {
          out.push_back(bundle.target);
        }
      }
      break;
    case JournalPlacement::content: {
      if (work.folders.empty()) break;
      Claimed recorded;
      if (record) {
        for (const auto& file : record->files) recorded.insert(support::normal_form(file));
      }
      for (const auto& file : entry.files) {
        const fs::path target = fs::path(entry.destination) / file;
        struct stat st {};
        if (!recorded.contains(support::normal_form(target)) && !went_back(target) &&
            ::fstatat(work.folders.front().get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          out.push_back(file);
        }
      }
      break;
    }
    case JournalPlacement::factory: {
      const bool recorded =
          record && record->kind == InstallKind::content && support::same_path(record->path, entry.destination);
      if (!recorded && !went_back(entry.destination) && !work.folders.empty() &&
          detail::look_at(work.folders.front().get(), fs::path(entry.destination).filename())) {
        out.push_back(entry.destination);
      }
      break;
    }
    case JournalPlacement::removal:
      break;
  }
  return out;
}

// What the Hub says of work whose progress file is gone: it cannot tell what the work placed from
// the user's own files, so whatever is at the work's names that `record` does not name stays, and
// the sentence names it. A few names, how many more and the folder keep it one readable line for
// an expansion of a thousand files, and still say where to look. `kept` ends the sentence that
// says what stays; `advice` follows the advice to remove what the user did not put there.
std::string left_at_names(const Work& work, const std::optional<Installed>& record, const Completion& outcome,
                          std::string_view gone, std::string_view kept, std::string_view advice) {
  constexpr size_t kNamed = 3;
  const std::vector<std::string> left = unrecorded_targets(work, record, outcome.returned);
  if (left.empty()) {
    return fmt::format("{}; nothing it may have placed is left at a name that is not recorded{}.", gone, kept);
  }
  std::vector<std::string> shown;
  for (size_t i = 0; i < left.size() && i < kNamed; ++i) shown.push_back(support::lossy_utf8(left[i]));
  if (left.size() > kNamed) shown.push_back(fmt::format("{} more files", left.size() - kNamed));
  std::string list = support::listed(shown);
  if (work.entry.placement == JournalPlacement::content) {
    list += fmt::format(" in {}", support::lossy_utf8(work.entry.destination));
  }
  const bool one = left.size() == 1;
  const std::string_view them = one ? "it" : "them";
  return fmt::format(
      "{}, so the Hub cannot tell its files from your own: {} {} left where {}, not recorded as installed{}. If you "
      "did not put {} there, remove {}{}.",
      gone, list, one ? "was" : "were", one ? "it is" : "they are", kept, them, them, advice);
}

// The clauses that say what `outcome` shows became of what work superseded by a later install
// (`course` reinstalled) or uninstall (uninstalled) had placed and set aside: the work is named
// "the cut-short install" first and "it" after. None when nothing of it was settled.
std::vector<std::string> superseded_clauses(Course course, const Completion& outcome) {
  std::vector<std::string> out;
  std::string_view who = "the cut-short install";
  auto named = [&] { return std::exchange(who, "it"); };
  const bool placed = !outcome.withdrawn.empty();
  const bool taken = !outcome.taken.empty();
  const bool back = !outcome.returned.empty();
  if (course == Course::reinstalled) {
    if (placed) out.push_back(fmt::format("what {} had placed was removed", named()));
    if (back || taken) {
      out.push_back(fmt::format(
          "what {} had set aside was {}", named(),
          back && taken ? "put back where its name was free and removed where the later install holds its name"
          : back        ? "put back where its name was free"
                        : "removed where the later install holds its name"));
    }
    return out;
  }
  if (placed || taken) {
    out.push_back(fmt::format("what {} had {} was removed{}", named(),
                              placed && taken ? "placed or set aside"
                              : placed        ? "placed"
                                              : "set aside",
                              taken ? " as the uninstall removes the product" : ""));
  }
  if (back) {
    // What the uninstall took out of a copy set aside leaves the rest of it, the user's, to go back.
    out.push_back(taken ? std::string("anything else of yours in it was put back where its name was free")
                        : fmt::format("what {} had set aside was put back where its name was free, since the "
                                      "uninstall removes none of it",
                                      named()));
  }
  return out;
}

// The line on work superseded by a later install or uninstall (`course`), the manifest recording
// `now` of the product: only what `outcome` shows, and, when the work's progress file is gone
// (`noted` false), what is left at its names because the Hub cannot tell it from the user's.
std::string superseded(const Work& work, Course course, const Completion& outcome, bool noted,
                       const std::optional<Installed>& now) {
  const bool kept_some = !outcome.kept.empty() || !outcome.left.empty();
  std::vector<std::string> clauses = superseded_clauses(course, outcome);
  if (clauses.empty() && !kept_some && noted) {
    clauses.emplace_back("nothing the cut-short install had placed or set aside was there to remove or put back");
  }
  if (course == Course::reinstalled) clauses.insert(clauses.begin(), "that later install was kept");
  std::string what = support::listed(clauses, ", and ");
  if (kept_some) what += what.empty() ? "what stays aside is said below" : "; what stays aside is said below";
  std::string line =
      fmt::format("An install of {} was cut short, and the product has been {} since{}{}.", slug_text(work.entry),
                  course == Course::reinstalled ? "installed again" : "uninstalled", what.empty() ? "" : "; ", what);
  if (noted) return line;
  return line + " " +
         left_at_names(work, now, outcome,
                       "The cut-short install's progress file, which listed what it had placed, is gone", "", "");
}

// The line that says what happened to `work`, as `outcome` says it, the manifest recording `now`
// of the product: the copies the work set aside that stay, aside or left to the user, each get a
// line of their own after it. Work whose progress file is gone (`noted` false) knows no target it
// reached.
std::string said(const Work& work, Course course, const Completion& outcome, bool noted,
                 const std::optional<Installed>& now) {
  const std::string slug = slug_text(work.entry);
  const bool kept_some = !outcome.kept.empty() || !outcome.left.empty();
  const std::string_view kept = kept_some ? "; what stays aside is said below" : "";
  switch (course) {
    case Course::undone:
      if (!noted) {
        return left_at_names(
            work, now, outcome,
            fmt::format("An install of {} was cut short, and its progress file, which listed what it had placed, is "
                        "gone",
                        slug),
            kept, fmt::format("; then install {} again", slug));
      }
      return fmt::format("An install of {} was cut short; what it had changed was undone.", slug);
    case Course::finished:
      // A first install replaced nothing, and an earlier run may have removed what it replaced.
      if (kept_some) return fmt::format("An install of {} was cut short after it was recorded; it was finished.", slug);
      if (outcome.taken.empty()) {
        return fmt::format(
            "An install of {} was cut short after it was recorded; it was finished, and no earlier copy was left to "
            "remove.",
            slug);
      }
      return fmt::format("An install of {} was cut short after it was recorded; what it had kept aside was removed.",
                         slug);
    case Course::recorded:
      return fmt::format("An install of {} was cut short after its files were placed; it was recorded.", slug);
    case Course::reinstalled:
    case Course::uninstalled:
      return superseded(work, course, outcome, noted, now);
    case Course::removal:
      return fmt::format("An uninstall of {} was cut short; it was finished.", slug);
  }
  return {};
}

// Acts on one journal of ended work; answers what it came to, or none when it must stay for a
// later run (said in the log, unless another Hub of the user's works on the product now). Every
// outcome is said in the log: one line, and one more for each copy the work set aside that stays.
// `product_held`: the caller holds the product's lock already.
std::optional<Completion> recover(const settings::DataFolder& data, const platform::ToolPaths& tools,
                                  const JournalEntry& entry, const std::optional<Reached>& noted, bool product_held) {
  const std::string what = entry.placement == JournalPlacement::removal ? "An uninstall" : "An install";
  auto waits = [&](const std::string& why) -> std::optional<Completion> {
    support::log_hub(
        fmt::format("{} of {} was cut short, and it cannot be acted on yet: {}. It will be tried again at the next "
                    "start, install or uninstall.",
                    what, slug_text(entry), why));
    return std::nullopt;
  };
  // Another Hub of the user's that works on the product now may be the one that changes what the
  // journal names; the journal waits for it to finish.
  std::optional<ProductLock> product;
  if (!product_held) {
    auto taken = ProductLock::try_take(data, entry.product_slug);
    if (!taken) return waits(taken.error().message());
    if (!*taken) return std::nullopt;
    product.emplace(std::move(**taken));
  }
  auto folders = open_work_folders(entry);
  if (!folders) return waits(folders.error());
  // Without its notes, the work is known to have reached no target.
  const Reached reached = noted.value_or(Reached{});
  const Work work{entry, reached, *folders};
  // What the manifest records of the product now, once read.
  std::optional<Installed> record_now;
  auto settled = [&](const Completion& outcome, Course course) -> std::optional<Completion> {
    if (!outcome.done()) return waits(*outcome.waits_for);
    support::log_hub(said(work, course, outcome, noted.has_value(), record_now));
    log_kept(outcome);
    return outcome;
  };
  if (entry.placement == JournalPlacement::removal) return settled(finish(work), Course::removal);

  auto now = recorded_now(data, entry);
  if (!now) return waits(now.error().message());
  record_now = *now;
  if (entry.phase == JournalPhase::placed && *now == entry.installed) return settled(finish(work), Course::finished);
  if (*now != entry.before) {
    return settled(supersede(work, *now, tools), *now ? Course::reinstalled : Course::uninstalled);
  }
  if (entry.phase == JournalPhase::placing) return settled(undo(work), Course::undone);
  // Placed, and not recorded yet: recorded first, so that the kept copies go only once the new
  // ones are what the manifest names.
  if (auto recorded = record(data, *entry.installed); !recorded) return waits(recorded.error().message());
  return settled(finish(work), Course::recorded);
}

// A journal's progress file, held: its lock taken, on a file of one name, and the notes it holds,
// read before anything else was done with it.
struct Progress {
  support::UniqueFd fd;
  std::string text;
};
enum class ProgressState { taken, held, missing, waits };

// Puts a file of one name holding `text` at `progress` in place of the file the caller holds
// there, and answers it, locked; the system's error number otherwise. The earlier file keeps its
// other names, whoever made them (a snapshot of the data folder made with hard links), and its
// content, which is that snapshot's: the work's notes are never written through another name.
tl::expected<support::UniqueFd, int> carry_over(int data, const std::string& progress, std::string_view text) {
  const std::string made = support::temporary_name_for(progress).string();
  (void)::unlinkat(data, made.c_str(), 0);
  auto fresh = support::create_locked(data, made, O_WRONLY | O_APPEND, 0600);
  if (!fresh) return tl::unexpected(fresh.error());
  int err = 0;
  for (std::string_view rest = text; err == 0 && !rest.empty();) {
    const ssize_t n = ::write(fresh->get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      err = n < 0 ? errno : EIO;
    }
  }
  // The notes are on the disk before they take the name, and the name before the work is acted on.
  if (err == 0) err = support::make_durable(fresh->get(), support::Durable::file);
  if (err == 0 && ::renameat(data, made.c_str(), data, progress.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(data, made.c_str(), 0);
    return tl::unexpected(err);
  }
  (void)support::make_durable(data, support::Durable::folder);
  return std::move(*fresh);
}

// Holds the progress file `progress` of a journal: its lock (held: the work still runs), its notes
// read whole, and, when the file has another name as well, those notes carried over to a file of
// its own first. A progress file is the work's record of the targets it reached: what is at its
// name is never set aside or replaced without its notes, and one that cannot be read makes the
// journal wait (`why` says why), since acting without the notes would take the work's copies for
// the user's files.
ProgressState hold_progress(int data, const std::string& progress, Progress& held, std::string& why) {
  // Never made here: the work makes its progress file before its journal, so one that is missing
  // means the notes are gone.
  auto taken = trust::take_lock_file(
      in_data(data, progress), trust::LockRules{trust::LockRules::Missing::answer, trust::LockRules::Unusable::answer});
  if (!taken) {
    const trust::LockFault& fault = taken.error();
    switch (fault.step) {
      case trust::LockFault::Step::look:
        why = fmt::format("its progress file cannot be looked at ({})", fault.text());
        break;
      case trust::LockFault::Step::open:
        why = fmt::format("its progress file cannot be opened ({})", fault.text());
        break;
      case trust::LockFault::Step::lock:
        why = fmt::format("its progress file cannot be locked ({})", fault.text());
        break;
      default:
        why = fmt::format("its progress file cannot be locked: {}", fault.text());
        break;
    }
    return ProgressState::waits;
  }
  switch (taken->state) {
    case trust::LockState::held:
      return ProgressState::held;
    case trust::LockState::missing:
      return ProgressState::missing;
    case trust::LockState::unusable:
      why = fmt::format(
          "its progress file {}, and without its list of what the work reached the Hub cannot tell the "
          "work's files from yours",
          taken->why);
      return ProgressState::waits;
    case trust::LockState::taken:
      break;
  }
  struct stat st {};
  if (::fstat(taken->fd.get(), &st) != 0) {
    why = fmt::format("its progress file cannot be looked at ({})", std::strerror(errno));
    return ProgressState::waits;
  }
  if (static_cast<uint64_t>(st.st_size) > support::kMaxReadSize) {
    why = fmt::format("its progress file is larger than {} MiB, far larger than any install writes",
                      support::kMaxReadSize >> 20);
    return ProgressState::waits;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; text.size() <= support::kMaxReadSize &&
                  (n = ::pread(taken->fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      why = fmt::format("its progress file cannot be read ({})", std::strerror(errno));
      return ProgressState::waits;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  if (st.st_nlink != 1) {
    auto own = carry_over(data, progress, text);
    if (!own) {
      why = fmt::format(
          "its progress file has more than one name, and its notes could not be copied to a file of "
          "its own ({})",
          std::strerror(own.error()));
      return ProgressState::waits;
    }
    held.fd = std::move(*own);
  } else {
    held.fd = std::move(taken->fd);
  }
  held.text = std::move(text);
  return ProgressState::taken;
}

// Which journals a run acts on: every one, or those of one product whose lock the caller holds
// (`slug`), what each of which came to is added to `settled`.
struct Scope {
  const platform::ToolPaths& tools;
  const std::string* slug = nullptr;
  Completion* settled = nullptr;
};

void recover_journal(const settings::DataFolder& folder, const Scope& scope, const std::string& name,
                     const std::string& tag) {
  const int data = folder.fd.get();
  // Something at a journal's name that is not a regular file of the user's was never written by
  // the Hub, whose journals are only ever the user's files renamed into place: it goes out of the
  // way, whoever holds a lock.
  struct stat st {};
  if (::fstatat(data, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // finished meanwhile
  if (!S_ISREG(st.st_mode)) return set_aside(data, name, "is not a file the Hub writes");
  if (!trust::private_owner(st.st_uid)) return set_aside(data, name, "belongs to another account");

  const std::string progress = names::progress_file(tag);
  Progress held;
  std::string why;
  switch (hold_progress(data, progress, held, why)) {
    case ProgressState::held:
      return;  // the work still runs
    case ProgressState::waits:
      support::log_hub(fmt::format("The install journal {} was left for a later run: {}.", name, why));
      return;
    case ProgressState::missing:
      // A journal whose progress file is gone is acted on once the product's lock is held, which
      // no live work of the product lacks; it knows no target it reached.
    case ProgressState::taken:
      break;
  }
  // From here the progress file is this run's, or there is none and the product's lock decides:
  // the work that wrote the journal has ended.
  auto unusable = [&](const std::string& reason) {
    set_aside(data, name, reason);
    if (held.fd.is_open()) (void)::unlinkat(data, progress.c_str(), 0);
  };
  auto text = support::read_own_file_at(data, name);
  if (!text) {
    if (text.error().code == ENOENT) return;  // finished meanwhile
    return unusable(fmt::format("cannot be read ({})", text.error().detail));
  }
  auto entry = parse_journal(*text);
  if (!entry) return unusable(fmt::format("is not a journal the Hub writes ({})", entry.error()));
  if (auto names = unusable_names(*entry)) return unusable(fmt::format("names {}, which no install does", *names));
  // An uninstall settles what installs of its product set aside; its own removal that was cut
  // short is finished at the next start.
  if (scope.slug != nullptr && (entry->product_slug != *scope.slug || entry->placement == JournalPlacement::removal)) {
    return;
  }
  const std::optional<Reached> reached =
      held.fd.is_open() ? std::optional<Reached>(parse_progress(held.text)) : std::nullopt;
  const auto outcome = recover(folder, scope.tools, *entry, reached, scope.slug != nullptr);
  if (!outcome) return;
  if (scope.settled != nullptr) scope.settled->add(*outcome);
  // What stays aside stays named: the journal stays, and acts again at every start until each copy
  // is settled.
  end_journal(data, tag, held.fd.is_open() ? held.fd.get() : -1, outcome->journal_end());
}

void recover_journals(const settings::DataFolder& folder, const Scope& scope) {
  const support::UniqueFd& data = folder.fd;
  for (const auto& name : names_in(data.get())) {
    if (const auto tag = names::journal_tag(name)) recover_journal(folder, scope, name, *tag);
  }
  if (scope.slug != nullptr) return;
  for (const auto& name : names_in(data.get())) {
    if (const auto tag = names::progress_tag(name)) {
      // A progress file whose journal was never written, or is gone, and whose work ended.
      struct stat st {};
      if (::fstatat(data.get(), names::journal_file(*tag).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (::fstatat(data.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        set_aside(data.get(), name, "is not a file the Hub writes");
      } else {
        (void)support::remove_abandoned(data.get(), name);
      }
      continue;
    }
    // The temporary files of atomic writes that a killed writer left, and a progress file made
    // but killed before it got its name.
    const auto target = support::temporary_target(name);
    if (target && (*target == "installed.json" || *target == "settings.json" || names::journal_tag(*target) ||
                   names::progress_tag(*target))) {
      (void)support::remove_abandoned(data.get(), name);
    }
  }
}

// Whether the workspace of `pid` may be taken away: its process has ended, or it is this process,
// whose installs all run under the install lock that the caller holds.
bool ended_or_ours(pid_t pid) {
  return pid == ::getpid() || !support::process_lives(pid);
}

// The workspaces left in the open cache folder `cache` (none when it is not open).
void remove_stale_workspaces(const support::UniqueFd& cache) {
  if (!cache.is_open()) return;
  // Only a real folder is ours to clean; a link there is never followed (and is refused by every
  // install anyway).
  auto root = trust::open_below(cache.get(), names::kWorkspaceRoot, trust::MissingFolders::fail);
  if (!root) return;
  for (const auto& name : names_in(root->get())) {
    const auto pid = names::workspace_owner(name);
    if (pid && ended_or_ours(static_cast<pid_t>(*pid))) (void)support::remove_tree_at(root->get(), name.c_str());
  }
}

}  // namespace

support::UniqueFd open_cache(const platform::Environment& env) {
  auto cache = settings::cache_dir(env);
  if (!cache) return {};
  auto holder = trust::open_folder(*cache, trust::MissingFolders::fail);
  if (!holder) return {};
  return std::move(*holder);
}

void recover_interrupted(const Services& services, const settings::DataFolder& data, const support::UniqueFd& cache) {
  recover_journals(data, Scope{services.tools});
  remove_stale_workspaces(cache);
}

void recover_interrupted(const Services& services, const settings::DataFolder& data) {
  recover_interrupted(services, data, open_cache(services.env));
}

Completion recover_product(const Services& services, const settings::DataFolder& data, const std::string& slug) {
  Completion settled;
  recover_journals(data, Scope{services.tools, &slug, &settled});
  return settled;
}

void recover_at_start(InstallLock& lock, const Services& services) {
  try {
    auto guard = lock.acquire();
    if (!guard) return;
    // Nothing is created here: without a data folder there is no journal either. One that others
    // can change may hold anything they put there: nothing in it is acted on.
    auto data = settings::open_data_dir(services.env, trust::MissingFolders::fail);
    if (data) {
      recover_journals(*data, Scope{services.tools});
    } else if (data.error().kind() == ErrorKind::untrusted) {
      support::log_hub(fmt::format("Installs cut short were not looked for: {}", data.error().message()));
    }
    remove_stale_workspaces(open_cache(services.env));
  } catch (const std::exception& e) {
    support::log_hub(fmt::format("could not recover interrupted installs: {}", e.what()));
  }
}

}  // namespace hub::install
