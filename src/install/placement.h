#pragma once

// The shape every placement shares (plug-ins, content, the factory library). A placement opens
// the folders it changes, notes its targets and those folders in the install's journal
// ("begun"), and each target just before the new copy takes its name ("reaching"); when every
// target holds its new copy it answers what it placed, with what it replaced still kept aside
// under private names. The install then notes the record it is about to write ("placed"), writes
// it, and finishes the work: the kept copies go.
//
// A placement never cleans up after a failure itself: the install undoes the work from its
// journal, through the same functions that recovery runs on work that was cut short (see
// install/recovery.h). Each placement's undo and finish below work from the journal's entry,
// what it reached and the folders it holds alone, and each may run any number of times: what is
// already undone or finished is left as it is. Every placement settles the copies it set aside by
// one table (detail::fate_of below), whether it is undone or superseded by a later install or
// uninstall of its product.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/journal.h"
#include "install/manifest.h"

namespace hub::install {

// What a placement put in place.
struct Placed {
  std::vector<std::string> files;  // content: the full paths of the placed files
  std::vector<Bundle> bundles;     // plug-ins: the placed bundles
  bool drop_previous = false;      // the factory library: the replaced library may go
};

// A copy that a piece of work had set aside and that stays under its private name: the name it
// would go back to is held by something else now (an undo never takes that away, nor the copy it
// kept), or it was left for the user to look at. What was set aside is the user's; it is never
// deleted unless the work finished as it meant to.
struct KeptAside {
  std::filesystem::path copy;  // where the copy is, its whole path
  std::string said;            // the sentence that says where it is and why it stays, for the log
                               // and for an install's answer
  int error = 0;               // the system's error number that kept it there, when there is one
};

// A copy that a piece of work had set aside and that went, as its fate said (see detail::fate_of):
// whole, or only the files that the record it was set aside for names.
struct TakenAway {
  std::filesystem::path copy;   // where it was kept, its whole path
  std::filesystem::path shown;  // the name it was set aside from, its whole path
  size_t files = 0;             // the files taken out of it when it did not go whole; 0 when it did
};

// What undoing or finishing a piece of work came to: done, or it must wait for a later run,
// because something it needs cannot be reached or changed now (`waits_for` says what and why).
// Either way `kept` lists the copies it left aside for its journal to settle later, `left` the
// copies it left to the user for good (said once, named by nothing after), `taken` the copies
// set aside that went, `returned` the targets whose copy set aside went back to its name, and
// `withdrawn` the targets whose copy placed by the work went from its name. The last two hold each
// target's whole path; the log's line says of the work only what these show.
struct Completion {
  std::optional<std::string> waits_for;
  int error = 0;  // the system's error number behind the wait, when there is one
  std::vector<KeptAside> kept;
  std::vector<KeptAside> left;
  std::vector<TakenAway> taken;
  std::vector<std::filesystem::path> returned;
  std::vector<std::filesystem::path> withdrawn;

  bool done() const { return !waits_for; }
  static Completion waiting(std::string why, int error = 0) {
    return Completion{std::move(why), error, {}, {}, {}, {}, {}};
  }

  // The one place that decides whether the work's journal stays: while the work waits, and while
  // a copy it set aside stays under its private name for the journal to put back or let go later.
  // What is left to the user for good keeps no journal.
  JournalEnd journal_end() const {
    if (!done()) return JournalEnd::waits;
    return kept.empty() ? JournalEnd::goes : JournalEnd::names_kept_copies;
  }

  // This, then what `next()` comes to, but only once this is done: a step that waits stops
  // everything after it.
  template <typename Next>
  Completion and_then(Next&& next) const {
    if (!done()) return *this;
    Completion then = next();
    then.kept.insert(then.kept.begin(), kept.begin(), kept.end());
    then.left.insert(then.left.begin(), left.begin(), left.end());
    then.taken.insert(then.taken.begin(), taken.begin(), taken.end());
    then.returned.insert(then.returned.begin(), returned.begin(), returned.end());
    then.withdrawn.insert(then.withdrawn.begin(), withdrawn.begin(), withdrawn.end());
    return then;
  }

