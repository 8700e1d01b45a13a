/*
 * Decides and carries out what becomes of a copy that install or uninstall work set aside beside
 * its target, when the work ends or recovery finds it again. since_work compares the current
 * record with the journal entry's earlier one. holder_at says what holds the target's name now,
 * and fate_of turns both, with whose copy the aside is, into a Fate for settle_aside to act on:
 * put back, kept with a message, let go, or handed to the uninstall's step. The steps that put
 * back or remove an aside look at it again first and leave it alone when it is missing or
 * trust::trusted_owner rejects its owner. Each step returns a Completion.
 */
#include "install/placement.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "install/files.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "trust/folders.h"
#include "trust/owners.h"

namespace hub::install {

namespace fs = std::filesystem;

void log_kept(const Completion& outcome) {
  for (const auto& kept : outcome.kept) support::log_hub(kept.said);
  for (const auto& left : outcome.left) support::log_hub(left.said);
}

// The journal notes the placement, and whether the replaced copy is to be dropped, before the
// record goes back to the caller.
Result<Installed> settle(Journal& journal, const Placed& placed, Installed record) {
  HUB_TRY_VOID(journal.placed(record, placed.drop_previous));
  return record;
}

namespace detail {

// AT_SYMLINK_NOFOLLOW describes a link itself, so owner checks apply to the entry in this folder,
// not its target. Any failure, a missing entry included, reads as nothing there.
std::optional<struct stat> look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// True only when `index` has a noted copy and the entry at `name` is that copy by is_copy_at; with
// nothing noted, the entry is left alone.
bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index) {
  const auto noted = reached.find(index);
  return noted != reached.end() && is_copy_at(dir, name, noted->second);
}

Completion move_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index,
                           const std::string& aside, const std::filesystem::path& shown) {
  if (!holds_noted_copy(dir, name, reached, index)) return {};
  // A failed rename leaves the copy where it was and reports it as waiting, keeping the error
  // code.
  if (const int err = trust::rename_no_replace(dir, name, dir, aside); err != 0) {
    return Completion::waiting(
        fmt::format("{} could not be moved out of the way ({})", path_text(shown), trust::fault_text(err)), err);
  }
  Completion moved;
  moved.withdrawn.push_back(shown);
  return moved;
}

Completion take_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index,
                           const std::filesystem::path& shown) {
  if (!holds_noted_copy(dir, name, reached, index)) return {};
  Completion gone = take_away(dir, name, shown);
  // The copy counts as withdrawn only when its removal completed; a waiting result comes back
  // without it.
  if (gone.done()) gone.withdrawn.push_back(shown);
  return gone;
}

Completion take_away(int dir, const std::string& name, const std::filesystem::path& shown) {
  const auto st = look_at(dir, name);
  // A missing entry, or one whose owner trust::trusted_owner rejects, is left in place and gives
  // an empty Completion.
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  if (const int err = support::remove_tree_at(dir, name.c_str()); err != 0) {
    return Completion::waiting(fmt::format("{} could not be removed ({})", path_text(shown), trust::fault_text(err)),
                               err);
  }
  return {};
}

Since since_work(const JournalEntry& entry, const std::optional<Installed>& now) {
  // Both records absent also count as unchanged. Example: before empty and now a record gives
  // recorded; before a record and now none gives uninstalled.
  if (now == entry.before) return Since::unchanged;
  return now ? Since::recorded : Since::uninstalled;
}

Holder holder_at(int dir, const std::string& name, Since since,
                 const std::function<bool(const struct stat&)>& recorded) {
  const auto st = look_at(dir, name);
  if (!st) return Holder::nothing;
  // Root's entry, or another account's, is never the copy the user's record names.
  if (since != Since::recorded || !trust::recorded_owner(st->st_uid)) return Holder::other;
  return recorded(*st) ? Holder::later_copy : Holder::other;
}

// Example: with recorded and later_copy, an aside that holds the record goes; otherwise the
// uninstall step runs and the rest is kept. With uninstalled and nothing at the name, the rest
// goes back.
Fate fate_of(Since since, Holder holder, AsideHolds aside) {
  switch (since) {
    case Since::unchanged:
      // An undo never lets go of what it set aside.
      return holder == Holder::nothing ? Fate::back : Fate::kept;
    case Since::recorded:
      if (holder == Holder::nothing) return Fate::back;
      if (holder == Holder::other) return Fate::kept;
      // The later install holds the name: the earlier copy goes as far as it is its record's.
      return aside == AsideHolds::the_record ? Fate::goes : Fate::uninstalled_rest_kept;
    case Since::uninstalled:
      return holder == Holder::nothing ? Fate::uninstalled_rest_back : Fate::uninstalled_rest_kept;
  }
  // Falls back to keeping the aside for a Since value outside the three cases.
  return Fate::kept;
}

Completion keep_aside(const Touched& touched, int error) {
  // The name's holder is looked up only to describe it in the message; a failed lookup reads as
  // "something else".
  const auto holder = look_at(touched.dir, touched.name);
  Completion kept;
  kept.kept.push_back(
      {touched.copy(),
       fmt::format("The earlier copy of {} was kept at {}, since {} holds that name now. The Hub puts it back "
                   "there at its next start, install or uninstall once that name is free; remove it if you no longer "
                   "need it.",
                   path_text(touched.shown), path_text(touched.copy()),
                   holder ? described(*holder) : std::string("something else")),
       error});
  return kept;
}