  // Adds what another, independent piece of work came to: the first wait stays the one answered.
  void add(Completion other) {
    if (done() && !other.done()) {
      waits_for = std::move(other.waits_for);
      error = other.error;
    }
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(kept, other.kept);
    append(left, other.left);
    append(taken, other.taken);
    append(returned, other.returned);
    append(withdrawn, other.withdrawn);
  }
};

// Writes the sentence of each copy that `outcome` kept aside or left to the user to the log.
void log_kept(const Completion& outcome);

// Notes `record` in `journal` as the one about to be written, once everything placed is on the
// disk; the answer is the record.
Result<Installed> settle(Journal& journal, const Placed& placed, Installed record);

namespace detail {

// What lies at `name` in `dir`, never following a link.
std::optional<struct stat> look_at(int dir, const std::string& name);

// Whether `name` in `dir` is the copy the work noted for target `index` when it reached it, as it
// was then: an entry handed the same number since, or the copy once someone changed it, is not
// (see is_copy_at).
bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index);

// Moves the folder `name` in `dir`, when it is the copy the work noted for target `index`, to the
// work's private name `aside` in one step, from where it is taken away; shown as `shown` when it
// waits, and answered in `withdrawn` when it moved. A folder is never taken away at its target:
// half removed there, it would no longer be known as the work's copy, and would stay for good as
// if it were the user's. Waits when the copy cannot be moved.
Completion move_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index,
                           const std::string& aside, const std::filesystem::path& shown);

// Takes away the file `name` in `dir` when it is the copy the work noted for target `index` (one
// unlink: a file is there whole or not at all); answers it in `withdrawn` as `shown`, or a wait.
Completion take_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index,
                           const std::filesystem::path& shown);

// Takes away `name` in `dir` (a file, or a folder with everything in it) when it is there and
// belongs to the user or root: what another account put at a private name is not the Hub's, and
// is left alone. Waits, naming `shown`, when it cannot.
Completion take_away(int dir, const std::string& name, const std::filesystem::path& shown);

// What became of the product's record since a piece of work began: the record it began from
// (the work is undone), another record (the product installed again since, at the work's names or
// elsewhere), or none (the product uninstalled since).
enum class Since { unchanged, recorded, uninstalled };
Since since_work(const JournalEntry& entry, const std::optional<Installed>& now);

// Who holds a name that the work touched, once the work's own copy has gone from it: nothing; the
// copy that the product's later record names there (recorded at this very path, the user's, and
// for a plug-in carrying the recorded identifier), which only a later record can name; or anything
// else (an entry of the user's that no later record names, another account's entry, a link).
enum class Holder { nothing, later_copy, other };

// Who holds `name` in `dir` now, the product's record having changed `since` the work began:
// `recorded` says whether an entry of the user's there is the copy that the later record names,
// and is asked only when there is a later record (`since` is recorded).
Holder holder_at(int dir, const std::string& name, Since since,
                 const std::function<bool(const struct stat&)>& recorded);

// What the copy that the work set aside is known to hold: the copy of its record and nothing else
// (a recorded file, a bundle, which is one plug-in whole, or a factory library the work compared
// with its record and found unchanged), or possibly more than its record names (a factory library
// the work did not find unchanged).
enum class AsideHolds { the_record, maybe_more };

// What becomes of a copy that the work set aside, by the one rule that every placement follows:
//
//   since         holder of the name   the copy aside holds   fate
//   unchanged     nothing              -                      back
//   unchanged     anything             -                      kept
//   recorded      nothing              -                      back
//   recorded      the later copy       the record             goes
//   recorded      the later copy       maybe more             uninstalled, the rest kept
//   recorded      anything else        -                      kept
//   uninstalled   nothing              -                      uninstalled, the rest back
//   uninstalled   anything             -                      uninstalled, the rest kept
//
// back: the copy goes back to its name (and is kept should that name be taken meanwhile); kept:
// it stays under its private name, said in the log, and its journal stays to name it; goes: it
// goes whole, as a finish lets it go; uninstalled: of the copy, what an uninstall of the record the
// work began from removes goes (the recorded files, a bundle with the recorded identifier), and
// the rest, anything else of the user's in it, goes back to its name or stays aside as the holder
// says. The rest never goes back while it holds another account's entry (see put_back_rest): it is
// no longer a copy of the product, and moving it would hand that entry to the user as theirs.
enum class Fate { back, kept, goes, uninstalled_rest_back, uninstalled_rest_kept };
Fate fate_of(Since since, Holder holder, AsideHolds aside);

// One name that a piece of work touched: the target `name` in the open folder `dir`, the private
// name `aside` of the copy the work set aside for it, the private name `going` that copy takes
// once it is on its way out, and the target's whole path `shown`.
struct Touched {
  int dir;
  std::string name;
  std::string aside;
  std::string going;
  std::filesystem::path shown;

  std::filesystem::path copy() const { return shown.parent_path() / aside; }
};

// Lets the copy set aside for `touched` go whole, once it has been judged to be the product's or
// to go with its work: a folder first takes the private name `touched.going` in one step, so that a
// removal cut short is finished by the next run whatever is left of it (see finish_going), and what
// is left is never judged again by what the removal took first. Answers the copy in `taken`, or a
// wait. Nothing at the private name, or another account's entry there, is left as it is.
Completion let_go(const Touched& touched);

// Finishes the removal of a copy that let_go had begun for `touched` and that was cut short; answers
// it in `taken` when there was anything left of it to remove.
Completion finish_going(const Touched& touched);

// Removes of the copy at `touched.aside` what an uninstall of the record the work began from
// removes; answers whether anything of the user's stays in it (`remains`), or a wait.
using UninstallAside = std::function<Completion(const Touched& touched, bool& remains)>;

// Settles the copy set aside for `touched` by fate_of(since, holder, aside), once a removal of it
// that was cut short is finished; the work's own copies must have gone already. Nothing at the
// private name, or an entry there that is not the user's or root's, is left as it is.
Completion settle_aside(const Touched& touched, Since since, Holder holder, AsideHolds aside,
                        const UninstallAside& uninstall);

// The copy set aside for `touched` stays where it is: the answer that says so, naming what holds
// the name now.
Completion keep_aside(const Touched& touched, int error = 0);

// The same, when the name is free but `foreign` (a path below `touched.dir`) in the copy belongs
// to another account: the answer names that entry, and says what lets the copy go back.
Completion keep_holding_foreign(const Touched& touched, const std::filesystem::path& foreign);

// Puts back what is left of the copy set aside for `touched` once an uninstall took out of it what
// was the product's: as put_back does, unless anything in it belongs to another account, which
// keeps it aside (see keep_holding_foreign) until that entry is gone. Waits when the copy cannot
// be looked through.
Completion put_back_rest(const Touched& touched);

// The refusal of work whose name `name` in `dir` (shown as the whole path `shown`) was taken while
// it ran, by whom it says; `so` says what could not be done ("the earlier copy of Kavro.vst3 could
// not be set aside"), and `instead` what else the user can do. A private name of the work's own is
// another the next try, so that try is the way on; a target's name keeps its new holder, which only
// its owner can take away. Of kind untrusted when another account took the name.
enum class Taken { private_name, target };
HubError name_taken(int dir, const std::string& name, const std::filesystem::path& shown, std::string_view so,
                    std::string_view instead = {}, Taken taken = Taken::private_name);

// Puts what waited aside at `touched.aside` back at its name, when it is there and belongs to the
// user or root, and answers that name in `returned`. When something else holds the name now (a
// later install of the product, the user, another account), neither is touched: the copy stays
// aside and is answered in `kept` (see keep_aside). Waits when the rename fails otherwise.
Completion put_back(const Touched& touched);

}  // namespace detail

}  // namespace hub::install