Completion keep_holding_foreign(const Touched& touched, const fs::path& foreign) {
  // `foreign` is looked at and shown relative to the aside's folder, as find_foreign_entry gave
  // it.
  const auto st = look_at(touched.dir, foreign);
  const std::string what = st ? described(*st) : std::string("an entry of another account");
  const fs::path entry = touched.shown.parent_path() / foreign;
  Completion kept;
  kept.kept.push_back(
      {touched.copy(),
       fmt::format("The earlier copy of {} was kept at {}, since {} in it is {}, which the Hub never moves as "
                   "yours. Once nothing of another account's is in it, the Hub puts what is yours in it back at {} at "
                   "its next start, install or uninstall. To go on, ask the owner of {} or an administrator of this "
                   "computer to remove it, or remove {} if you no longer need it.",
                   path_text(touched.shown), path_text(touched.copy()), path_text(entry), what,
                   path_text(touched.shown), path_text(entry), path_text(touched.copy()))});
  return kept;
}

Completion put_back_rest(const Touched& touched) {
  fs::path foreign;
  // One entry of another account keeps the whole rest aside, since the Hub does not move such an
  // entry as the user's.
  if (const int err = support::find_foreign_entry(touched.dir, touched.aside.c_str(), foreign); err != 0) {
    return Completion::waiting(
        fmt::format("{} could not be looked through ({})", path_text(touched.copy()), trust::fault_text(err)), err);
  }
  if (!foreign.empty()) return keep_holding_foreign(touched, foreign);
  return put_back(touched);
}

Completion finish_going(const Touched& touched) {
  // `going` is the name let_go gives a folder before removing it; one left by a cut-short run is
  // removed here and reported as the copy taken.
  const auto st = look_at(touched.dir, touched.going);
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  Completion gone = take_away(touched.dir, touched.going, touched.shown.parent_path() / touched.going);
  if (gone.done()) gone.taken.push_back({touched.copy(), touched.shown, 0});
  return gone;
}

Completion let_go(const Touched& touched) {
  const auto st = look_at(touched.dir, touched.aside);
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  if (S_ISDIR(st->st_mode)) {
    // Out of the way in one step before anything in it goes: what a kill leaves of it is then only
    // ever finished, never read as what it was.
    if (const int err = trust::rename_no_replace(touched.dir, touched.aside, touched.dir, touched.going); err != 0) {
      const fs::path going = touched.shown.parent_path() / touched.going;
      // EEXIST means something already holds the going name, so the message names that holder
      // rather than the error.
      return Completion::waiting(
          err == EEXIST ? fmt::format("{} could not be removed, since {} holds {}", path_text(touched.copy()),
                                      name_holder(touched.dir, touched.going).what, path_text(going))
                        : fmt::format("{} could not be moved to {} to be removed ({})", path_text(touched.copy()),
                                      path_text(going), trust::fault_text(err)),
          err);
    }
    return finish_going(touched);
  }
  // One unlink: a file is there whole or not at all.
  Completion gone = take_away(touched.dir, touched.aside, touched.copy());
  if (gone.done()) gone.taken.push_back({touched.copy(), touched.shown, 0});
  return gone;
}

Completion settle_aside(const Touched& touched, Since since, Holder holder, AsideHolds aside,
                        const UninstallAside& uninstall) {
  // A removal of the copy that was cut short is finished first, whatever this run decides: it was
  // judged when it began, from the whole copy.
  return finish_going(touched).and_then([&]() -> Completion {
    const auto st = look_at(touched.dir, touched.aside);
    if (!st || !trust::trusted_owner(st->st_uid)) return {};
    const Fate fate = fate_of(since, holder, aside);
    switch (fate) {
      case Fate::back:
        return put_back(touched);
      case Fate::kept:
        return keep_aside(touched, EEXIST);
      case Fate::goes:
        return let_go(touched);
      case Fate::uninstalled_rest_back:
      case Fate::uninstalled_rest_kept: {
        // When `uninstall` leaves `remains` false, its result is final. Otherwise, after it, the
        // rest is put back (with the foreign-entry check) or kept, as the fate says.
        bool remains = false;
        Completion removed = uninstall(touched, remains);
        if (!remains) return removed;
        return removed.and_then(
            [&] { return fate == Fate::uninstalled_rest_back ? put_back_rest(touched) : keep_aside(touched, EEXIST); });
      }
    }
    return {};
  });
}

// For Taken::private_name the way on is to try again, or `instead`; otherwise it is `instead`,
// then the holder's own advice on clearing the name.
HubError name_taken(int dir, const std::string& name, const std::filesystem::path& shown, std::string_view so,
                    std::string_view instead, Taken taken) {
  const NameHolder holder = name_holder(dir, name);
  std::string way;
  if (taken == Taken::private_name) {
    way = instead.empty() ? std::string("try again") : fmt::format("try again, or {}", instead);
  } else {
    way = instead.empty() ? std::string(holder.clear) : fmt::format("{}, or {}", instead, holder.clear);
  }
  return HubError::make(holder.kind(),
                        fmt::format("{} was taken by {} while this install ran, so {}. Nothing was changed. To go on, "
                                    "{}.",
                                    path_text(shown), holder.what, so, way));
}

Completion put_back(const Touched& touched) {
  const auto st = look_at(touched.dir, touched.aside);
  if (!st || !trust::trusted_owner(st->st_uid)) return {};
  const int err = trust::rename_no_replace(touched.dir, touched.aside, touched.dir, touched.name);
  if (err == 0) {
    Completion back;
    back.returned.push_back(touched.shown);
    return back;
  }
  // EEXIST means the target's name is held, so the copy stays aside with a message instead of
  // replacing it; other errors are reported as waiting.
  if (err == EEXIST) return keep_aside(touched, err);
  return Completion::waiting(fmt::format("{} could not be put back at {} ({})", path_text(touched.copy()),
                                         path_text(touched.shown), trust::fault_text(err)),
                             err);
}

}  // namespace detail

}  // namespace hub::install
